// Mutex, SharedMutex and their scoped locks: std::mutex and std::shared_mutex with the
// annotations clang's -Wthread-safety checks (lib/base/thread_annotations.h), so a member
// declared Q7_GUARDED_BY(mu_) is only touched with mu_ held. Same cost as the std types.
//
// A MutexLock holds its mutex from construction to destruction unless unlocked early. Waits
// on a std::condition_variable go through MutexLock::Wait*/WaitUntil (the mutex is released
// while waiting and held again on return); a std::condition_variable_any takes the MutexLock
// itself. A wait predicate that reads guarded members is declared with Q7_REQUIRES(mu_), as
// clang checks a lambda's body on its own: [&]() Q7_REQUIRES(mu_) { return ready_; }.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "lib/base/thread_annotations.h"

namespace q7 {

class Q7_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() Q7_ACQUIRE() { m_.lock(); }
  void unlock() Q7_RELEASE() { m_.unlock(); }
  bool try_lock() Q7_TRY_ACQUIRE(true) { return m_.try_lock(); }

 private:
  friend class MutexLock;
  std::mutex m_;
};

class Q7_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) Q7_ACQUIRE(mu) : lock_(mu.m_) {}
  ~MutexLock() Q7_RELEASE() = default;
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // For letting go early and taking again; also what std::condition_variable_any calls.
  void lock() Q7_ACQUIRE() { lock_.lock(); }
  void unlock() Q7_RELEASE() { lock_.unlock(); }

  void Wait(std::condition_variable& cv) { cv.wait(lock_); }
  template <class Pred>
  void Wait(std::condition_variable& cv, Pred pred) {
    cv.wait(lock_, std::move(pred));
  }
  template <class Clock, class Duration>
  std::cv_status WaitUntil(std::condition_variable& cv,
                           const std::chrono::time_point<Clock, Duration>& deadline) {
    return cv.wait_until(lock_, deadline);
  }
  template <class Clock, class Duration, class Pred>
  bool WaitUntil(std::condition_variable& cv,
                 const std::chrono::time_point<Clock, Duration>& deadline, Pred pred) {
    return cv.wait_until(lock_, deadline, std::move(pred));
  }
  template <class Rep, class Period>
  std::cv_status WaitFor(std::condition_variable& cv,
                         const std::chrono::duration<Rep, Period>& limit) {
    return cv.wait_for(lock_, limit);
  }
  template <class Rep, class Period, class Pred>
  bool WaitFor(std::condition_variable& cv, const std::chrono::duration<Rep, Period>& limit,
               Pred pred) {
    return cv.wait_for(lock_, limit, std::move(pred));
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

// A reader-writer lock: writers hold it alone (WriterMutexLock), readers together
// (ReaderMutexLock).
class Q7_CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() Q7_ACQUIRE() { m_.lock(); }
  void unlock() Q7_RELEASE() { m_.unlock(); }
  void lock_shared() Q7_ACQUIRE_SHARED() { m_.lock_shared(); }
  void unlock_shared() Q7_RELEASE_SHARED() { m_.unlock_shared(); }

 private:
  std::shared_mutex m_;
};

class Q7_SCOPED_CAPABILITY WriterMutexLock {
 public:
  explicit WriterMutexLock(SharedMutex& mu) Q7_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~WriterMutexLock() Q7_RELEASE() { mu_.unlock(); }
  WriterMutexLock(const WriterMutexLock&) = delete;
  WriterMutexLock& operator=(const WriterMutexLock&) = delete;

 private:
  SharedMutex& mu_;
};

class Q7_SCOPED_CAPABILITY ReaderMutexLock {
 public:
  explicit ReaderMutexLock(SharedMutex& mu) Q7_ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderMutexLock() Q7_RELEASE() { mu_.unlock_shared(); }
  ReaderMutexLock(const ReaderMutexLock&) = delete;
  ReaderMutexLock& operator=(const ReaderMutexLock&) = delete;

 private:
  SharedMutex& mu_;
};

}  // namespace q7

// NoDestructor<T>: a T built in place on first use and never destroyed, for the process-wide
// objects that threads and other objects' destructors may still use while the process ends
// (loggers, the settings cache, locked-memory pools, the stores' handles). Declare it as a
// function-local static and read the T through * and ->:
//
//   Registry& Reg() {
//     static NoDestructor<Registry> reg;
//     return *reg;
//   }
//
// Unlike `static T* x = new T`, it allocates nothing and says why it is never freed; what the T
// itself holds stays reachable, so leak checkers do not report it.
#pragma once

#include <new>
#include <utility>

namespace q7 {

template <class T>
class NoDestructor {
 public:
  template <class... Args>
  explicit NoDestructor(Args&&... args) {
    new (storage_) T(std::forward<Args>(args)...);
  }
  // The T is left as it is: never destroyed.
  ~NoDestructor() = default;
  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;

  T& operator*() { return *get(); }
  const T& operator*() const { return *get(); }
  T* operator->() { return get(); }
  const T* operator->() const { return get(); }
  T* get() { return std::launder(reinterpret_cast<T*>(storage_)); }
  const T* get() const { return std::launder(reinterpret_cast<const T*>(storage_)); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace q7

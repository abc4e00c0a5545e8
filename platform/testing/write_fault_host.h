// For tests only: a host that forwards everything to another host and cuts a sequence of file
// writes short the way a crash or a full disk would. Once armed with FailWritesAfter(n) it
// lets n more writes through its files area and fails every later one: a write to an open
// file stores the first half of its bytes and then fails; an atomic replacement or a shared
// file update fails and leaves the file as it was (what those promise on any failure). Writes
// are counted whether armed or not, so a test can learn how many a sequence makes. Only what
// goes through files() counts: the other areas forward untouched. Safe from any thread; the
// target host must outlive it.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>

#include "lib/base/result.h"
#include "platform/files.h"
#include "platform/host.h"

namespace q7::platform::testing {

class WriteFaultHost final : public ForwardingHost {
 public:
  explicit WriteFaultHost(Host& target);

  Files& files() override { return files_; }

  // Lets `writes` more file writes through, then fails the rest until StopFailing. Restarts
  // the count.
  void FailWritesAfter(long writes);
  void StopFailing();
  // File writes made since construction or the last FailWritesAfter.
  long WritesSeen() const { return seen_.load(); }

  // How many bytes of a `size`-byte write to store, and whether to fail after them.
  struct Verdict {
    std::size_t allowed = 0;
    bool fail = false;
  };
  Verdict NextWrite(std::size_t size);

 private:
  class FaultyFiles final : public ForwardingFiles {
   public:
    FaultyFiles(Files& target, WriteFaultHost& owner) : ForwardingFiles(target), owner_(owner) {}
    Result<std::unique_ptr<OpenFile>> Open(const std::filesystem::path& path, unsigned flags,
                                           unsigned perm) override;
    Status WriteFileAtomic(const std::filesystem::path& file, std::string_view data,
                           unsigned mode) override;
    Status UpdateSharedFile(const std::filesystem::path& file,
                            const SharedFileChange& change) override;

   private:
    WriteFaultHost& owner_;
  };

  std::atomic<long> budget_{-1};  // writes still allowed; negative: not armed
  std::atomic<long> seen_{0};
  FaultyFiles files_;
};

}  // namespace q7::platform::testing

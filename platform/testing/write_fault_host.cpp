/*
 * Puts a write counter in front of another host's files. Open wraps the file it returns, and
 * atomic replacements and shared updates are intercepted as well; all three routes ask NextWrite
 * for a verdict and so draw on one allowance, in the order they arrive. An injected failure is
 * reported as EIO.
 */
#include "platform/testing/write_fault_host.h"

#include <cerrno>
#include <memory>
#include <utility>

#include "platform/sys_error.h"

namespace q7::platform::testing {
namespace {

// An open file of the target host whose writes ask the fault host first.
class FaultyOpenFile final : public OpenFile {
 public:
  FaultyOpenFile(std::unique_ptr<OpenFile> inner, WriteFaultHost& host)
      : inner_(std::move(inner)), host_(host) {}
  Status Write(std::string_view data) override {
    const auto verdict = host_.NextWrite(data.size());
    if (!verdict.fail) return inner_->Write(data);
    (void)inner_->Write(data.substr(0, verdict.allowed));
    // The result of the partial write is dropped, so the caller sees EIO whatever became of it.
    return SystemError(EIO, "write");
  }
  Result<std::uint64_t> Size() const override { return inner_->Size(); }
  Status Sync() override { return inner_->Sync(); }
  Status Close() override { return inner_->Close(); }
  Result<std::string> ReadAll() override { return inner_->ReadAll(); }
  Status BecomeStdErr() const override { return inner_->BecomeStdErr(); }

 private:
  std::unique_ptr<OpenFile> inner_;
  // Not owned: an open file must not be written to once the fault host is gone.
  WriteFaultHost& host_;
};

}  // namespace

WriteFaultHost::WriteFaultHost(Host& target)
    : ForwardingHost(target), files_(target.files(), *this) {}

void WriteFaultHost::FailWritesAfter(long writes) {
  seen_.store(0);
  budget_.store(writes);
}

void WriteFaultHost::StopFailing() { budget_.store(-1); }

WriteFaultHost::Verdict WriteFaultHost::NextWrite(std::size_t size) {
  seen_.fetch_add(1);
  long budget = budget_.load();
  // A failed exchange reloads budget, so two threads cannot both take the last unit. On success
  // budget keeps the value before the decrement: with 1 left it is 1 and this write passes; the
  // next call reads 0 and fails.
  while (budget > 0 && !budget_.compare_exchange_weak(budget, budget - 1)) {
  }
  if (budget != 0) return {size, false};  // not armed, or still within the allowance
  // Rounds down: 8 bytes store 4, 5 store 2, and 1 stores none.
  return {size / 2, true};
}

Result<std::unique_ptr<OpenFile>> WriteFaultHost::FaultyFiles::Open(
    const std::filesystem::path& path, unsigned flags, unsigned perm) {
  auto inner = ForwardingFiles::Open(path, flags, perm);
  if (!inner) return inner.error();
  return std::unique_ptr<OpenFile>(std::make_unique<FaultyOpenFile>(std::move(*inner), owner_));
}

Status WriteFaultHost::FaultyFiles::WriteFileAtomic(const std::filesystem::path& file,
                                                    std::string_view data, unsigned mode) {
  if (owner_.NextWrite(data.size()).fail) return SystemError(EIO, "write " + file.string());
  return ForwardingFiles::WriteFileAtomic(file, data, mode);
}

Status WriteFaultHost::FaultyFiles::UpdateSharedFile(const std::filesystem::path& file,
                                                     const SharedFileChange& change) {
  return ForwardingFiles::UpdateSharedFile(
      file, [&](const std::optional<std::string>& current) -> Result<std::string> {
        auto next = change(current);
        // Asked only when the callback yields text, so a change that refuses is not counted as a
        // write.
        if (next && owner_.NextWrite(next->size()).fail)
          return SystemError(EIO, "write " + file.string());
        return next;
      });
}

}  // namespace q7::platform::testing

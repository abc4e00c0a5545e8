/*
 * Keeps a secret and its printable forms together in one page taken from a pool of locked pages.
 * Set copies the secret to the start of the page, records where the forms will lie behind it and
 * makes the page read-only. New*String goes through Impl::Produce, which opens the page, fills
 * that form's stretch and closes the page again; Destroy*String goes through WipeLocked, which
 * zeroes the stretch. DestroyProtector hands the page back, and the pool zeroes it before another
 * secret can use it.
 */
#include "lib/crypto/protector.h"

#include <cstring>
#include <deque>
#include <optional>

#include "lib/base/bytes.h"
#include "lib/base/mutex.h"
#include "lib/base/no_destructor.h"
#include "lib/crypto/cipher.h"
#include "lib/crypto/log.h"
#include "platform/pages.h"

namespace q7::crypto {
namespace {

using platform::PageAccess;
using platform::Pages;

constexpr std::size_t kPoolCapacity = 10;

// One locked page. Empty after it was freed.
struct Buffer {
  // A copy of a Buffer names the same page, so whoever hands one on must stop using its own.
  Pages data;

  // Read-write, then locked again; a failed lock is only logged.
  Status AllowAccess() const { return Switch(PageAccess::kReadWrite); }
  // Read-only, then locked again.
  Status AllowReadAccess() const { return Switch(PageAccess::kReadOnly); }

 private:
  Status Switch(PageAccess access) const {
    if (Status st = platform::ProtectPages(data, access); !st) {
      return Wrapf(st.error(), "protect memory failed ({})", st.error());
    }
    if (Status st = platform::LockPages(data); !st)
      LOG_ERROR(Log(), "lock memory ({})", st.error());
    return {};
  }
};

// Clears the handle even when the system refuses the release, so a second call on this Buffer does
// nothing. Other copies of the handle are not cleared.
void FreeMem(Buffer& b) {
  if (b.data.empty()) return;
  if (Status st = platform::FreePages(b.data); !st) {
    LOG_ERROR(Log(), "release memory failed ({}, 0x{:X})", st.error().Code(),
              reinterpret_cast<std::uintptr_t>(b.data.data()));
  }
  b.data = {};
}

Result<Buffer> NewBuffer(std::size_t size) {
  auto pages = platform::AllocPages(size);
  if (!pages) {
    LOG_ERROR(Log(), "allocate memory failed ({})", pages.error().Code());
    return Wrapf(pages.error(), "allocate memory failed ({})", pages.error());
  }
  Buffer b{*pages};
  // Here a failed lock is an error, unlike in Switch: the page is given back before any secret is
  // in it.
  if (Status st = platform::LockPages(b.data); !st) {
    FreeMem(b);
    return Wrapf(st.error(), "memLock: {}", st.error());
  }
  return b;
}

// Locked pages made at start so that storing a secret normally allocates nothing. It never
// blocks: when empty it grows, and pages coming back to a full pool are freed.
class LockedMemoryPool {
 public:
  // A failure ends the filling early and leaves a smaller pool; Acquire makes up for it later, one
  // page at a time.
  LockedMemoryPool() {
    for (std::size_t i = 0; i < kPoolCapacity; ++i) {
      auto b = NewBuffer(platform::PageSize());
      if (!b) {
        LOG_ERROR(Log(), "locking memory failed ({})", b.error());
        break;
      }
      free_.push_back(*b);
    }
  }

  Result<Buffer> Acquire() {
    MutexLock lock(m_);
    if (!free_.empty()) {
      Buffer b = free_.front();
      free_.pop_front();
      return b;
    }
    LOG_WARN(Log(), "acquire additional memory");
    return NewBuffer(platform::PageSize());
  }

  void Release(Buffer b) {
    MutexLock lock(m_);
    // A page in use is normally read-only, and zeroing it as it is would fault. One that cannot be
    // made writable is freed and not pooled, which keeps pooled pages zero and read-write.
    if (Status st = b.AllowAccess(); !st) {
      LOG_ERROR(Log(), "un-protecting memory ({})", st.error());
      FreeMem(b);
      return;
    }
    SecureZero(b.data);
    if (free_.size() < kPoolCapacity) {
      free_.push_back(b);
      return;
    }
    LOG_WARN(Log(), "release additional memory");
    if (Status st = platform::UnlockPages(b.data); !st)
      LOG_ERROR(Log(), "unlock memory ({})", st.error());
    FreeMem(b);
  }

  std::size_t FreeCount() {
    MutexLock lock(m_);
    return free_.size();
  }

 private:
  Mutex m_;
  std::deque<Buffer> free_ Q7_GUARDED_BY(m_);  // at most kPoolCapacity, all zero and read-write
};

LockedMemoryPool& Pool() {
  static NoDestructor<LockedMemoryPool> pool;  // lives for the whole process
  return *pool;
}

// The pool is filled when the process starts, before any secret arrives.
[[maybe_unused]] const bool kPoolFilled = (Pool(), true);

// Four characters for each started group of three bytes: 32 bytes make (32 + 2) / 3 = 11 groups,
// so 44 characters.
std::size_t Base64Len(std::size_t n) { return 4 * ((n + 2) / 3); }

void Base64Into(std::span<const std::uint8_t> in, char* out) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    *out++ = kAlphabet[(v >> 18) & 63];
    *out++ = kAlphabet[(v >> 12) & 63];
    *out++ = kAlphabet[(v >> 6) & 63];
    *out++ = kAlphabet[v & 63];
  }
  // A tail of one or two bytes is extended with zero bits and padded to four characters. For "fo",
  // v is 0x666F00, its first three six-bit groups are 25, 38 and 60, and the output is "Zm8=".
  if (const std::size_t rest = in.size() - i; rest > 0) {
    const std::uint32_t v = (in[i] << 16) | (rest == 2 ? in[i + 1] << 8 : 0);
    *out++ = kAlphabet[(v >> 18) & 63];
    *out++ = kAlphabet[(v >> 12) & 63];
    *out++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    *out++ = '=';
  }
}

const Error& ErrCredentialEmpty() {
  static const Error err("credential is empty");
  return err;
}

}  // namespace

// A stretch of the page: offset, produced length, capacity.
struct Stretch {
  // For a text form, len is 0 until the form is written and again after it is wiped, while off and
  // cap stay as Set placed them.
  std::size_t off = 0, len = 0, cap = 0;
};

struct Protector::Impl {
  std::optional<Buffer> buf;  // the page; none while empty

  // Set, DestroyProtector and the access switches run without m: callers never run them
  // while another thread uses the Protector.
  Stretch base;

  mutable Mutex m;
  std::uint64_t ref Q7_GUARDED_BY(m) = 0;  // produced and not yet wiped text forms
  Stretch copy Q7_GUARDED_BY(m);
  Stretch hex Q7_GUARDED_BY(m);
  Stretch b64 Q7_GUARDED_BY(m);

  char* At(const Stretch& s) const { return reinterpret_cast<char*>(buf->data.data()) + s.off; }
  std::span<const std::uint8_t> Secret() const { return buf->data.subspan(base.off, base.len); }

  enum class Form { kRaw, kHex, kBase64 };

  Stretch& Of(Form form) Q7_REQUIRES(m) {
    return form == Form::kRaw ? copy : form == Form::kHex ? hex : b64;
  }

  Result<std::string_view> Produce(Form form) {
    MutexLock lock(m);
    Stretch& s = Of(form);
    if (!buf) return ErrCredentialEmpty();
    // Set refuses empty secrets, so a length of 0 can only mean that the form is not there yet. A
    // form already there is returned as it is and not counted again.
    if (s.len != 0) return std::string_view(At(s), s.len);
    if (Status st = buf->AllowAccess(); !st) {
      return Wrapf(st.error(), "failed to new bytes when un-protecting memory ({})", st.error());
    }
    switch (form) {
      case Form::kRaw: std::memcpy(At(s), Secret().data(), base.len); break;
      case Form::kHex: HexEncodeInto(Secret(), At(s)); break;
      case Form::kBase64: Base64Into(Secret(), At(s)); break;
    }
    // Each form fills its stretch exactly; a secret of 32 bytes gives 32 raw, 64 hex or 44 Base64
    // characters.
    s.len = s.cap;
    ++ref;
    if (Status st = buf->AllowReadAccess(); !st) {
      LOG_ERROR(Log(), "failed to new bytes when un-protecting read-only memory ({})", st.error());
      return st.error();
    }
    return std::string_view(At(s), s.len);
  }

  // Wiping a form that is not there changes nothing, so ref falls once for each time it was
  // raised. If the page cannot be opened the length is kept, and a later wipe can try again.
  void WipeLocked(Stretch& s) Q7_REQUIRES(m) {
    if (!buf || s.len == 0) return;
    if (Status st = buf->AllowAccess(); !st) {
      LOG_ERROR(Log(), "allowAccess: {}", st.error());
      return;
    }
    SecureZero(At(s), s.len);
    s.len = 0;
    // The wipe that takes ref to 0 closes the page. With hex and Base64 produced, the first wipe
    // lowers ref from 2 to 1 and the second makes the page read-only.
    if (ref > 0 && --ref == 0) {
      if (Status st = platform::ProtectPages(buf->data, PageAccess::kReadOnly); !st) {
        LOG_ERROR(Log(), "failed to clear bytes when protecting memory ({})", st.error());
      }
    }
  }

  void Wipe1(Form form) {
    MutexLock lock(m);
    WipeLocked(Of(form));
  }
};

Protector::Protector() : impl_(std::make_unique<Impl>()) {}

Protector::~Protector() { DestroyProtector(*this); }

Status Protector::Set(std::span<std::uint8_t> secret, WithForm form) {
  // Both refusals come before DestroyProtector, so they leave the old secret and the caller's
  // bytes untouched. Past them the old secret is gone, and a failure leaves the Protector empty.
  if (secret.empty()) return Error("alloc without data");
  if (secret.size() > MaxSecretSize()) {
    return Errorf("secret of {} bytes is longer than the {} bytes a protected page holds",
                  secret.size(), MaxSecretSize());
  }
  DestroyProtector(*this);
  auto b = Pool().Acquire();
  if (!b) return Wrapf(b.error(), "getBuffer ({})", b.error());
  // Pages come from the pool (or fresh) read-write and locked: written as they are.
  const std::size_t n = secret.size();
  std::memcpy(b->data.data(), secret.data(), n);
  SecureZero(secret);
  const bool with_b64 = form == WithForm::kBase64;
  // Encodes from the page, since the caller's bytes are zero by now, and must run before the page
  // becomes read-only.
  if (with_b64) Base64Into(b->data.first(n), reinterpret_cast<char*>(b->data.data()) + 4 * n);
  if (Status st = platform::ProtectPages(b->data, PageAccess::kReadOnly); !st) {
    Pool().Release(*b);
    Error cause = Wrapf(st.error(), "protect memory failed ({})", st.error());
    return Wrapf(cause, "denyAccess: ({})", cause);
  }
  Impl& i = *impl_;
  i.base = {0, n, n};
  MutexLock lock(i.m);
  // The stretches follow one another without gaps. For n = 32 the raw form starts at 32, hex at 64
  // and Base64 at 128, ending at 172.
  i.copy = {n, 0, n};
  i.hex = {2 * n, 0, 2 * n};
  i.b64 = {4 * n, with_b64 ? Base64Len(n) : 0, Base64Len(n)};
  i.ref = with_b64 ? 1 : 0;
  i.buf = *b;
  return {};
}

bool Protector::IsEmpty() const { return !impl_->buf.has_value(); }

std::span<const std::uint8_t> Protector::Raw() const {
  if (!impl_->buf) return {};
  return impl_->Secret();
}

Result<std::string_view> Protector::NewString() { return impl_->Produce(Impl::Form::kRaw); }
Result<std::string_view> Protector::NewHexString() { return impl_->Produce(Impl::Form::kHex); }
Result<std::string_view> Protector::NewBase64String() {
  return impl_->Produce(Impl::Form::kBase64);
}
Result<std::string_view> Protector::NewRandomKeyString() { return NewBase64String(); }

void Protector::DestroyString() { impl_->Wipe1(Impl::Form::kRaw); }
void Protector::DestroyHexString() { impl_->Wipe1(Impl::Form::kHex); }
void Protector::DestroyBase64String() { impl_->Wipe1(Impl::Form::kBase64); }
void Protector::DestroyRandomKeyString() { DestroyBase64String(); }

void Protector::Destroy() {
  MutexLock lock(impl_->m);
  impl_->WipeLocked(impl_->copy);
  impl_->WipeLocked(impl_->b64);
  impl_->WipeLocked(impl_->hex);
}

Status Protector::AllowAccess() {
  if (!impl_->buf) return ErrCredentialEmpty();
  return impl_->buf->AllowAccess();
}

Status Protector::DenyAccess() {
  if (!impl_->buf) return ErrCredentialEmpty();
  if (Status st = platform::ProtectPages(impl_->buf->data, PageAccess::kReadOnly); !st) {
    return Wrapf(st.error(), "protect memory failed ({})", st.error());
  }
  return {};
}

std::uint64_t Protector::Ref() const {
  MutexLock lock(impl_->m);
  return impl_->ref;
}

void DestroyProtector(Protector& p) {
  Protector::Impl& i = *p.impl_;
  if (!i.buf) return;
  // The handle is copied out so that the page can go back after the state is reset and m is
  // released.
  Buffer b = *i.buf;
  {
    MutexLock lock(i.m);
    i.base = i.copy = i.hex = i.b64 = {};
    i.ref = 0;
    i.buf.reset();
  }
  Pool().Release(b);
}

Protector& MasterKey() {
  static NoDestructor<Protector> key;  // read by any thread until the process ends
  return *key;
}

// Starts at a quarter page, the most that 4n alone allows, and steps down until Base64 fits too.
// With 4096-byte pages it starts at 1024 and passes 769, which needs 3076 + 1028 = 4104 bytes; 768
// needs 3072 + 1024 = 4096 and fits exactly.
std::size_t MaxSecretSize() {
  // 4n + 4 * ceil(n / 3) bytes must fit in one page.
  std::size_t n = platform::PageSize() / 4;
  while (n > 0 && 4 * n + Base64Len(n) > platform::PageSize()) --n;
  return n;
}

std::size_t LockedPoolFreePages() { return Pool().FreeCount(); }

}  // namespace q7::crypto

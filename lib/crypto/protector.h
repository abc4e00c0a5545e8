// Protector: one secret in one locked page of memory, read-only except while the agent
// writes into it, wiped when given back to the pool. Text forms (raw, lower-case hex,
// Base64) are produced inside the same page and wiped on request, so a secret never has to
// be copied to the heap to be used as a string. Views returned by New*String stay valid only
// until the matching Destroy*String or the release of the Protector.
//
// Threading: text-form production and wiping are serialised by the Protector's mutex. Set and
// DestroyProtector must not run while another thread uses the same Protector.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>

#include "lib/base/result.h"

namespace q7::crypto {

// A text form Set can write together with the secret while the page is still writable, for a
// caller that needs it at once: one change of protection instead of a second pair of them.
enum class WithForm { kNone, kBase64 };

class Protector {
 public:
  Protector();
  ~Protector();  // releases the page
  Protector(const Protector&) = delete;
  Protector& operator=(const Protector&) = delete;

  // Copies the secret into a page and zeroes the caller's bytes. Errors: "alloc without data",
  // "getBuffer (...)", "denyAccess: (...)"; a secret longer than the page layout allows is
  // refused. With WithForm::kBase64 the Base64 form is written in the same step: it counts in
  // Ref, NewBase64String returns it as it is, and it is wiped like one made by that call.
  Status Set(std::span<std::uint8_t> secret, WithForm form = WithForm::kNone);
  bool IsEmpty() const;
  // The secret itself (read-only page). Empty span when the Protector is empty.
  std::span<const std::uint8_t> Raw() const;

  Result<std::string_view> NewString();
  Result<std::string_view> NewHexString();
  Result<std::string_view> NewBase64String();
  Result<std::string_view> NewRandomKeyString();  // the Base64 form
  // Wiping a text form returns nothing: a page whose protection cannot be changed is logged,
  // and the caller has nothing to undo.
  void DestroyString();
  void DestroyHexString();
  void DestroyBase64String();
  void DestroyRandomKeyString();
  void Destroy();  // wipes every produced form

  Status AllowAccess();  // "credential is empty" when empty
  Status DenyAccess();

  // Count of produced, not yet wiped text forms (0..3).
  std::uint64_t Ref() const;

 private:
  friend void DestroyProtector(Protector& p);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Releases the page (the pool wipes it) and empties the Protector.
void DestroyProtector(Protector& p);

// The process-wide master key; empty until the server delivers it.
Protector& MasterKey();

// The longest secret a Protector holds: its raw, text, hex and Base64 forms share one page
// (768 bytes with 4096-byte pages).
std::size_t MaxSecretSize();

// Free pages waiting in the locked-memory pool (ten after start; more secrets alive at once
// make it grow, pages coming back to a full pool are freed).
std::size_t LockedPoolFreePages();

}  // namespace q7::crypto

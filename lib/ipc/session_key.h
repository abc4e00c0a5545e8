// Session keys of pipe connections, kept in locked memory: whole pages outside the heap,
// locked into physical memory (never swapped out), left out of core dumps, and cut into
// 32-byte slots. A pool of its own, apart from the Protector pool, so that many connections
// cannot drain the pages other secrets need; it grows a page at a time up to a fixed number
// of slots, and a connection beyond that is refused a key. Safe from any thread; a slot is
// used by the one connection that holds it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "lib/base/result.h"

namespace q7::ipc {

// The most session keys alive at once (connections authenticated at the same time).
inline constexpr std::size_t kMaxSessionKeys = 512;

class SessionKey {
 public:
  SessionKey() = default;
  // Takes a slot and copies `key` (at most 32 bytes) into it, zeroing the caller's bytes.
  // Error: "no locked memory for the session key (...)" when every slot is taken or no page
  // can be had; the caller's bytes are zeroed then too.
  static Result<SessionKey> Take(std::span<std::uint8_t> key);

  SessionKey(SessionKey&& other) noexcept;
  SessionKey& operator=(SessionKey&& other) noexcept;
  SessionKey(const SessionKey&) = delete;
  SessionKey& operator=(const SessionKey&) = delete;
  ~SessionKey();  // wipes the slot and gives it back

  std::span<const std::uint8_t> Bytes() const { return {slot_, size_}; }

 private:
  void Release() noexcept;
  std::uint8_t* slot_ = nullptr;
  std::size_t size_ = 0;
};

// Slots taken right now (diagnostics and tests).
std::size_t SessionKeysInUse();

}  // namespace q7::ipc

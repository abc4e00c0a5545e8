/*
 * Lends page-backed slots to session keys from one process-wide pool, whose mutex guards the free
 * list and the counters. Take draws a slot, copies the key in and wipes the source; destruction or
 * move assignment hands the slot back, zeroed before another connection can draw it. A move
 * empties its source, so a slot has one owner and is returned once.
 */
#include "lib/ipc/session_key.h"

#include <utility>
#include <vector>

#include "lib/base/bytes.h"
#include "lib/base/mutex.h"
#include "lib/base/no_destructor.h"
#include "lib/ipc/log.h"
#include "platform/pages.h"

namespace q7::ipc {
namespace {

constexpr std::size_t kSlotSize = 32;

class SlotPool {
 public:
  Result<std::uint8_t*> Acquire() {
    MutexLock lock(m_);
    if (free_.empty()) {
      // With no free slot, in_use_ equals total_. At 512 Grow would add 0 slots, and free_.back()
      // below would read an empty vector.
      if (in_use_ >= kMaxSessionKeys) {
        return Errorf("no locked memory for the session key (all {} slots are taken)",
                      kMaxSessionKeys);
      }
      if (Status st = Grow(); !st)
        return Wrapf(st.error(), "no locked memory for the session key ({})", st.error());
    }
    std::uint8_t* slot = free_.back();
    free_.pop_back();
    ++in_use_;
    return slot;
  }

  void Release(std::uint8_t* slot) {
    // Wiped while the caller still owns the slot, so this needs no lock.
    SecureZero(slot, kSlotSize);
    MutexLock lock(m_);
    free_.push_back(slot);
    --in_use_;
  }

  std::size_t InUse() {
    MutexLock lock(m_);
    return in_use_;
  }

 private:
  // One more page of slots (never more than kMaxSessionKeys slots in all). Pages are kept for
  // the life of the process.
  Status Grow() Q7_REQUIRES(m_) {
    const std::size_t page = platform::PageSize();
    auto pages = platform::AllocPages(page);
    if (!pages) return pages.error();
    if (Status st = platform::LockPages(*pages); !st) {
      // Like the Protector pool: the key is still kept out of the heap and out of dumps.
      LOG_ERROR(Log(), "lock session key page ({})", st.error());
    }
    // A 4096-byte page gives 128 slots, so the fourth page reaches 512; a 65536-byte page could
    // hold 2048 and is cut to 512.
    const std::size_t slots = std::min(page / kSlotSize, kMaxSessionKeys - total_);
    // Reserves room for all slots, so push_back in Release never allocates under the noexcept
    // SessionKey::Release.
    free_.reserve(total_ + slots);
    for (std::size_t i = 0; i < slots; ++i) free_.push_back(pages->data() + i * kSlotSize);
    total_ += slots;
    return {};
  }

  Mutex m_;
  std::vector<std::uint8_t*> free_ Q7_GUARDED_BY(m_);  // zeroed slots
  std::size_t in_use_ Q7_GUARDED_BY(m_) = 0;
  std::size_t total_ Q7_GUARDED_BY(m_) = 0;
};

SlotPool& Pool() {
  static NoDestructor<SlotPool> pool;  // lives for the whole process
  return *pool;
}

}  // namespace

Result<SessionKey> SessionKey::Take(std::span<std::uint8_t> key) {
  // Checked before a slot is drawn, so this path has none to return; 32 bytes pass, 33 do not.
  if (key.size() > kSlotSize) {
    SecureZero(key);
    return Errorf("session key of {} bytes is too long", key.size());
  }
  auto slot = Pool().Acquire();
  if (!slot) {
    SecureZero(key);
    return slot.error();
  }
  SessionKey out;
  out.slot_ = *slot;
  out.size_ = key.size();
  std::copy(key.begin(), key.end(), out.slot_);
  SecureZero(key);
  return out;
}

SessionKey::SessionKey(SessionKey&& other) noexcept
    : slot_(std::exchange(other.slot_, nullptr)), size_(std::exchange(other.size_, 0)) {}

SessionKey& SessionKey::operator=(SessionKey&& other) noexcept {
  // Without this test a self-move would wipe the key and lose the slot.
  if (this != &other) {
    Release();
    slot_ = std::exchange(other.slot_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

SessionKey::~SessionKey() { Release(); }

void SessionKey::Release() noexcept {
  // Default-made and moved-from keys hold no slot.
  if (slot_ == nullptr) return;
  Pool().Release(slot_);
  slot_ = nullptr;
  size_ = 0;
}

std::size_t SessionKeysInUse() { return Pool().InUse(); }

}  // namespace q7::ipc

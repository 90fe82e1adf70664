#include "Sim/Sandbox/ImageArena.h"

#include <sys/mman.h>

#include <iterator>
#include <map>
#include <mutex>

namespace sim {

namespace {

constexpr std::uintptr_t kPageSize = 4096;

void* At(std::uintptr_t address) { return reinterpret_cast<void*>(address); }

class Arena {
 public:
  static constexpr unsigned kShift = 36;
  static constexpr std::uintptr_t kSize = std::uintptr_t{1} << kShift;
  static constexpr std::uintptr_t kPreferred = std::uintptr_t{0x2000} << 32;
  static constexpr std::uintptr_t kSlot = std::uintptr_t{1} << 20;

  static Arena& Get() {
    static Arena arena;
    return arena;
  }

  std::uintptr_t Take(std::size_t size) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (base_ == 0) return 0;
    const std::uintptr_t span = (size + kPageSize + kSlot - 1) & ~(kSlot - 1);  // a guard page at least
    for (int pass = 0; pass < 2; ++pass) {
      while (next_ + span <= kSize) {
        const std::uintptr_t at = base_ + next_;
        const auto after = live_.lower_bound(at);
        const bool clash = (after != live_.end() && after->first < at + span) ||
                           (after != live_.begin() && std::prev(after)->first + std::prev(after)->second > at);
        if (!clash) {
          live_[at] = span;
          next_ += span;
          return at;
        }
        next_ += kSlot;
      }
      next_ = 0;
    }
    return 0;
  }

  void Give(std::uintptr_t at) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto it = live_.find(at);
    if (it == live_.end()) return;
    // Inaccessible again, and still the arena's.
    mmap(At(at), it->second, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
    live_.erase(it);
  }

 private:
  Arena() {
    constexpr int kFlags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
    void* p = mmap(At(kPreferred), kSize, PROT_NONE, kFlags | MAP_FIXED_NOREPLACE, -1, 0);
    if (p != MAP_FAILED) {
      base_ = kPreferred;
      return;
    }
    // Elsewhere: twice the size, then the aligned part of it.
    p = mmap(nullptr, 2 * kSize, PROT_NONE, kFlags, -1, 0);
    if (p == MAP_FAILED) return;
    const auto raw = reinterpret_cast<std::uintptr_t>(p);
    base_ = (raw + kSize - 1) & ~(kSize - 1);
    if (base_ > raw) munmap(p, base_ - raw);
    if (raw + 2 * kSize > base_ + kSize) munmap(At(base_ + kSize), raw + 2 * kSize - (base_ + kSize));
  }

  std::mutex mutex_;
  std::uintptr_t base_ = 0;
  std::uintptr_t next_ = 0;                        // offset of the next place to try
  std::map<std::uintptr_t, std::uintptr_t> live_;  // places in use: address, span
};

}  // namespace

std::uintptr_t TakeArenaPlace(std::size_t size) { return Arena::Get().Take(size); }

void GiveArenaPlace(std::uintptr_t place) { Arena::Get().Give(place); }

}  // namespace sim

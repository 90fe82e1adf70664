#include "Sim/ImageModule.h"

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <system_error>

#include "Sim/InstructionTraps.h"
#include "Sim/SimError.h"

namespace sim {

namespace {

// The record of patchable values: the signature, then the 32-bit print
// level at offset 16 and the 64-bit no-table level at offset 24. The machine
// patches by the host build's symbol names.
struct PatchField {
  const char* symbol;
  std::uint32_t offset;
  std::uint32_t size;
};
constexpr PatchField kPatchFields[] = {
    {"_gPcd_BinaryPatch_PcdDebugPrintErrorLevel", 16, 4},
    {"_gPcd_BinaryPatch_PcdDebugPrintErrorLevelNoTable", 24, 8},
};

std::uintptr_t PageUp(std::uintptr_t v) {
  return (v + PeImage::kPageSize - 1) & ~std::uintptr_t{PeImage::kPageSize - 1};
}

void* At(std::uintptr_t address) { return reinterpret_cast<void*>(address); }

// The region images live in: 64 GiB aligned to its size, reserved
// inaccessible once per process, preferably at 32 TiB, far from where the
// system maps libraries and heaps (for this process and for the programs it
// starts, which inherit the seccomp filter), above the shadow memory of
// AddressSanitizer. Places are handed out in increasing order, 1 MiB apart,
// starting over at the bottom only when the top is reached.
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

  bool Guarded() const { return guarded_; }

  // A place for size bytes (at most kSlot apart from the next one), or 0.
  std::uintptr_t Take(std::size_t size) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (base_ == 0) return 0;
    const std::uintptr_t span = (size + PeImage::kPageSize + kSlot - 1) & ~(kSlot - 1);  // a guard page at least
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
    } else {
      // Elsewhere: twice the size, then the aligned part of it.
      p = mmap(nullptr, 2 * kSize, PROT_NONE, kFlags, -1, 0);
      if (p == MAP_FAILED) return;
      const auto raw = reinterpret_cast<std::uintptr_t>(p);
      base_ = (raw + kSize - 1) & ~(kSize - 1);
      if (base_ > raw) munmap(p, base_ - raw);
      if (raw + 2 * kSize > base_ + kSize) munmap(At(base_ + kSize), raw + 2 * kSize - (base_ + kSize));
    }
    guarded_ = RefuseSystemCalls();
    // The board's memory space below 4 GiB stays inaccessible, so that an
    // image's register access there faults and reaches the machine: nothing
    // of the process may be mapped there from now on. 256 MiB at a time,
    // around whatever is there already; the lowest pages, which the kernel
    // never maps for a process, are left out.
    constexpr std::uintptr_t kChunk = std::uintptr_t{1} << 28;
    constexpr std::uintptr_t kLowest = 0x10000;
    static_assert(kMemoryWindowBase < kLowest);
    for (std::uintptr_t at = 0; at < kMemoryWindowEnd; at += kChunk) {
      const std::uintptr_t from = std::max(at, kLowest);
      mmap(At(from), at + kChunk - from, PROT_NONE, kFlags | MAP_FIXED_NOREPLACE, -1, 0);
    }
  }

  // A seccomp filter: a system call whose instruction lies in the arena
  // (address bits 63:36 those of its base) raises SIGSYS; all others run.
  bool RefuseSystemCalls() const {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, instruction_pointer) + 4),
        BPF_STMT(BPF_ALU | BPF_RSH | BPF_K, kShift - 32),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(base_ >> kShift), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
    return syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program) == 0;
  }

  std::mutex mutex_;
  std::uintptr_t base_ = 0;
  std::uintptr_t next_ = 0;                      // offset of the next place to try
  std::map<std::uintptr_t, std::uintptr_t> live_;  // places in use: address, span
  bool guarded_ = false;
};

}  // namespace

bool ImageModule::SystemCallsTrapped() { return Arena::Get().Guarded(); }

std::filesystem::path ImageModule::Directory() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw SimError("cannot find the running executable: " + ec.message());
  return exe.parent_path() / "image";
}

std::unique_ptr<ImageModule> ImageModule::ForVariant(const std::string& variant) {
  return std::make_unique<ImageModule>(Directory() / ("Brisel-" + variant + ".efi"));
}

std::unique_ptr<ImageModule> ImageModule::FromPath(std::filesystem::path path) {
  return std::make_unique<ImageModule>(std::move(path));
}

std::uintptr_t ImageModule::Reserve(const char* what) const {
  const std::uintptr_t at = Arena::Get().Take(file_->SizeOfImage());
  if (at == 0) {
    throw SimError("cannot " + std::string(what) + " image " + path_.string() +
                   ": no room in the address space reserved for images");
  }
  return at;
}

void ImageModule::Release(std::uintptr_t base) const { Arena::Get().Give(base); }

// Copying from a mapped source rather than the file is what carries the driver's changed data and
// the patched code bytes over to the second copy. The target must still be writable, so this has
// to run before Protect.
void ImageModule::Fill(std::uintptr_t base, std::uintptr_t source) const {
  const PeImage& f = *file_;
  if (source == 0) {
    fwcore::PeMap(f.Bytes().data(), f.Layout(), static_cast<UINT8*>(At(base)));
  } else {
    std::memcpy(At(base), At(source), f.SizeOfHeaders());
    for (const PeSection& s : f.Sections()) {
      std::memcpy(At(base + s.virtualAddress), At(source + s.virtualAddress), s.virtualSize);
    }
  }
}

void ImageModule::Protect(std::uintptr_t base) const {
  const PeImage& f = *file_;
  // Gaps between sections stay inaccessible; the headers are read-only.
  mprotect(At(base), f.SizeOfImage(), PROT_NONE);
  mprotect(At(base), PageUp(f.SizeOfHeaders()), PROT_READ);
  for (const PeSection& s : f.Sections()) {
    int prot = PROT_NONE;
    if (s.Readable()) prot |= PROT_READ;
    if (s.Writable()) prot |= PROT_READ | PROT_WRITE;
    if (s.Executable()) prot |= PROT_READ | PROT_EXEC;
    mprotect(At(base + s.virtualAddress), PageUp(s.virtualSize), prot);
  }
}

void ImageModule::Open() {
  if (base_ != 0) return;
  file_ = PeImage::ReadFile(path_);
  patchRecord_ = file_->PatchRecordRva();
  std::uintptr_t base = 0;
  try {
    base = Reserve("load");
  } catch (...) {
    file_.reset();
    throw;
  }
  mprotect(At(base), file_->SizeOfImage(), PROT_READ | PROT_WRITE);
  Fill(base, 0);
  // Every DIR64 location holds an address as if the image sat at its image
  // base; add the difference to where it sits.
  fwcore::PeRelocate(file_->Bytes().data(), file_->Layout(), static_cast<UINT8*>(At(base)), base);
  Protect(base);
  base_ = base;
}

void ImageModule::Close() {
  for (std::uintptr_t* region : {&base_, &next_, &previousBase_}) {
    if (*region != 0) Release(*region);
    *region = 0;
  }
  file_.reset();
  patchRecord_.reset();
}

EFI_IMAGE_ENTRY_POINT ImageModule::EntryPoint() const {
  if (base_ == 0) return nullptr;
  return reinterpret_cast<EFI_IMAGE_ENTRY_POINT>(base_ + file_->EntryPointRva());
}

bool ImageModule::Contains(const void* address) const {
  const auto a = reinterpret_cast<std::uintptr_t>(address);
  return base_ != 0 && a >= base_ && a - base_ < file_->SizeOfImage();
}

bool ImageModule::ContainsCode(const void* address, std::size_t size) const {
  if (!Contains(address)) return false;
  const std::uint64_t rva = reinterpret_cast<std::uintptr_t>(address) - base_;
  const PeSection* s = file_->SectionAt(rva, size);
  return s != nullptr && s->Executable();
}

DriverImage::SymbolInfo ImageModule::Symbol(const std::string& name) const {
  // A closed image, a file without the record and an unknown name all give an empty SymbolInfo.
  // The address follows base_, so one obtained before Move points into the old copy afterwards.
  if (base_ == 0 || !patchRecord_) return {};
  for (const PatchField& field : kPatchFields) {
    if (name == field.symbol) return {At(base_ + *patchRecord_ + field.offset), field.size};
  }
  return {};
}

void ImageModule::PrepareMove() {
  if (base_ == 0 || next_ != 0) return;
  next_ = Reserve("move");
}

void* ImageModule::Translate(void* address) const {
  if (next_ == 0 || !Contains(address)) return address;
  return At(next_ + (reinterpret_cast<std::uintptr_t>(address) - base_));
}

void ImageModule::Move() {
  if (base_ == 0 || next_ == 0) return;
  const std::uintptr_t old = base_;
  const std::uintptr_t next = next_;
  mprotect(At(next), file_->SizeOfImage(), PROT_READ | PROT_WRITE);
  mprotect(At(old), file_->SizeOfImage(), PROT_READ);
  Fill(next, old);
  // A location still holding what the load put there is moved with the
  // image; one the driver changed since keeps the driver's value.
  for (const std::uint32_t target : file_->Dir64Targets()) {
    std::uint64_t value = 0;
    std::memcpy(&value, At(next + target), sizeof value);
    if (value != file_->FileQword(target) + Delta(old)) continue;
    value = file_->FileQword(target) + Delta(next);
    std::memcpy(At(next + target), &value, sizeof value);
  }
  Protect(next);
  // The old copy stays reserved but inaccessible, so that a stale pointer
  // faults rather than reaching whatever the system maps there next.
  mprotect(At(old), file_->SizeOfImage(), PROT_NONE);
  previousBase_ = old;
  base_ = next;
  next_ = 0;
}

}  // namespace sim

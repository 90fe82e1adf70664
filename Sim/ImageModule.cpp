#include "Sim/ImageModule.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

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

std::string Hex(std::uint64_t v) {
  char b[24];
  std::snprintf(b, sizeof b, "0x%llX", static_cast<unsigned long long>(v));
  return b;
}

}  // namespace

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

std::uintptr_t ImageModule::Reserve(std::uintptr_t address, const char* what) const {
  if (address % PeImage::kPageSize != 0) {
    throw SimError("cannot " + std::string(what) + " image " + path_.string() + " at " + Hex(address) +
                   ": not a page boundary");
  }
  const int flags = MAP_PRIVATE | MAP_ANONYMOUS | (address != 0 ? MAP_FIXED_NOREPLACE : 0);
  void* p = mmap(At(address), file_->SizeOfImage(), PROT_NONE, flags, -1, 0);
  if (p == MAP_FAILED || (address != 0 && reinterpret_cast<std::uintptr_t>(p) != address)) {
    const int error = errno;
    if (p != MAP_FAILED) munmap(p, file_->SizeOfImage());
    throw SimError("cannot " + std::string(what) + " image " + path_.string() +
                   (address != 0 ? " at " + Hex(address) : std::string()) + ": " + std::strerror(error));
  }
  return reinterpret_cast<std::uintptr_t>(p);
}

void ImageModule::Fill(std::uintptr_t base, std::uintptr_t source) const {
  const PeImage& f = *file_;
  if (source == 0) {
    std::memcpy(At(base), f.Bytes().data(), f.SizeOfHeaders());
    for (const PeSection& s : f.Sections()) {
      std::memcpy(At(base + s.virtualAddress), f.Bytes().data() + s.rawOffset, s.rawSize);
    }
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
    base = Reserve(loadAddress_, "load");
  } catch (...) {
    file_.reset();
    throw;
  }
  mprotect(At(base), file_->SizeOfImage(), PROT_READ | PROT_WRITE);
  Fill(base, 0);
  // Every DIR64 location holds an address as if the image sat at its image
  // base; add the difference to where it sits.
  for (const std::uint32_t target : file_->Dir64Targets()) {
    const std::uint64_t value = file_->FileQword(target) + Delta(base);
    std::memcpy(At(base + target), &value, sizeof value);
  }
  Protect(base);
  base_ = base;
}

void ImageModule::Close() {
  const std::size_t size = file_ ? file_->SizeOfImage() : 0;
  for (std::uintptr_t* region : {&base_, &next_, &previousBase_}) {
    if (*region != 0) munmap(At(*region), size);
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
  if (base_ == 0 || !patchRecord_) return {};
  for (const PatchField& field : kPatchFields) {
    if (name == field.symbol) return {At(base_ + *patchRecord_ + field.offset), field.size};
  }
  return {};
}

void ImageModule::PrepareMove() {
  if (base_ == 0 || next_ != 0) return;
  next_ = Reserve(moveAddress_, "move");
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

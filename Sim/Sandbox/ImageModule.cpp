#include "Sim/Sandbox/ImageModule.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "Sim/Sandbox/ImageArena.h"
#include "Sim/Sandbox/ImageProcess.h"
#include "Sim/Common/SimError.h"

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

// Inaccessible again (the place stays the arena's until given back).
void Unmap(std::uintptr_t base, std::size_t size) {
  mmap(At(base), size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
}

}  // namespace

std::filesystem::path ImageModule::Directory() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw SimError("cannot find the running executable: " + ec.message());
  return exe.parent_path() / "image";
}

std::uintptr_t ImageModule::Reserve(const char* what) const {
  const std::uintptr_t at = TakeArenaPlace(file_->SizeOfImage());
  if (at == 0) {
    throw SimError("cannot " + std::string(what) + " image " + path_.string() +
                   ": no room in the address space reserved for images");
  }
  return at;
}

void ImageModule::MapView(int file, std::uintptr_t base) const {
  if (mmap(At(base), PageUp(file_->SizeOfImage()), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, file, 0) ==
      MAP_FAILED) {
    throw SimError("cannot map image " + path_.string() + ": " + std::strerror(errno));
  }
}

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
    if (s.Readable() || s.Executable()) prot |= PROT_READ;
    if (s.Writable()) prot |= PROT_READ | PROT_WRITE;
    mprotect(At(base + s.virtualAddress), PageUp(s.virtualSize), prot);
  }
}

void ImageModule::Open() {
  if (base_ != 0) return;
  file_ = PeImage::ReadFile(path_);
  patchRecord_ = file_->PatchRecordRva();
  try {
    base_ = Reserve("load");
    next_ = Reserve("load");
    for (int& file : files_) {
      file = MemoryFile("brisel-image");
      if (file < 0) throw SimError("cannot load image " + path_.string() + ": " + std::strerror(errno));
    }
    if (ftruncate(files_[0], static_cast<off_t>(PageUp(file_->SizeOfImage()))) != 0) {
      throw SimError("cannot load image " + path_.string() + ": " + std::strerror(errno));
    }
    MapView(files_[0], base_);
  } catch (...) {
    Close();
    throw;
  }
  Fill(base_, 0);
  // Every DIR64 location holds an address as if the image sat at its image
  // base; add the difference to where it sits.
  fwcore::PeRelocate(file_->Bytes().data(), file_->Layout(), static_cast<UINT8*>(At(base_)), base_);
  Protect(base_);
}

void ImageModule::Close() {
  for (std::uintptr_t* region : {&base_, &next_, &previousBase_}) {
    if (*region != 0) GiveArenaPlace(*region);
    *region = 0;
  }
  for (int& file : files_) {
    if (file >= 0) close(file);
    file = -1;
  }
  moving_ = false;
  file_.reset();
  patchRecord_.reset();
}

std::vector<sandbox::Region> ImageModule::Regions() const {
  std::vector<sandbox::Region> out;
  if (base_ == 0) return out;
  const PeImage& f = *file_;
  const std::uintptr_t places[2] = {previousBase_ != 0 ? previousBase_ : base_, previousBase_ != 0 ? base_ : next_};
  for (std::uint32_t copy = 0; copy < 2; ++copy) {
    if (places[copy] == 0) continue;
    out.push_back({places[copy], PageUp(f.SizeOfHeaders()), 0, copy + 1, sandbox::kRead});
    for (const PeSection& s : f.Sections()) {
      std::uint32_t prot = 0;
      if (s.Readable()) prot |= sandbox::kRead;
      if (s.Writable()) prot |= sandbox::kRead | sandbox::kWrite;
      if (s.Executable()) prot |= sandbox::kRead | sandbox::kExecute;
      if (prot == 0) continue;
      out.push_back({places[copy] + s.virtualAddress, PageUp(s.virtualSize), s.virtualAddress, copy + 1, prot});
    }
  }
  return out;
}

void ImageModule::PatchCode(std::uint32_t rva, std::uint8_t byte) {
  const PeSection* s = file_->SectionAt(rva);
  if (base_ == 0 || s == nullptr || !s->Executable()) return;
  const std::uintptr_t page = (base_ + rva) & ~std::uintptr_t{PeImage::kPageSize - 1};
  mprotect(At(page), PeImage::kPageSize, PROT_READ | PROT_WRITE);
  *static_cast<std::uint8_t*>(At(base_ + rva)) = byte;
  mprotect(At(page), PeImage::kPageSize, s->Writable() ? PROT_READ | PROT_WRITE : PROT_READ);
}

bool ImageModule::Holds(std::uintptr_t address, std::size_t size, bool writable) const {
  if (base_ == 0 || address < base_ || address - base_ >= file_->SizeOfImage()) return false;
  const std::uint64_t rva = address - base_;
  if (rva + size <= file_->SizeOfHeaders()) return !writable;
  const PeSection* s = file_->SectionAt(rva, size);
  return s != nullptr && (writable ? s->Writable() : (s->Readable() || s->Writable() || s->Executable()));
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

DriverRunner::SymbolInfo ImageModule::Symbol(const std::string& name) const {
  if (base_ == 0 || !patchRecord_) return {};
  for (const PatchField& field : kPatchFields) {
    if (name == field.symbol) return {At(base_ + *patchRecord_ + field.offset), field.size};
  }
  return {};
}

void ImageModule::PrepareMove() {
  if (base_ != 0 && next_ != 0) moving_ = true;
}

void* ImageModule::Translate(void* address) const {
  if (!moving_ || !Contains(address)) return address;
  return At(next_ + (reinterpret_cast<std::uintptr_t>(address) - base_));
}

void ImageModule::Move() {
  if (!moving_) return;
  const std::uintptr_t old = base_;
  const std::uintptr_t next = next_;
  const std::size_t size = PageUp(file_->SizeOfImage());
  if (ftruncate(files_[1], static_cast<off_t>(size)) != 0) {
    throw SimError("cannot move image " + path_.string() + ": " + std::strerror(errno));
  }
  MapView(files_[1], next);
  mprotect(At(old), size, PROT_READ);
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
  // The old copy's file is emptied: its pages are gone in the image's
  // process, and here its place stays reserved but inaccessible, so that a
  // stale pointer faults rather than reaching whatever comes there next.
  Unmap(old, size);
  if (ftruncate(files_[0], 0) != 0) throw SimError("cannot move image " + path_.string() + ": " + std::strerror(errno));
  previousBase_ = old;
  base_ = next;
  next_ = 0;
  moving_ = false;
}

}  // namespace sim

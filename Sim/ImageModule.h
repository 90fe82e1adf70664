// The PE32+ image of a driver variant, loaded as firmware loads it: the file
// is read and checked (Sim/PeImage.h) at every Open, its headers and
// sections are copied into fresh anonymous memory, the base relocations are
// applied for the difference between where it landed and its image base, and
// each section gets its own protection (code read+execute, data read+write,
// read-only data read). The entry point is then called directly: an EFIAPI
// function pointer on the host is a Microsoft x64 call.
//
// Where images live: one region of address space the process reserves at
// the first load (64 GiB, inaccessible), handed out in order, so that every
// load and every move gets an address no earlier image of the process had
// (a stale pointer from an earlier scenario faults too). A system call made
// from that region (the syscall instruction, int 0x80) is refused by a
// seccomp filter installed with it and reported as a fault, so that an image
// cannot give itself I/O privilege (iopl, ioperm) or reach the host in any
// other way; SystemCallsTrapped() tells whether the kernel took the filter.
// The first load also reserves the board's memory space below 4 GiB
// (inaccessible), where the image's register accesses fault and reach the
// machine (Sim/InstructionTraps.h).
//
// The image runs the processor's own instructions for its hardware accesses
// (in, out, cli, sti, int3, cpuid); the machine traps and carries them out
// (Sim/InstructionTraps.h).
//
// The patchable print levels live in one record in the image's writable
// data, found by its 16-byte signature "BRISEL_PATCH_PCD": the 32-bit level
// at offset 16 and the 64-bit no-table level at offset 24. Symbol() gives
// those fields under the host build's names
// (_gPcd_BinaryPatch_PcdDebugPrintErrorLevel, ..._PcdDebugPrintErrorLevelNoTable),
// so a BoardSetup's patches apply to either build.
//
// The switch to virtual addresses moves the image: PrepareMove reserves a
// new place, Translate converts addresses in the image to that place, and
// Move copies the image there, applies the relocations again for the new
// difference and makes the old copy inaccessible (PROT_NONE, unmapped at
// Close), so a pointer the driver failed to convert faults. A relocated
// location whose value the driver changed since the load (it converted the
// pointer itself, or stored another one) is left as the driver wrote it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "Sim/DriverImage.h"
#include "Sim/PeImage.h"

namespace sim {

class ImageModule final : public DriverImage {
 public:
  explicit ImageModule(std::filesystem::path path) : path_(std::move(path)) {}
  ~ImageModule() override { Close(); }
  ImageModule(const ImageModule&) = delete;
  ImageModule& operator=(const ImageModule&) = delete;

  // The image of variant in Directory() (…/image/Brisel-<variant>.efi).
  static std::unique_ptr<ImageModule> ForVariant(const std::string& variant);
  static std::unique_ptr<ImageModule> FromPath(std::filesystem::path path);
  // <directory of the running executable>/image, where the build puts the
  // images next to brisel-sim and the test programs.
  static std::filesystem::path Directory();

  // Whether a system call from an image faults (the seccomp filter is in
  // place); valid after the first Open.
  static bool SystemCallsTrapped();

  const std::filesystem::path& Path() const { return path_; }
  // Valid while open: the checked file, and where the image lives now.
  const PeImage& File() const { return *file_; }
  std::uintptr_t Base() const { return base_; }
  // Where the image lived before the switch to virtual addresses moved it
  // (0 until it moved).
  std::uintptr_t PreviousBase() const { return previousBase_; }

  std::string Describe() const override { return path_.string(); }
  void Open() override;
  void Close() override;
  bool IsOpen() const override { return base_ != 0; }
  EFI_IMAGE_ENTRY_POINT EntryPoint() const override;
  BRISEL_HOST_ATTACH AttachRoutine() const override { return nullptr; }
  bool Contains(const void* address) const override;
  SymbolInfo Symbol(const std::string& name) const override;

  bool ExecutesHardwareInstructions() const override { return true; }
  bool ContainsCode(const void* address, std::size_t size) const override;
  void PrepareMove() override;
  void* Translate(void* address) const override;
  void Move() override;

 private:
  // A fresh place for the image in the images' region, inaccessible until
  // filled; Release gives it back.
  std::uintptr_t Reserve(const char* what) const;
  void Release(std::uintptr_t base) const;
  // Copies headers and sections from the file (source 0) or from the
  // mapping at source into the writable region at base.
  void Fill(std::uintptr_t base, std::uintptr_t source) const;
  void Protect(std::uintptr_t base) const;
  std::uintptr_t Delta(std::uintptr_t base) const { return base - static_cast<std::uintptr_t>(file_->ImageBase()); }

  std::filesystem::path path_;
  std::optional<PeImage> file_;
  std::optional<std::uint32_t> patchRecord_;  // RVA of the record of patchable values
  std::uintptr_t base_ = 0;
  std::uintptr_t next_ = 0;          // the place reserved for the move
  std::uintptr_t previousBase_ = 0;  // the old copy, inaccessible, unmapped at Close
};

}  // namespace sim

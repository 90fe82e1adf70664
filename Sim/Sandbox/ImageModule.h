// The PE32+ image of a driver variant, loaded as firmware loads it: the file
// is read and checked (Sim/Sandbox/ImageFile.h) at every Open, its headers and
// sections are copied into a fresh copy, the base relocations are applied
// for the difference between where it landed and its image base, and each
// section gets its own protection (code read+execute, data read+write,
// read-only data read). The image runs in a process of its own
// (Sim/Sandbox/ImageProcess.h), where the machine calls its entry point.
//
// Where images live: places handed out by the images' arena
// (Sim/Sandbox/ImageArena.h), each load two of them, the place it loads at and the
// place it moves to, so that every load and every move gets an address no
// earlier image of the process had. Each copy is a file of its own (an
// anonymous shared file), which the image's process (Sim/Sandbox/ImageProcess.h)
// maps section by section with the section's protection; here the same
// places hold a view of each copy without execute permission, through which
// the simulator reads the image's code and data and writes the patches.
// The image never runs in this process.
//
// The patchable print levels live in one record in the image's writable
// data, found by its 16-byte signature "BRISEL_PATCH_PCD": the 32-bit level
// at offset 16 and the 64-bit no-table level at offset 24. Symbol() gives
// those fields under the host build's names
// (_gPcd_BinaryPatch_PcdDebugPrintErrorLevel, ..._PcdDebugPrintErrorLevelNoTable),
// so a scenario's patches apply to either build.
//
// The switch to virtual addresses moves the image: PrepareMove starts the
// translation of addresses in the image to the second place, Move fills the
// second copy from the first, applies the relocations again for the new
// difference and empties the first copy's file, so that in the image's
// process every page of the old copy is gone (an access there stops it
// with SIGBUS) and a pointer the driver failed to convert faults. A
// relocated location whose value the driver changed since the load (it
// converted the pointer itself, or stored another one) is left as the
// driver wrote it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Sim/Common/DriverPort.h"
#include "Sim/Sandbox/ImageFile.h"
#include "Sim/Sandbox/SandboxChannel.h"

namespace sim {

class ImageModule final {
 public:
  using SymbolInfo = DriverRunner::SymbolInfo;

  explicit ImageModule(std::filesystem::path path) : path_(std::move(path)) {}
  ~ImageModule() { Close(); }
  ImageModule(const ImageModule&) = delete;
  ImageModule& operator=(const ImageModule&) = delete;

  // <directory of the running executable>/image, where the build puts the
  // images next to brisel-sim and the test programs.
  static std::filesystem::path Directory();

  const std::filesystem::path& Path() const { return path_; }
  // Valid while open: the checked file, and where the image lives now.
  const PeImage& File() const { return *file_; }
  std::uintptr_t Base() const { return base_; }
  // Where the image lived before the switch to virtual addresses moved it
  // (0 until it moved).
  std::uintptr_t PreviousBase() const { return previousBase_; }

  std::string Describe() const { return path_.string(); }
  void Open();
  void Close();
  bool IsOpen() const { return base_ != 0; }
  EFI_IMAGE_ENTRY_POINT EntryPoint() const;
  BRISEL_HOST_ATTACH AttachRoutine() const { return nullptr; }
  bool Contains(const void* address) const;
  SymbolInfo Symbol(const std::string& name) const;

  bool ContainsCode(const void* address, std::size_t size) const;
  void PrepareMove();
  void* Translate(void* address) const;
  void Move();

  // While open: the two copies' files (at load, and where the image moves;
  // the second is empty until the move) and where the image's process maps
  // them, file indices 1 and 2 (Sim/Sandbox/SandboxChannel.h).
  std::vector<int> Files() const { return {files_[0], files_[1]}; }
  std::vector<sandbox::Region> Regions() const;
  // Writes one byte of the image's code (the trapped instructions' patches).
  void PatchCode(std::uint32_t rva, std::uint8_t byte);
  // Whether [address, address + size) lies in the headers or in one section
  // of the image where it is now, readable or (writable) writable.
  bool Holds(std::uintptr_t address, std::size_t size, bool writable) const;

 private:
  // A fresh place for the image in the images' arena, inaccessible until
  // filled.
  std::uintptr_t Reserve(const char* what) const;
  // Maps this process's view of a copy's file at base, writable.
  void MapView(int file, std::uintptr_t base) const;
  // Copies headers and sections from the file (source 0) or from the
  // mapping at source into the writable view at base.
  void Fill(std::uintptr_t base, std::uintptr_t source) const;
  // The view's protections: the sections' own, without execute.
  void Protect(std::uintptr_t base) const;
  std::uintptr_t Delta(std::uintptr_t base) const { return base - static_cast<std::uintptr_t>(file_->ImageBase()); }

  std::filesystem::path path_;
  std::optional<PeImage> file_;
  std::optional<std::uint32_t> patchRecord_;  // RVA of the record of patchable values
  std::uintptr_t base_ = 0;
  std::uintptr_t next_ = 0;          // the place the image moves to
  bool moving_ = false;              // between PrepareMove and Move
  std::uintptr_t previousBase_ = 0;  // the old copy, inaccessible, given back at Close
  int files_[2] = {-1, -1};          // the copy at load, the copy after the move
};

}  // namespace sim

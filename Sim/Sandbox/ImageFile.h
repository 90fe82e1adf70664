// A PE32+ image file as the simulator's loader sees it: checked, then
// described by its headers, its sections and its 64-bit base relocations.
// The checks and the format are the firmware core's (Firmware/PeImage.h,
// which lists them); a file that fails one is refused with a SimError
// whose message names the first thing wrong, e.g.
// "cannot load image X: machine 0x014C is not x86-64 (0x8664)".
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Firmware/PeImage.h"

namespace sim {

struct PeSection {
  std::string name;                  // up to 8 characters
  std::uint32_t virtualAddress = 0;  // RVA of the first byte
  std::uint32_t virtualSize = 0;     // bytes in the image (the raw size when the header gives 0)
  std::uint32_t rawOffset = 0;       // file offset of its data
  std::uint32_t rawSize = 0;         // bytes of the file copied into the image (the rest is zero)
  std::uint32_t fileSize = 0;        // bytes of raw data the file holds (file-aligned)
  std::uint32_t characteristics = 0;

  bool Executable() const { return (characteristics & fwcore::kPeSectionExecute) != 0; }
  bool Readable() const { return (characteristics & fwcore::kPeSectionRead) != 0; }
  bool Writable() const { return (characteristics & fwcore::kPeSectionWrite) != 0; }
  bool Holds(std::uint64_t rva, std::uint64_t size) const {
    return rva >= virtualAddress && rva + size <= std::uint64_t{virtualAddress} + virtualSize;
  }
  // "code, execute, read" and so on, as the image report prints them.
  std::string Attributes() const;
};

class PeImage {
 public:
  static constexpr std::uint32_t kPageSize = fwcore::kPePageSize;

  // Checks the bytes of a file; throws SimError naming what is wrong.
  static PeImage Parse(std::vector<std::uint8_t> file);
  // Reads and checks a file; "cannot load image PATH: REASON".
  static PeImage ReadFile(const std::filesystem::path& path);

  const std::vector<std::uint8_t>& Bytes() const { return file_; }
  std::uint16_t Machine() const { return machine_; }
  std::uint16_t FileCharacteristics() const { return fileCharacteristics_; }
  std::uint16_t Subsystem() const { return subsystem_; }
  std::uint64_t ImageBase() const { return imageBase_; }
  std::uint32_t SectionAlignment() const { return sectionAlignment_; }
  std::uint32_t FileAlignment() const { return fileAlignment_; }
  std::uint32_t SizeOfImage() const { return sizeOfImage_; }
  std::uint32_t SizeOfHeaders() const { return sizeOfHeaders_; }
  std::uint32_t EntryPointRva() const { return entryRva_; }
  const std::vector<PeSection>& Sections() const { return sections_; }
  // The targets of the DIR64 relocations, in directory order.
  const std::vector<std::uint32_t>& Dir64Targets() const { return dir64_; }
  std::size_t RelocationBlocks() const { return relocationBlocks_; }
  std::size_t AbsoluteEntries() const { return absoluteEntries_; }
  std::uint32_t RelocationDirectoryRva() const { return relocationRva_; }
  std::uint32_t RelocationDirectorySize() const { return relocationSize_; }

  // The section holding [rva, rva + size), if any.
  const PeSection* SectionAt(std::uint64_t rva, std::uint64_t size = 1) const;
  // The 8 bytes at rva as the file has them (before any relocation); bytes
  // past a section's raw data read 0.
  std::uint64_t FileQword(std::uint32_t rva) const;
  // RVA of the record of patchable values: the 16-byte signature
  // "BRISEL_PATCH_PCD" in a writable section's raw data with room for the
  // 32-bit and the 64-bit value after it; none if the image has no record.
  std::optional<std::uint32_t> PatchRecordRva() const;
  // The core's description of the file, for mapping and relocating it.
  const fwcore::PeLayout& Layout() const { return *layout_; }

 private:
  std::vector<std::uint8_t> file_;
  std::shared_ptr<fwcore::PeLayout> layout_;
  std::uint16_t machine_ = 0;
  std::uint16_t fileCharacteristics_ = 0;
  std::uint16_t subsystem_ = 0;
  std::uint64_t imageBase_ = 0;
  std::uint32_t sectionAlignment_ = 0;
  std::uint32_t fileAlignment_ = 0;
  std::uint32_t sizeOfImage_ = 0;
  std::uint32_t sizeOfHeaders_ = 0;
  std::uint32_t entryRva_ = 0;
  std::vector<PeSection> sections_;
  std::vector<std::uint32_t> dir64_;
  std::size_t relocationBlocks_ = 0;
  std::size_t absoluteEntries_ = 0;
  std::uint32_t relocationRva_ = 0;
  std::uint32_t relocationSize_ = 0;
};

}  // namespace sim

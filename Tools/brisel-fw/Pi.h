// The PI firmware storage formats that brisel-fw reads and writes: firmware
// volumes, the files in them and the sections in the files (little endian
// throughout), and the GUIDs that name their kinds.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace brisel_fw {

using Bytes = std::vector<std::uint8_t>;

// What brisel-fw refuses with: one line, said as it is to the user.
class FwError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A GUID as stored: Data1 (u32), Data2 and Data3 (u16) little endian, then
// Data4's eight bytes as they are.
struct Guid {
  std::array<std::uint8_t, 16> bytes{};

  static Guid At(const std::uint8_t* p);
  // "8C8CE578-8A3D-4F1C-9935-896185C32DD3" (either case); nullopt when text
  // is not one.
  static std::optional<Guid> Parse(std::string_view text);
  std::string ToString() const;  // upper case, as above
  void WriteTo(std::uint8_t* p) const;
  bool operator==(const Guid&) const = default;
};

std::uint16_t Le16(const std::uint8_t* p);
std::uint32_t Le24(const std::uint8_t* p);
std::uint32_t Le32(const std::uint8_t* p);
std::uint64_t Le64(const std::uint8_t* p);
void Put16(std::uint8_t* p, std::uint16_t v);
void Put24(std::uint8_t* p, std::uint32_t v);
void Put32(std::uint8_t* p, std::uint32_t v);
void Put64(std::uint8_t* p, std::uint64_t v);
std::string Hex(std::uint64_t v);  // "0x1f"

constexpr std::size_t AlignUp(std::size_t v, std::size_t a) { return (v + a - 1) / a * a; }

// Firmware volume header (EFI_FIRMWARE_VOLUME_HEADER).
namespace fvh {
inline constexpr std::size_t kFileSystemGuid = 16;
inline constexpr std::size_t kLength = 32;
inline constexpr std::size_t kSignature = 40;
inline constexpr std::size_t kAttributes = 44;
inline constexpr std::size_t kHeaderLength = 48;
inline constexpr std::size_t kChecksum = 50;
inline constexpr std::size_t kExtHeaderOffset = 52;
inline constexpr std::size_t kRevision = 55;
inline constexpr std::size_t kBlockMap = 56;
inline constexpr std::uint32_t kSignatureValue = 0x4856465F;  // "_FVH"
inline constexpr std::uint8_t kRevisionValue = 2;
inline constexpr std::uint32_t kErasePolarity = 0x800;  // EFI_FVB2_ERASE_POLARITY
// The extended header (EFI_FIRMWARE_VOLUME_EXT_HEADER): FvName, then its size.
inline constexpr std::size_t kExtFvName = 0;
inline constexpr std::size_t kExtSize = 16;
inline constexpr std::size_t kExtMinSize = 20;
}  // namespace fvh

// File system GUIDs of volumes made of PI firmware files.
inline const Guid kFfs2Guid = *Guid::Parse("8C8CE578-8A3D-4F1C-9935-896185C32DD3");
inline const Guid kFfs3Guid = *Guid::Parse("5473C07A-3DCB-4DCA-BD6F-1E9689E7349A");
// The volume top file, whose end is the end of its volume.
inline const Guid kVolumeTopFileGuid = *Guid::Parse("1BA0062E-C779-4582-8566-336AE8F78F09");

// Firmware file header (EFI_FFS_FILE_HEADER and EFI_FFS_FILE_HEADER2).
namespace ffs {
inline constexpr std::size_t kName = 0;
inline constexpr std::size_t kHeaderChecksum = 16;
inline constexpr std::size_t kFileChecksum = 17;
inline constexpr std::size_t kType = 18;
inline constexpr std::size_t kAttributes = 19;
inline constexpr std::size_t kSize = 20;
inline constexpr std::size_t kState = 23;
inline constexpr std::size_t kExtendedSize = 24;
inline constexpr std::size_t kHeaderSize = 24;
inline constexpr std::size_t kLargeHeaderSize = 32;
inline constexpr std::size_t kMaxSmallSize = 0xFFFFFF;
inline constexpr std::size_t kFileAlignment = 8;  // every file starts 8-byte aligned

// Attributes.
inline constexpr std::uint8_t kAttribLargeFile = 0x01;
inline constexpr std::uint8_t kAttribDataAlignment2 = 0x02;  // FFS3: alignments of 128 KiB to 16 MiB
inline constexpr std::uint8_t kAttribFixed = 0x04;
inline constexpr std::uint8_t kAttribDataAlignmentMask = 0x38;
inline constexpr std::uint8_t kAttribChecksum = 0x40;
inline constexpr std::uint8_t kFixedFileChecksum = 0xAA;  // IntegrityCheck.File without kAttribChecksum

// States (the most significant bit set tells the state); stored inverted
// on a volume whose erase polarity is 1.
inline constexpr std::uint8_t kStateHeaderConstruction = 0x01;
inline constexpr std::uint8_t kStateHeaderValid = 0x02;
inline constexpr std::uint8_t kStateDataValid = 0x04;
inline constexpr std::uint8_t kStateMarkedForUpdate = 0x08;
inline constexpr std::uint8_t kStateDeleted = 0x10;
inline constexpr std::uint8_t kStateFinished = kStateHeaderConstruction | kStateHeaderValid | kStateDataValid;

// Types.
inline constexpr std::uint8_t kTypeFreeform = 0x02;
inline constexpr std::uint8_t kTypeDriver = 0x07;
inline constexpr std::uint8_t kTypeMmCoreStandalone = 0x0F;
inline constexpr std::uint8_t kTypePad = 0xF0;

// The data alignment that the attributes ask for, in bytes.
std::size_t DataAlignment(std::uint8_t attributes);
// The stored state byte of a finished file on a volume of that polarity.
constexpr std::uint8_t FinishedState(bool erasePolarity) {
  return erasePolarity ? static_cast<std::uint8_t>(~kStateFinished) : kStateFinished;
}
// Files of these types hold sections; the others hold raw data.
constexpr bool HasSections(std::uint8_t type) { return type >= kTypeFreeform && type <= kTypeMmCoreStandalone; }
// The checksum byte that makes bytes sum to 0 mod 256.
std::uint8_t Checksum8(const std::uint8_t* p, std::size_t n);
// Fills in IntegrityCheck.Header of a header whose other fields are set
// (IntegrityCheck.File and State are not counted).
void SealHeader(std::uint8_t* header, std::size_t headerSize);
// IntegrityCheck.File for the data after the header.
void SealData(std::uint8_t* file, std::size_t headerSize, std::size_t size);
std::string TypeName(std::uint8_t type);
}  // namespace ffs

// Section header (EFI_COMMON_SECTION_HEADER and ..._HEADER2).
namespace sec {
inline constexpr std::size_t kSize = 0;
inline constexpr std::size_t kType = 3;
inline constexpr std::size_t kExtendedSize = 4;
inline constexpr std::size_t kHeaderSize = 4;
inline constexpr std::size_t kLargeHeaderSize = 8;
inline constexpr std::uint32_t kSizeInExtension = 0xFFFFFF;
inline constexpr std::size_t kAlignment = 4;  // every section starts 4-byte aligned in its file

inline constexpr std::uint8_t kTypeCompression = 0x01;
inline constexpr std::uint8_t kTypeGuidDefined = 0x02;
inline constexpr std::uint8_t kTypePe32 = 0x10;
inline constexpr std::uint8_t kTypePic = 0x11;
inline constexpr std::uint8_t kTypeTe = 0x12;
inline constexpr std::uint8_t kTypeDxeDepex = 0x13;
inline constexpr std::uint8_t kTypeVersion = 0x14;
inline constexpr std::uint8_t kTypeUserInterface = 0x15;
inline constexpr std::uint8_t kTypeFirmwareVolumeImage = 0x17;

// EFI_GUID_DEFINED_SECTION after the common header: SectionDefinitionGuid,
// DataOffset (from the section's start), Attributes.
inline constexpr std::size_t kGuidDefinition = 0;
inline constexpr std::size_t kGuidDataOffset = 16;
inline constexpr std::size_t kGuidAttributes = 18;
inline constexpr std::size_t kGuidHeaderSize = 20;
inline constexpr std::uint16_t kGuidProcessingRequired = 0x01;
// EFI_COMPRESSION_SECTION after the common header: UncompressedLength,
// CompressionType (0: not compressed).
inline constexpr std::size_t kCompressionLength = 0;
inline constexpr std::size_t kCompressionType = 4;
inline constexpr std::size_t kCompressionHeaderSize = 5;
inline constexpr std::uint8_t kNotCompressed = 0;

std::string TypeName(std::uint8_t type);
// A common header for a section of size bytes in all (header included):
// the small form when it fits, else the extended one.
Bytes Header(std::uint8_t type, std::size_t payloadAndExtra);
}  // namespace sec

// GUID-defined sections whose data is the LZMA stream of the sections they
// hold ("LZMA alone": 5 property bytes, the uncompressed size as u64, the
// compressed data).
inline const Guid kLzmaSectionGuid = *Guid::Parse("EE4E5898-3914-4259-9D6E-DC7BD79403CF");

// Dependency expression opcodes.
namespace depex {
inline constexpr std::uint8_t kPush = 0x02;
inline constexpr std::uint8_t kEnd = 0x08;
}  // namespace depex

}  // namespace brisel_fw

// A flash image read as the PI specification lays it out: the firmware
// volumes in it, the files in each volume, the sections in each file, and
// the volumes nested in sections (also inside LZMA-compressed GUID-defined
// sections); and one file replaced, with every enclosing volume, section
// and file laid out again around it.
//
// Reading checks what the firmware relies on (volume header checksum and
// length, file header and data checksums, file and section sizes, free
// space holding only erase-polarity bytes) and refuses anything else with
// a FwError whose message says where.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Tools/brisel-fw/Pi.h"

namespace brisel_fw {

struct Volume;

struct Section {
  std::size_t offset = 0;      // in the enclosing data (a file's data or decoded section data)
  std::size_t size = 0;        // header included
  std::size_t headerSize = 0;  // the common header's, 4 or 8
  std::uint8_t type = 0;
  // GUID_DEFINED.
  Guid definition;
  std::size_t dataOffset = 0;  // from the section's start: GUID_DEFINED and COMPRESSION
  // The sections it holds (GUID-defined: LZMA-compressed, or without
  // processing; COMPRESSION: not compressed), and the data they lie in.
  bool encapsulates = false;
  Bytes inner;  // the LZMA section's decoded data
  std::vector<Section> children;
  // FIRMWARE_VOLUME_IMAGE: the volume (one).
  std::vector<Volume> volumes;
  std::string userInterface;  // USER_INTERFACE, in ASCII ('?' for others)
};

struct File {
  std::size_t offset = 0;  // in its volume
  std::size_t size = 0;    // header included
  std::size_t headerSize = 0;
  Guid name;
  std::uint8_t type = 0;
  std::uint8_t attributes = 0;
  std::uint8_t state = 0;  // as stored
  bool deleted = false;
  std::vector<Section> sections;
  std::string userInterface;  // its USER_INTERFACE section's text, if it has one
};

struct Volume {
  std::size_t offset = 0;  // in the enclosing data (the image, or a section's data)
  std::size_t length = 0;  // FvLength
  std::size_t headerLength = 0;
  std::size_t filesStart = 0;
  std::optional<Guid> fvName;  // from the extended header
  Guid fileSystem;
  bool ffs = false;  // FFS2 or FFS3: its files are read
  bool ffs3 = false;
  bool erasePolarity = false;
  std::size_t freeStart = 0;  // where the free space starts
  std::vector<File> files;
};

struct FlashImage {
  Bytes bytes;
  std::vector<Volume> volumes;
};

// The image read (FwError when it is not understood).
FlashImage ReadFlashImage(Bytes bytes);

// Every volume, file and nested volume, one line each, indented by depth.
std::string ListFlashImage(const FlashImage& image);

// The image with the one file named by which (a GUID, or the text of a
// user-interface section) replaced by the firmware file ffsFile. FwError
// when no file or more than one has that name, the replacement is not one
// firmware file, or the result does not fit.
Bytes ReplaceFile(const FlashImage& image, const std::string& which, const Bytes& ffsFile);

// The firmware file in bytes (one whole file, as brisel-fw ffs writes it),
// checked: header and data checksums, size, sections.
File ReadFirmwareFile(const Bytes& bytes);

// How much decoded data a read may hold in all (LZMA sections).
inline constexpr std::size_t kDecodedLimit = std::size_t{256} << 20;

}  // namespace brisel_fw

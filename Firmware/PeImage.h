// A PE32+ image file as a loader sees it: checked, then described by its
// headers, its sections and its base relocations, and mapped and relocated
// at a new address. Both image loaders use it: the simulator's
// (Sim/PeImage, Sim/ImageModule) and the QEMU firmware's (Qemu/Main).
//
// What is checked, in order: the MZ and PE signatures; the file header
// (machine 0x8664, an executable image whose relocations are not stripped);
// the PE32+ optional header (magic 0x20B, subsystem 12, section alignment a
// power of two of at least 4 KiB, so that every section has its own page
// protection, size of image and of headers); the section table and every
// section (raw data inside the file, virtual range inside the image, in
// ascending order without overlap, never both writable and executable); no
// import table; the base relocation directory inside the section data of
// the file, every block inside the directory, only the relocation types an
// x64 image uses (ABSOLUTE padding and DIR64), each DIR64 target inside a
// section; the entry point inside an executable section. A file that fails
// a check is refused with a reason naming the first thing wrong.
//
// The headers are read field by field from the bytes (little endian), never
// by casting the file to a structure.
#pragma once

#include <Base.h>

#include "Firmware/PeFormat.h"
#include "Firmware/Text.h"

namespace fwcore {

// The loaders map at most this much; a header asking for more is refused.
constexpr UINT32 kPeMaxSizeOfImage = 64u << 20;

struct PeSection {
  char Name[9];           // up to 8 characters, NUL-terminated
  UINT32 VirtualAddress;  // RVA of the first byte
  UINT32 VirtualSize;     // bytes in the image (the raw size when the header gives 0)
  UINT32 RawOffset;       // file offset of its data
  UINT32 RawSize;         // bytes of the file copied into the image (the rest is zero)
  UINT32 FileSize;        // bytes of raw data the file holds (file-aligned)
  UINT32 Characteristics;

  BOOLEAN Executable() const { return (Characteristics & kPeSectionExecute) != 0; }
  BOOLEAN Readable() const { return (Characteristics & kPeSectionRead) != 0; }
  BOOLEAN Writable() const { return (Characteristics & kPeSectionWrite) != 0; }
  BOOLEAN Holds(UINT64 Rva, UINT64 Size) const {
    return Rva >= VirtualAddress && Rva + Size <= UINT64(VirtualAddress) + VirtualSize;
  }
};

struct PeLayout {
  UINT16 Machine;
  UINT16 FileCharacteristics;
  UINT16 Subsystem;
  UINT64 ImageBase;
  UINT32 SectionAlignment;
  UINT32 FileAlignment;
  UINT32 SizeOfImage;
  UINT32 SizeOfHeaders;
  UINT32 EntryPointRva;
  UINT64 OptionalHeaderOffset;  // in the file
  UINTN SectionCount;
  PeSection Sections[kPeMaxSections];
  UINT32 RelocationRva;  // the base relocation directory
  UINT32 RelocationSize;
  UINTN RelocationBlocks;
  UINTN AbsoluteEntries;
  UINTN Dir64Entries;

  // The section holding [Rva, Rva + Size), if any.
  const PeSection* SectionAt(UINT64 Rva, UINT64 Size = 1) const;
};

// Checks File and describes it in Out; FALSE with the reason in Problem
// when the file is refused.
BOOLEAN PeCheck(const UINT8* File, UINTN FileSize, PeLayout& Out, Text& Problem);

// The RVA of every DIR64 relocation of a checked file, in directory order.
void PeForEachDir64(const UINT8* File, const PeLayout& Layout, void (*Visit)(void* Context, UINT32 Rva), void* Context);

// The 8 bytes at Rva as the file has them (before any relocation); bytes
// past a section's raw data read 0.
UINT64 PeFileQword(const UINT8* File, const PeLayout& Layout, UINT32 Rva);

// Maps a checked file at Image (SizeOfImage bytes): the headers and each
// section's data, every other byte 0.
void PeMap(const UINT8* File, const PeLayout& Layout, UINT8* Image);

// Applies the base relocations for an image mapped at Image that runs at
// Base: each DIR64 location holds the file's value moved by the difference
// between Base and the image base. Returns the number of locations.
UINTN PeRelocate(const UINT8* File, const PeLayout& Layout, UINT8* Image, UINT64 Base);

}  // namespace fwcore

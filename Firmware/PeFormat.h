// The PE/COFF format as the firmware core reads it: offsets and values of
// the Microsoft PE32+ headers, the section flags and the base relocation
// types an x86-64 EFI image uses. The only place they are written down.
#pragma once

#include <Base.h>

namespace fwcore {

// DOS header: "MZ" at 0, the file offset of the PE signature at 0x3C.
constexpr UINTN kPeDosHeaderSize = 0x40;
constexpr UINTN kPeDosPeOffset = 0x3C;
// "PE\0\0", then the 20-byte file header.
constexpr UINTN kPeSignatureSize = 4;
constexpr UINTN kPeFileHeaderSize = 20;
constexpr UINTN kPeFileMachine = 0;
constexpr UINTN kPeFileNumberOfSections = 2;
constexpr UINTN kPeFileSizeOfOptionalHeader = 16;
constexpr UINTN kPeFileCharacteristics = 18;
constexpr UINT16 kPeRelocsStripped = 0x0001;
constexpr UINT16 kPeExecutableImage = 0x0002;
constexpr UINT16 kPeMachineX64 = 0x8664;
// The PE32+ optional header: 112 bytes of fields, then the data directories
// of 8 bytes each (RVA, size).
constexpr UINT16 kPeMagicPe32Plus = 0x20B;
constexpr UINTN kPeOptMagic = 0;
constexpr UINTN kPeOptAddressOfEntryPoint = 16;
constexpr UINTN kPeOptImageBase = 24;
constexpr UINTN kPeOptSectionAlignment = 32;
constexpr UINTN kPeOptFileAlignment = 36;
constexpr UINTN kPeOptSizeOfImage = 56;
constexpr UINTN kPeOptSizeOfHeaders = 60;
constexpr UINTN kPeOptSubsystem = 68;
constexpr UINTN kPeOptNumberOfRvaAndSizes = 108;
constexpr UINTN kPeOptDirectories = 112;
constexpr UINTN kPeDirectorySize = 8;
constexpr UINTN kPeMaxDirectories = 16;
constexpr UINTN kPeDirectoryImport = 1;
constexpr UINTN kPeDirectoryBaseRelocation = 5;
constexpr UINT16 kPeSubsystemEfiRuntimeDriver = 12;
// A section header: 40 bytes.
constexpr UINTN kPeSectionHeaderSize = 40;
constexpr UINTN kPeSecVirtualSize = 8;
constexpr UINTN kPeSecVirtualAddress = 12;
constexpr UINTN kPeSecSizeOfRawData = 16;
constexpr UINTN kPeSecPointerToRawData = 20;
constexpr UINTN kPeSecCharacteristics = 36;
constexpr UINTN kPeMaxSections = 96;
constexpr UINT32 kPeSectionCode = 0x00000020;
constexpr UINT32 kPeSectionInitializedData = 0x00000040;
constexpr UINT32 kPeSectionUninitializedData = 0x00000080;
constexpr UINT32 kPeSectionDiscardable = 0x02000000;
constexpr UINT32 kPeSectionExecute = 0x20000000;
constexpr UINT32 kPeSectionRead = 0x40000000;
constexpr UINT32 kPeSectionWrite = 0x80000000;
// Base relocation blocks: page RVA and block size, then 16-bit entries of
// type (bits 15:12) and offset in the page (bits 11:0).
constexpr UINTN kPeRelocationBlockHeaderSize = 8;
constexpr unsigned kPeRelocationAbsolute = 0;
constexpr unsigned kPeRelocationDir64 = 10;

// The page size the loaders map sections at.
constexpr UINT32 kPePageSize = 4096;

}  // namespace fwcore

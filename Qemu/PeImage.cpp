#include "Qemu/PeImage.h"

#include "Qemu/Memory.h"

namespace fw {

namespace {

// Offsets and values of the PE/COFF format, as Microsoft documents it.
constexpr UINT16  kDosMagic             = 0x5A4D;       // "MZ"
constexpr UINTN   kDosNewHeaderOffset   = 0x3C;         // e_lfanew, 32-bit
constexpr UINT32  kPeSignature          = 0x00004550;   // "PE\0\0"
constexpr UINT16  kMachineAmd64         = 0x8664;
constexpr UINT16  kPe32PlusMagic        = 0x20B;
constexpr UINT16  kSubsystemEfiRuntimeDriver = 12;
constexpr UINTN   kDirectoryImport      = 1;
constexpr UINTN   kDirectoryBaseReloc   = 5;
constexpr UINT16  kRelocAbsolute        = 0;
constexpr UINT16  kRelocDir64           = 10;
constexpr UINTN   kPageSize             = 4096;

// COFF file header, after the signature.
struct CoffHeader {
  UINT16  Machine;
  UINT16  NumberOfSections;
  UINT32  TimeDateStamp;
  UINT32  PointerToSymbolTable;
  UINT32  NumberOfSymbols;
  UINT16  SizeOfOptionalHeader;
  UINT16  Characteristics;
};
static_assert (sizeof (CoffHeader) == 20, "COFF header");

struct DataDirectory {
  UINT32  VirtualAddress;
  UINT32  Size;
};

// PE32+ optional header, up to and with the data directories.
struct OptionalHeader64 {
  UINT16         Magic;
  UINT8          MajorLinkerVersion;
  UINT8          MinorLinkerVersion;
  UINT32         SizeOfCode;
  UINT32         SizeOfInitializedData;
  UINT32         SizeOfUninitializedData;
  UINT32         AddressOfEntryPoint;
  UINT32         BaseOfCode;
  UINT64         ImageBase;
  UINT32         SectionAlignment;
  UINT32         FileAlignment;
  UINT16         MajorOperatingSystemVersion;
  UINT16         MinorOperatingSystemVersion;
  UINT16         MajorImageVersion;
  UINT16         MinorImageVersion;
  UINT16         MajorSubsystemVersion;
  UINT16         MinorSubsystemVersion;
  UINT32         Win32VersionValue;
  UINT32         SizeOfImage;
  UINT32         SizeOfHeaders;
  UINT32         CheckSum;
  UINT16         Subsystem;
  UINT16         DllCharacteristics;
  UINT64         SizeOfStackReserve;
  UINT64         SizeOfStackCommit;
  UINT64         SizeOfHeapReserve;
  UINT64         SizeOfHeapCommit;
  UINT32         LoaderFlags;
  UINT32         NumberOfRvaAndSizes;
  DataDirectory  Directory[16];
};
static_assert (OFFSET_OF (OptionalHeader64, ImageBase) == 24, "ImageBase");
static_assert (OFFSET_OF (OptionalHeader64, Subsystem) == 68, "Subsystem");
static_assert (OFFSET_OF (OptionalHeader64, Directory) == 112, "data directories");

struct SectionHeader {
  char    Name[8];
  UINT32  VirtualSize;
  UINT32  VirtualAddress;
  UINT32  SizeOfRawData;
  UINT32  PointerToRawData;
  UINT32  PointerToRelocations;
  UINT32  PointerToLinenumbers;
  UINT16  NumberOfRelocations;
  UINT16  NumberOfLinenumbers;
  UINT32  Characteristics;
};
static_assert (sizeof (SectionHeader) == 40, "section header");

template <typename T>
T Read (const UINT8 *P) {
  T  Value;
  CopyBytes (&Value, P, sizeof (T));
  return Value;
}

// [Offset, Offset + Size) lies within [0, Limit).
bool Within (UINT64 Offset, UINT64 Size, UINT64 Limit) {
  return Offset <= Limit && Size <= Limit - Offset;
}

}  // namespace

const char *LoadPeImage (const UINT8 *File, UINTN FileSize, UINT8 *Buffer, UINTN BufferSize, LoadedImage &Out) {
  if ((reinterpret_cast<UINTN> (Buffer) & (kPageSize - 1)) != 0) {
    return "load buffer not 4 KiB aligned";
  }
  if (FileSize < 0x40 || Read<UINT16> (File) != kDosMagic) {
    return "no MZ signature";
  }
  const UINT32  PeOffset = Read<UINT32> (File + kDosNewHeaderOffset);
  if (!Within (PeOffset, 4 + sizeof (CoffHeader), FileSize) || Read<UINT32> (File + PeOffset) != kPeSignature) {
    return "no PE signature";
  }
  const CoffHeader  Coff = Read<CoffHeader> (File + PeOffset + 4);
  if (Coff.Machine != kMachineAmd64) {
    return "machine is not x86-64 (0x8664)";
  }
  const UINTN  OptionalOffset = PeOffset + 4 + sizeof (CoffHeader);
  if (Coff.SizeOfOptionalHeader < OFFSET_OF (OptionalHeader64, Directory) ||
      !Within (OptionalOffset, Coff.SizeOfOptionalHeader, FileSize)) {
    return "optional header truncated";
  }
  OptionalHeader64  Opt {};
  CopyBytes (&Opt, File + OptionalOffset,
             Coff.SizeOfOptionalHeader < sizeof (Opt) ? Coff.SizeOfOptionalHeader : sizeof (Opt));
  if (Opt.Magic != kPe32PlusMagic) {
    return "optional header magic is not PE32+ (0x20B)";
  }
  if (Opt.Subsystem != kSubsystemEfiRuntimeDriver) {
    return "subsystem is not EFI runtime driver (12)";
  }
  const UINTN  Directories = Opt.NumberOfRvaAndSizes;
  if (OFFSET_OF (OptionalHeader64, Directory) + Directories * sizeof (DataDirectory) > Coff.SizeOfOptionalHeader) {
    return "data directories truncated";
  }
  if (Directories > kDirectoryImport && Opt.Directory[kDirectoryImport].Size != 0) {
    return "image has imports";
  }
  if (Opt.SectionAlignment < kPageSize || (Opt.SectionAlignment & (Opt.SectionAlignment - 1)) != 0) {
    return "section alignment is not a power of two of at least 4 KiB";
  }
  if (Opt.SizeOfImage > BufferSize) {
    return "image larger than the load buffer";
  }
  if (Opt.SizeOfHeaders > Opt.SizeOfImage || Opt.SizeOfHeaders > FileSize) {
    return "headers larger than the image or the file";
  }
  const UINTN  SectionsOffset = OptionalOffset + Coff.SizeOfOptionalHeader;
  if (!Within (SectionsOffset, UINT64 (Coff.NumberOfSections) * sizeof (SectionHeader), Opt.SizeOfHeaders)) {
    return "section table outside the headers";
  }

  // Headers, then sections; whatever no file data covers reads 0.
  SetBytes (Buffer, 0, Opt.SizeOfImage);
  CopyBytes (Buffer, File, Opt.SizeOfHeaders);
  for (UINTN I = 0; I < Coff.NumberOfSections; ++I) {
    const SectionHeader  S    = Read<SectionHeader> (File + SectionsOffset + I * sizeof (SectionHeader));
    const UINT32         Size = S.VirtualSize != 0 ? S.VirtualSize : S.SizeOfRawData;
    if (!Within (S.VirtualAddress, Size, Opt.SizeOfImage) || S.VirtualAddress < Opt.SizeOfHeaders) {
      return "section outside the image";
    }
    const UINT32  FromFile = S.SizeOfRawData < Size ? S.SizeOfRawData : Size;
    if (!Within (S.PointerToRawData, FromFile, FileSize)) {
      return "section data outside the file";
    }
    CopyBytes (Buffer + S.VirtualAddress, File + S.PointerToRawData, FromFile);
  }

  // Base relocations: blocks of (page RVA, block size) and 16-bit entries
  // (type in bits 15:12, offset in the page in bits 11:0).
  const UINT64  Delta = reinterpret_cast<UINT64> (Buffer) - Opt.ImageBase;
  UINTN         Fixups = 0;
  if (Directories > kDirectoryBaseReloc && Opt.Directory[kDirectoryBaseReloc].Size != 0) {
    const DataDirectory  Dir = Opt.Directory[kDirectoryBaseReloc];
    if (!Within (Dir.VirtualAddress, Dir.Size, Opt.SizeOfImage)) {
      return "relocation directory outside the image";
    }
    UINTN  At = Dir.VirtualAddress;
    const UINTN  End = At + Dir.Size;
    while (At < End) {
      if (End - At < 8) {
        return "relocation block header truncated";
      }
      const UINT32  PageRva   = Read<UINT32> (Buffer + At);
      const UINT32  BlockSize = Read<UINT32> (Buffer + At + 4);
      if (BlockSize < 8 || BlockSize > End - At || (BlockSize & 1) != 0) {
        return "relocation block size invalid";
      }
      for (UINTN E = At + 8; E < At + BlockSize; E += 2) {
        const UINT16  Entry  = Read<UINT16> (Buffer + E);
        const UINT16  Type   = Entry >> 12;
        const UINT64  Target = UINT64 (PageRva) + (Entry & 0xFFF);
        if (Type == kRelocAbsolute) {
          continue;
        }
        if (Type != kRelocDir64) {
          return "relocation type other than DIR64";
        }
        if (!Within (Target, 8, Opt.SizeOfImage)) {
          return "relocation target outside the image";
        }
        const UINT64  Value = Read<UINT64> (Buffer + Target) + Delta;
        CopyBytes (Buffer + Target, &Value, sizeof (Value));
        ++Fixups;
      }
      At += BlockSize;
    }
  } else if (Delta != 0) {
    return "image has no base relocations and cannot run at another address";
  }

  if (Opt.AddressOfEntryPoint < Opt.SizeOfHeaders || Opt.AddressOfEntryPoint >= Opt.SizeOfImage) {
    return "entry point outside the image";
  }

  // The loaded headers name the address the image now runs at.
  const UINT64  NewBase = reinterpret_cast<UINT64> (Buffer);
  CopyBytes (Buffer + OptionalOffset + OFFSET_OF (OptionalHeader64, ImageBase), &NewBase, sizeof (NewBase));

  Out.Base          = Buffer;
  Out.Size          = Opt.SizeOfImage;
  Out.PreferredBase = Opt.ImageBase;
  Out.Relocations   = Fixups;
  Out.Subsystem     = Opt.Subsystem;
  Out.EntryPoint    = reinterpret_cast<EFI_IMAGE_ENTRY_POINT> (Buffer + Opt.AddressOfEntryPoint);
  return nullptr;
}

}  // namespace fw

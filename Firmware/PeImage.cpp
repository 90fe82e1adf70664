/*
 * Checks a PE32+ file held in memory, describes it in a PeLayout, and then maps and relocates it
 * from that description. PeCheck comes first: each of its checks makes the reads after it valid,
 * and it stops at the first failure with a reason. The functions after it rely on the layout's
 * offsets, so they need a layout that PeCheck accepted and the same file bytes. One walker serves
 * the relocation directory twice, first to check and count, later to visit the DIR64 targets.
 * PeMap has to run before PeRelocate, because mapping overwrites the image with unrelocated data.
 */
#include "Firmware/PeImage.h"

#include "Firmware/Bytes.h"

namespace fwcore {

namespace {

// Little-endian access to the file bytes. The read methods do not check bounds; a caller first
// proves the range with Has or has it from an earlier check.
class Reader {
 public:
  Reader(const UINT8* Bytes, UINTN Size) : mBytes(Bytes), mSize(Size) {}
  // Subtracts instead of adding, so no sum can wrap. With 100 bytes, offset 96 and size 8, the
  // test is 8 <= 4 and fails; an offset past the end fails before the subtraction.
  BOOLEAN Has(UINT64 Offset, UINT64 Size) const { return Offset <= mSize && Size <= mSize - Offset; }
  UINT16 U16(UINT64 At) const { return static_cast<UINT16>(U(At, 2)); }
  UINT32 U32(UINT64 At) const { return static_cast<UINT32>(U(At, 4)); }
  UINT64 U64(UINT64 At) const { return U(At, 8); }
  UINTN Size() const { return mSize; }
  UINT8 operator[](UINT64 At) const { return mBytes[At]; }

 private:
  // Builds the value byte by byte, so At needs no alignment: the bytes 64 86 give 0x64 | 0x86 << 8
  // = 0x8664.
  UINT64 U(UINT64 At, unsigned Size) const {
    UINT64 V = 0;
    for (unsigned I = 0; I < Size; ++I) {
      V |= UINT64(mBytes[At + I]) << (8 * I);
    }
    return V;
  }

  const UINT8* mBytes;
  UINTN mSize;
};

// V & (V - 1) clears the lowest set bit: 4096 & 4095 is 0, but 6144 & 6143 leaves 4096. Zero would
// pass that test, so it is excluded first.
BOOLEAN PowerOfTwo(UINT32 V) { return V != 0 && (V & (V - 1)) == 0; }

// A name that fills all 8 bytes has no terminator in the file, so Name must have room for 9
// characters.
void ReadName(const UINT8* Raw, char* Name) {
  unsigned Length = 0;
  for (; Length < 8 && Raw[Length] != 0; ++Length) {
    const char C = static_cast<char>(Raw[Length]);
    // Bytes outside printable ASCII become '?', which keeps the reason texts readable whatever the
    // header holds.
    Name[Length] = (C >= 0x20 && C < 0x7F) ? C : '?';
  }
  Name[Length] = '\0';
}

// "section 2 (.rdata)", for the reasons.
Text& Which(Text& T, UINTN Index, const PeSection& S) {
  return T.Add("section ").Dec(Index + 1).Add(" (").Add(S.Name).Char(')');
}

// Walks the relocation blocks of the directory at [Start, End) of the
// file; calls Entry (Type, Target) for each entry. FALSE with the
// reason when a block or an entry is refused.
template <typename EntryFn>
BOOLEAN WalkRelocations(const Reader& R, UINT64 Start, UINT64 End, UINT32 DirectorySize, EntryFn&& Entry,
                        PeLayout* Counts, Text& Problem) {
  // The caller must have shown that [Start, End) lies in the file; the walk itself only compares
  // with End. An empty span succeeds at once.
  for (UINT64 Block = Start; Block < End;) {
    const UINT64 Offset = Block - Start;
    if (End - Block < kPeRelocationBlockHeaderSize) {
      Problem.Add("relocation block at offset ").Hex(Offset).Add(" runs past the relocation directory");
      return FALSE;
    }
    const UINT32 Page = R.U32(Block);
    const UINT32 BlockSize = R.U32(Block + 4);
    // The minimum also guarantees progress: a block size of 0 would leave Block where it is and
    // the loop would never end.
    if (BlockSize < kPeRelocationBlockHeaderSize || BlockSize % 2 != 0) {
      Problem.Add("relocation block at offset ")
          .Hex(Offset)
          .Add(" has a size of ")
          .Dec(BlockSize)
          .Add(" bytes (at least 8, and even)");
      return FALSE;
    }
    // Compared with what is left of the directory, so every entry read below lies before End.
    if (BlockSize > End - Block) {
      Problem.Add("relocation block at offset ")
          .Hex(Offset)
          .Add(" (")
          .Dec(BlockSize)
          .Add(" bytes) runs past the relocation directory (")
          .Dec(DirectorySize)
          .Add(" bytes)");
      return FALSE;
    }
    // A block of 12 bytes has an 8-byte header and two entries, at offsets 8 and 10.
    for (UINT64 E = Block + kPeRelocationBlockHeaderSize; E < Block + BlockSize; E += 2) {
      const UINT16 Raw = R.U16(E);
      // The top 4 bits are the type and the low 12 the offset in the page: 0xA123 on page 0x2000
      // is type 10 at RVA 0x2123. The 64-bit sum cannot wrap for a page near 4 GiB. Entry writes
      // its own reason before it returns FALSE.
      if (!Entry(Raw >> 12, UINT64(Page) + (Raw & 0xFFFu))) {
        return FALSE;
      }
    }
    if (Counts != nullptr) {
      ++Counts->RelocationBlocks;
    }
    Block += BlockSize;
  }
  return TRUE;
}

// The file offsets of the relocation directory of a checked file.
void RelocationSpan(const PeLayout& L, UINT64& Start, UINT64& End) {
  // Without a directory both ends are 0, and the walk over them visits nothing.
  Start = End = 0;
  if (L.RelocationSize == 0) {
    return;
  }
  // Holder is not tested for null: PeCheck calls this only after finding the section, and later
  // callers need a checked layout.
  const PeSection* Holder = L.SectionAt(L.RelocationRva, L.RelocationSize);
  // For RVA 0x5010 in a section at 0x5000 whose data starts at file offset 0x3000, Start is
  // 0x3010.
  Start = UINT64(Holder->RawOffset) + (L.RelocationRva - Holder->VirtualAddress);
  End = Start + L.RelocationSize;
}

}  // namespace

// The whole range must lie in one section; a range that crosses from one section into the next
// gives null, and so does an RVA in the headers.
const PeSection* PeLayout::SectionAt(UINT64 Rva, UINT64 Size) const {
  for (UINTN I = 0; I < SectionCount; ++I) {
    if (Sections[I].Holds(Rva, Size)) {
      return &Sections[I];
    }
  }
  return nullptr;
}

BOOLEAN PeCheck(const UINT8* File, UINTN FileSize, PeLayout& L, Text& Problem) {
  // The relocation counters and SectionCount are built up by increments from this zero. After a
  // refusal the layout is only partly filled.
  ZeroBytes(&L, sizeof(L));
  const Reader R(File, FileSize);

  // Signatures.
  if (!R.Has(0, kPeDosHeaderSize)) {
    Problem.Add("truncated: ").Dec(FileSize).Add(" bytes cannot hold the 64-byte DOS header");
    return FALSE;
  }
  if (R[0] != 'M' || R[1] != 'Z') {
    Problem.Add("no MZ signature at offset 0");
    return FALSE;
  }
  const UINT32 Pe = R.U32(kPeDosPeOffset);
  if (!R.Has(Pe, kPeSignatureSize + kPeFileHeaderSize)) {
    Problem.Add("truncated: the PE header at offset ")
        .Hex(Pe)
        .Add(" lies past the end of the file (")
        .Dec(FileSize)
        .Add(" bytes)");
    return FALSE;
  }
  if (R[Pe] != 'P' || R[Pe + 1] != 'E' || R[Pe + 2] != 0 || R[Pe + 3] != 0) {
    Problem.Add("no PE signature at offset ").Hex(Pe);
    return FALSE;
  }

  // File header.
  const UINT64 Fh = Pe + kPeSignatureSize;
  L.Machine = R.U16(Fh + kPeFileMachine);
  if (L.Machine != kPeMachineX64) {
    Problem.Add("machine ").Hex(L.Machine, 4).Add(" is not x86-64 (0x8664)");
    return FALSE;
  }
  const UINT16 SectionCount = R.U16(Fh + kPeFileNumberOfSections);
  const UINT16 OptionalSize = R.U16(Fh + kPeFileSizeOfOptionalHeader);
  L.FileCharacteristics = R.U16(Fh + kPeFileCharacteristics);
  if ((L.FileCharacteristics & kPeExecutableImage) == 0) {
    Problem.Add("the file is not marked as an executable image");
    return FALSE;
  }
  // PeRelocate depends on the relocation data. A file without this flag but with an empty
  // directory still passes and simply has nothing to relocate.
  if ((L.FileCharacteristics & kPeRelocsStripped) != 0) {
    Problem.Add("its relocations are stripped: it cannot be loaded or moved to another address");
    return FALSE;
  }

  // Optional header.
  const UINT64 Oh = Fh + kPeFileHeaderSize;
  L.OptionalHeaderOffset = Oh;
  // The data directories start after the fixed fields, so this minimum, together with the file
  // bound below, covers every fixed field read from here on.
  if (OptionalSize < kPeOptDirectories) {
    Problem.Add("the optional header is ").Dec(OptionalSize).Add(" bytes, too small for PE32+ (112)");
    return FALSE;
  }
  if (!R.Has(Oh, OptionalSize)) {
    Problem.Add("truncated: the optional header runs past the end of the file");
    return FALSE;
  }
  const UINT16 Magic = R.U16(Oh + kPeOptMagic);
  if (Magic != kPeMagicPe32Plus) {
    Problem.Add("optional header magic ").Hex(Magic, 3).Add(" is not PE32+ (0x20B)");
    return FALSE;
  }
  L.Subsystem = R.U16(Oh + kPeOptSubsystem);
  if (L.Subsystem != kPeSubsystemEfiRuntimeDriver) {
    Problem.Add("subsystem ").Dec(L.Subsystem).Add(" is not an EFI runtime driver (12)");
    return FALSE;
  }
  L.EntryPointRva = R.U32(Oh + kPeOptAddressOfEntryPoint);
  L.ImageBase = R.U64(Oh + kPeOptImageBase);
  L.SectionAlignment = R.U32(Oh + kPeOptSectionAlignment);
  L.FileAlignment = R.U32(Oh + kPeOptFileAlignment);
  L.SizeOfImage = R.U32(Oh + kPeOptSizeOfImage);
  L.SizeOfHeaders = R.U32(Oh + kPeOptSizeOfHeaders);
  // This comes before the remainders taken below, which would divide by zero with an alignment of
  // 0.
  if (!PowerOfTwo(L.SectionAlignment) || L.SectionAlignment < kPePageSize) {
    Problem.Add("section alignment ")
        .Dec(L.SectionAlignment)
        .Add(" is not a power of two of at least 4096: sections cannot have their own page protection");
    return FALSE;
  }
  if (!PowerOfTwo(L.FileAlignment) || L.FileAlignment > L.SectionAlignment) {
    Problem.Add("file alignment ")
        .Dec(L.FileAlignment)
        .Add(" is not a power of two no larger than the section alignment");
    return FALSE;
  }
  if (L.SizeOfImage == 0 || L.SizeOfImage % L.SectionAlignment != 0) {
    Problem.Add("size of image ").Hex(L.SizeOfImage).Add(" is not a non-zero multiple of the section alignment");
    return FALSE;
  }
  if (L.SizeOfImage > kPeMaxSizeOfImage) {
    Problem.Add("size of image ").Hex(L.SizeOfImage).Add(" is larger than the loader's limit of 64 MiB");
    return FALSE;
  }
  // PeMap copies the headers to the start of the image, so they must fit there; the later test
  // against FileSize covers the reading side.
  if (L.SizeOfHeaders > L.SizeOfImage) {
    Problem.Add("size of headers ").Hex(L.SizeOfHeaders).Add(" is larger than the size of image");
    return FALSE;
  }
  const UINT32 DirectoryCount = R.U32(Oh + kPeOptNumberOfRvaAndSizes);
  // The product is taken in 64 bits. An optional header of 240 bytes has room for exactly 16
  // directories: 112 + 16 * 8 = 240.
  if (DirectoryCount > kPeMaxDirectories ||
      kPeOptDirectories + UINT64(DirectoryCount) * kPeDirectorySize > OptionalSize) {
    Problem.Dec(DirectoryCount).Add(" data directories do not fit the optional header");
    return FALSE;
  }
  // A directory past the count in the header reads as RVA 0 and size 0, the same as one that is
  // absent.
  const auto Directory = [&](UINTN Index, UINT32& Rva, UINT32& Size) {
    Rva = Size = 0;
    if (Index < DirectoryCount) {
      const UINT64 At = Oh + kPeOptDirectories + Index * kPeDirectorySize;
      Rva = R.U32(At);
      Size = R.U32(At + 4);
    }
  };

  // Section table.
  if (SectionCount == 0 || SectionCount > kPeMaxSections) {
    Problem.Dec(SectionCount).Add(" sections (an image has 1 to 96)");
    return FALSE;
  }
  // The table follows the optional header at its declared size, which may be larger than the
  // fields used here.
  const UINT64 Table = Oh + OptionalSize;
  const UINT64 TableSize = UINT64(SectionCount) * kPeSectionHeaderSize;
  if (!R.Has(Table, TableSize)) {
    Problem.Add("truncated: the section table runs past the end of the file");
    return FALSE;
  }
  if (L.SizeOfHeaders > FileSize) {
    Problem.Add("truncated: the headers (")
        .Dec(L.SizeOfHeaders)
        .Add(" bytes) run past the end of the file (")
        .Dec(FileSize)
        .Add(" bytes)");
    return FALSE;
  }
  if (Table + TableSize > L.SizeOfHeaders) {
    Problem.Add("the section table runs past the size of headers");
    return FALSE;
  }
  // Lowest RVA the next section may use. After a section at 0x1000 of 0x1800 bytes it is 0x2800,
  // so a section at 0x2000 is refused and one at 0x3000 is accepted.
  UINT64 NextFree = L.SizeOfHeaders;
  for (UINTN I = 0; I < SectionCount; ++I) {
    const UINT64 At = Table + UINT64(I) * kPeSectionHeaderSize;
    PeSection& S = L.Sections[I];
    ReadName(File + At, S.Name);
    const UINT32 VirtualSize = R.U32(At + kPeSecVirtualSize);
    S.VirtualAddress = R.U32(At + kPeSecVirtualAddress);
    const UINT32 RawSize = R.U32(At + kPeSecSizeOfRawData);
    S.RawOffset = R.U32(At + kPeSecPointerToRawData);
    S.Characteristics = R.U32(At + kPeSecCharacteristics);
    S.VirtualSize = VirtualSize != 0 ? VirtualSize : RawSize;
    // Never copies more than the section's virtual size: raw 0x600 with virtual 0x512 copies 0x512
    // bytes, while raw 0x200 with virtual 0x1000 copies 0x200 and leaves the rest zero.
    S.RawSize = RawSize < S.VirtualSize ? RawSize : S.VirtualSize;
    S.FileSize = RawSize;
    // Tests the full raw size, not the capped one. A section without raw data may have any file
    // offset.
    if (RawSize != 0 && !R.Has(S.RawOffset, RawSize)) {
      Which(Problem, I, S)
          .Add(": its raw data (")
          .Hex(RawSize)
          .Add(" bytes at offset ")
          .Hex(S.RawOffset)
          .Add(") lies outside the file (")
          .Dec(FileSize)
          .Add(" bytes)");
      return FALSE;
    }
    if (S.VirtualSize == 0) {
      Which(Problem, I, S).Add(" is empty");
      return FALSE;
    }
    if (S.VirtualAddress % L.SectionAlignment != 0) {
      Which(Problem, I, S)
          .Add(": its address ")
          .Hex(S.VirtualAddress)
          .Add(" is not a multiple of the section alignment");
      return FALSE;
    }
    if (UINT64(S.VirtualAddress) + S.VirtualSize > L.SizeOfImage) {
      Which(Problem, I, S)
          .Add(": its range ")
          .Hex(S.VirtualAddress)
          .Char('+')
          .Hex(S.VirtualSize)
          .Add(" lies outside the size of image ")
          .Hex(L.SizeOfImage);
      return FALSE;
    }
    if (S.VirtualAddress < NextFree) {
      Which(Problem, I, S)
          .Add(": its address ")
          .Hex(S.VirtualAddress)
          .Add(" overlaps the headers or the section before it");
      return FALSE;
    }
    if (S.Writable() && S.Executable()) {
      Which(Problem, I, S).Add(" is both writable and executable");
      return FALSE;
    }
    NextFree = UINT64(S.VirtualAddress) + S.VirtualSize;
    // Raised only after the section passes, so SectionAt never returns one that has not been
    // checked.
    L.SectionCount = I + 1;
  }

  // Nothing to import from: a runtime driver here stands alone.
  UINT32 ImportRva, ImportSize;
  Directory(kPeDirectoryImport, ImportRva, ImportSize);
  if (ImportSize != 0) {
    Problem.Add("it has an import table: there is nothing to import from");
    return FALSE;
  }

  // Base relocations.
  Directory(kPeDirectoryBaseRelocation, L.RelocationRva, L.RelocationSize);
  if (L.RelocationSize != 0) {
    const PeSection* Holder = L.SectionAt(L.RelocationRva, L.RelocationSize);
    // The directory is read from the file, so being in the virtual range is not enough. In a
    // section at 0x5000 with 0x200 raw bytes, a directory of 0x10 bytes at 0x51F8 ends at 0x5208,
    // past the data, and is refused.
    if (Holder == nullptr ||
        UINT64(L.RelocationRva) + L.RelocationSize > UINT64(Holder->VirtualAddress) + Holder->RawSize) {
      Problem.Add("the base relocation directory (")
          .Hex(L.RelocationSize)
          .Add(" bytes at RVA ")
          .Hex(L.RelocationRva)
          .Add(") lies outside the sections' data in the file");
      return FALSE;
    }
    UINT64 Start, End;
    RelocationSpan(L, Start, End);
    const auto Entry = [&](unsigned Type, UINT64 Target) -> BOOLEAN {
      // Padding entries are counted, but their target is not checked because nothing is written
      // there.
      if (Type == kPeRelocationAbsolute) {
        ++L.AbsoluteEntries;
        return TRUE;
      }
      if (Type != kPeRelocationDir64) {
        Problem.Add("relocation type ")
            .Dec(Type)
            .Add(" at RVA ")
            .Hex(Target)
            .Add(" is not one an x64 image uses (ABSOLUTE, DIR64)");
        return FALSE;
      }
      // All 8 bytes must be in one section; this keeps the later write in RelocateOne inside the
      // image.
      if (L.SectionAt(Target, 8) == nullptr) {
        Problem.Add("DIR64 relocation at RVA ").Hex(Target).Add(" lies outside every section");
        return FALSE;
      }
      ++L.Dir64Entries;
      return TRUE;
    };
    if (!WalkRelocations(R, Start, End, L.RelocationSize, Entry, &L, Problem)) {
      return FALSE;
    }
  }

  // Entry point.
  const PeSection* Code = L.SectionAt(L.EntryPointRva);
  if (L.EntryPointRva == 0 || Code == nullptr || !Code->Executable()) {
    Problem.Add("the entry point ").Hex(L.EntryPointRva).Add(" lies outside every executable section");
    return FALSE;
  }
  return TRUE;
}

void PeForEachDir64(const UINT8* File, const PeLayout& L, void (*Visit)(void* Context, UINT32 Rva), void* Context) {
  UINT64 Start, End;
  RelocationSpan(L, Start, End);
  // The layout does not keep the file size, so the end of the directory serves as the reader's
  // size.
  const Reader R(File, End);
  Text Unused;  // a checked file has nothing wrong
  // Passing no Counts leaves the layout unchanged, so the totals from PeCheck are not added up
  // twice.
  WalkRelocations(
      R, Start, End, L.RelocationSize,
      [&](unsigned Type, UINT64 Target) -> BOOLEAN {
        if (Type == kPeRelocationDir64) {
          // The cast loses nothing: PeCheck found the target in a section, hence below
          // SizeOfImage.
          Visit(Context, static_cast<UINT32>(Target));
        }
        return TRUE;
      },
      nullptr, Unused);
}

// Gives 0 when the 8 bytes do not lie in one section, which a caller cannot tell from a stored 0.
UINT64 PeFileQword(const UINT8* File, const PeLayout& L, UINT32 Rva) {
  UINT64 V = 0;
  const PeSection* S = L.SectionAt(Rva, 8);
  if (S == nullptr) {
    return 0;
  }
  for (unsigned I = 0; I < 8; ++I) {
    const UINT64 At = UINT64(Rva) + I - S->VirtualAddress;
    // A value may straddle the end of the raw data: with RawSize 0x204 and a value at section
    // offset 0x200, the low 4 bytes come from the file and the high 4 stay 0.
    if (At < S->RawSize) {
      V |= UINT64(File[S->RawOffset + At]) << (8 * I);
    }
  }
  return V;
}

void PeMap(const UINT8* File, const PeLayout& L, UINT8* Image) {
  // Clearing first supplies the zeros for gaps between sections and for the part of a section
  // beyond its raw data.
  ZeroBytes(Image, L.SizeOfImage);
  CopyBytes(Image, File, L.SizeOfHeaders);
  for (UINTN I = 0; I < L.SectionCount; ++I) {
    const PeSection& S = L.Sections[I];
    CopyBytes(Image + S.VirtualAddress, File + S.RawOffset, S.RawSize);
  }
}

namespace {

struct RelocateContext {
  const UINT8* File;
  const PeLayout* Layout;
  UINT8* Image;
  UINT64 Delta;
  UINTN Count;
};

void RelocateOne(void* Context, UINT32 Rva) {
  auto* C = static_cast<RelocateContext*>(Context);
  // Starts from the file's value, not the image's, so relocating the same image again for another
  // base does not add two differences.
  const UINT64 Value = PeFileQword(C->File, *C->Layout, Rva) + C->Delta;
  // A byte copy, as a target need not be aligned to 8 bytes.
  CopyBytes(C->Image + Rva, &Value, sizeof(Value));
  ++C->Count;
}

}  // namespace

UINTN PeRelocate(const UINT8* File, const PeLayout& L, UINT8* Image, UINT64 Base) {
  // The difference may wrap when Base is below the image base, and the addition wraps back: from
  // 0x180000000 to 0x10000000, the value 0x180001000 becomes 0x10001000.
  RelocateContext C = {File, &L, Image, Base - L.ImageBase, 0};
  PeForEachDir64(File, L, &RelocateOne, &C);
  return C.Count;
}

}  // namespace fwcore

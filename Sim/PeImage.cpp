/*
 * Parses a PE32+ runtime driver from its file bytes and answers questions about its sections and
 * contents. ReadFile loads the bytes and hands them to Parse, which walks the headers, section
 * table, relocations and entry point in that order and throws SimError at the first broken rule.
 * Each bounds check comes before the reads that depend on it, because the reader itself checks
 * nothing. The lookups on the finished image rely on what Parse has established: sections in
 * ascending order, without overlap, with their raw data inside the file.
 */
#include "Sim/PeImage.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "Sim/SimError.h"

namespace sim {

namespace {

// --- Offsets of the PE/COFF headers. ---
// DOS header: "MZ" at 0, the file offset of the PE signature at 0x3C.
constexpr std::size_t kDosHeaderSize = 0x40;
constexpr std::size_t kDosPeOffset = 0x3C;
// "PE\0\0", then the 20-byte file header.
constexpr std::size_t kFileHeaderSize = 20;
// Offsets from the start of the file header, which follows the 4-byte signature.
constexpr std::size_t kFileMachine = 0;
constexpr std::size_t kFileNumberOfSections = 2;
constexpr std::size_t kFileSizeOfOptionalHeader = 16;
constexpr std::size_t kFileCharacteristics = 18;
constexpr std::uint16_t kRelocsStripped = 0x0001;
constexpr std::uint16_t kExecutableImage = 0x0002;
// The PE32+ optional header: 112 bytes of fields, then the data directories.
constexpr std::size_t kOptMagic = 0;
constexpr std::size_t kOptAddressOfEntryPoint = 16;
constexpr std::size_t kOptImageBase = 24;
constexpr std::size_t kOptSectionAlignment = 32;
constexpr std::size_t kOptFileAlignment = 36;
constexpr std::size_t kOptSizeOfImage = 56;
constexpr std::size_t kOptSizeOfHeaders = 60;
constexpr std::size_t kOptSubsystem = 68;
constexpr std::size_t kOptNumberOfRvaAndSizes = 108;
constexpr std::size_t kOptDirectories = 112;
// Indexes into the data directories, each an RVA and a size of 4 bytes apiece.
constexpr std::size_t kDirectoryImport = 1;
constexpr std::size_t kDirectoryBaseRelocation = 5;
constexpr std::size_t kMaxDirectories = 16;
// A section header: 40 bytes.
constexpr std::size_t kSectionHeaderSize = 40;
constexpr std::size_t kSecVirtualSize = 8;
constexpr std::size_t kSecVirtualAddress = 12;
constexpr std::size_t kSecSizeOfRawData = 16;
constexpr std::size_t kSecPointerToRawData = 20;
constexpr std::size_t kSecCharacteristics = 36;
constexpr std::size_t kMaxSections = 96;
// Base relocation blocks: page RVA and block size, then 16-bit entries of
// type (bits 15:12) and offset in the page (bits 11:0).
constexpr std::size_t kBlockHeaderSize = 8;
constexpr unsigned kRelAbsolute = 0;
constexpr unsigned kRelDir64 = 10;

constexpr char kPatchSignature[] = "BRISEL_PATCH_PCD";
// Leaves out the string's terminating NUL, which is not part of the signature in the image.
constexpr std::size_t kPatchSignatureSize = 16;
constexpr std::size_t kPatchRecordSize = 32;  // signature, 32-bit value at 16, 64-bit value at 24

// digits is a minimum, padded with zeros: 0x14C with 4 digits prints as 0x014C, and with 0 digits
// as 0x14C.
std::string Hex(std::uint64_t v, int digits = 0) {
  char b[24];
  std::snprintf(b, sizeof b, "0x%0*llX", digits, static_cast<unsigned long long>(v));
  return b;
}

// Parse depends on this never returning: the code after a failed check would read out of bounds or
// divide by zero.
[[noreturn]] void Refuse(const std::string& reason) { throw SimError(reason); }

// Zero needs its own test, since 0 & (0 - 1) is 0 as well.
bool PowerOfTwo(std::uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// Little-endian reads at any alignment, whatever the host's byte order. The reads are unchecked,
// so callers must first cover the range with Has. It keeps a reference, so the vector must outlive
// it.
class Reader {
 public:
  explicit Reader(const std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}
  // Subtracts instead of adding offset and size, so that a huge offset cannot wrap around and
  // pass.
  bool Has(std::uint64_t offset, std::uint64_t size) const { return offset <= bytes_.size() && size <= bytes_.size() - offset; }
  std::uint16_t U16(std::uint64_t at) const { return static_cast<std::uint16_t>(U(at, 2)); }
  std::uint32_t U32(std::uint64_t at) const { return static_cast<std::uint32_t>(U(at, 4)); }
  std::uint64_t U64(std::uint64_t at) const { return U(at, 8); }

 private:
  std::uint64_t U(std::uint64_t at, unsigned size) const {
    std::uint64_t v = 0;
    for (unsigned i = 0; i < size; ++i) v |= std::uint64_t{bytes_[at + i]} << (8 * i);
    return v;
  }
  const std::vector<std::uint8_t>& bytes_;
};

// The field is 8 bytes, padded with NULs but without a terminator when the name fills it, hence
// the double loop condition. Bytes outside printable ASCII become '?', so that the name can go
// into messages.
std::string SectionName(const std::uint8_t* raw) {
  std::string name;
  for (int i = 0; i < 8 && raw[i] != 0; ++i) {
    const char c = static_cast<char>(raw[i]);
    name += (c >= 0x20 && c < 0x7F) ? c : '?';
  }
  return name;
}

}  // namespace

// Joins the names of the flags that are set, for example "code, read, execute", or gives "none"
// when no listed flag is set.
std::string PeSection::Attributes() const {
  std::string out;
  const auto add = [&out](bool on, const char* what) {
    if (!on) return;
    if (!out.empty()) out += ", ";
    out += what;
  };
  add((characteristics & kCode) != 0, "code");
  add((characteristics & kInitializedData) != 0, "initialized data");
  add((characteristics & kUninitializedData) != 0, "uninitialized data");
  add((characteristics & kDiscardable) != 0, "discardable");
  add(Readable(), "read");
  add(Writable(), "write");
  add(Executable(), "execute");
  return out.empty() ? "none" : out;
}

PeImage PeImage::ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw SimError("cannot load image " + path.string() + ": no such file");
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Parse knows no path, so its reason is rethrown with the path in front. An empty file also
  // arrives here, refused by Parse as truncated at 0 bytes.
  try {
    return Parse(std::move(bytes));
  } catch (const SimError& e) {
    throw SimError("cannot load image " + path.string() + ": " + e.what());
  }
}

PeImage PeImage::Parse(std::vector<std::uint8_t> file) {
  PeImage image;
  image.file_ = std::move(file);
  // f and r both refer to the image's own copy, so file_ must not be replaced or resized while
  // parsing goes on.
  const std::vector<std::uint8_t>& f = image.file_;
  const Reader r(f);

  // Signatures.
  if (!r.Has(0, kDosHeaderSize)) {
    Refuse("truncated: " + std::to_string(f.size()) + " bytes cannot hold the 64-byte DOS header");
  }
  if (f[0] != 'M' || f[1] != 'Z') Refuse("no MZ signature at offset 0");
  const std::uint32_t pe = r.U32(kDosPeOffset);
  // Covers the signature and the whole file header at once; the reads up to the characteristics
  // need no further check.
  if (!r.Has(pe, 4 + kFileHeaderSize)) {
    Refuse("truncated: the PE header at offset " + Hex(pe) + " lies past the end of the file (" +
           std::to_string(f.size()) + " bytes)");
  }
  if (f[pe] != 'P' || f[pe + 1] != 'E' || f[pe + 2] != 0 || f[pe + 3] != 0) {
    Refuse("no PE signature at offset " + Hex(pe));
  }

  // File header.
  const std::uint64_t fh = pe + 4;
  image.machine_ = r.U16(fh + kFileMachine);
  if (image.machine_ != kMachineX64) Refuse("machine " + Hex(image.machine_, 4) + " is not x86-64 (0x8664)");
  const std::uint16_t sectionCount = r.U16(fh + kFileNumberOfSections);
  const std::uint16_t optionalSize = r.U16(fh + kFileSizeOfOptionalHeader);
  image.fileCharacteristics_ = r.U16(fh + kFileCharacteristics);
  if ((image.fileCharacteristics_ & kExecutableImage) == 0) Refuse("the file is not marked as an executable image");
  if ((image.fileCharacteristics_ & kRelocsStripped) != 0) {
    Refuse("its relocations are stripped: it cannot be loaded or moved to another address");
  }

  // Optional header.
  const std::uint64_t oh = fh + kFileHeaderSize;
  // With at least 112 bytes declared, and shown below to be in the file, every fixed field can be
  // read, the last one ending at 108 + 4.
  if (optionalSize < kOptDirectories) {
    Refuse("the optional header is " + std::to_string(optionalSize) + " bytes, too small for PE32+ (112)");
  }
  if (!r.Has(oh, optionalSize)) Refuse("truncated: the optional header runs past the end of the file");
  const std::uint16_t magic = r.U16(oh + kOptMagic);
  if (magic != kMagicPe32Plus) Refuse("optional header magic " + Hex(magic, 3) + " is not PE32+ (0x20B)");
  image.subsystem_ = r.U16(oh + kOptSubsystem);
  if (image.subsystem_ != kSubsystemEfiRuntimeDriver) {
    Refuse("subsystem " + std::to_string(image.subsystem_) + " is not an EFI runtime driver (12)");
  }
  image.entryRva_ = r.U32(oh + kOptAddressOfEntryPoint);
  image.imageBase_ = r.U64(oh + kOptImageBase);
  image.sectionAlignment_ = r.U32(oh + kOptSectionAlignment);
  image.fileAlignment_ = r.U32(oh + kOptFileAlignment);
  image.sizeOfImage_ = r.U32(oh + kOptSizeOfImage);
  image.sizeOfHeaders_ = r.U32(oh + kOptSizeOfHeaders);
  // This comes before the other size checks: it makes the alignment non-zero, which the modulo on
  // the size of image needs.
  if (!PowerOfTwo(image.sectionAlignment_) || image.sectionAlignment_ < kPageSize) {
    Refuse("section alignment " + std::to_string(image.sectionAlignment_) +
           " is not a power of two of at least 4096: sections cannot have their own page protection");
  }
  if (!PowerOfTwo(image.fileAlignment_) || image.fileAlignment_ > image.sectionAlignment_) {
    Refuse("file alignment " + std::to_string(image.fileAlignment_) +
           " is not a power of two no larger than the section alignment");
  }
  if (image.sizeOfImage_ == 0 || image.sizeOfImage_ % image.sectionAlignment_ != 0) {
    Refuse("size of image " + Hex(image.sizeOfImage_) + " is not a non-zero multiple of the section alignment");
  }
  if (image.sizeOfImage_ > kMaxSizeOfImage) {
    Refuse("size of image " + Hex(image.sizeOfImage_) + " is larger than the loader's limit of 64 MiB");
  }
  if (image.sizeOfHeaders_ > image.sizeOfImage_) {
    Refuse("size of headers " + Hex(image.sizeOfHeaders_) + " is larger than the size of image");
  }
  const std::uint32_t directoryCount = r.U32(oh + kOptNumberOfRvaAndSizes);
  // Each directory takes 8 bytes after the fixed fields: 16 of them need an optional header of 112
  // + 128 = 240 bytes.
  if (directoryCount > kMaxDirectories || kOptDirectories + std::uint64_t{directoryCount} * 8 > optionalSize) {
    Refuse(std::to_string(directoryCount) + " data directories do not fit the optional header");
  }
  // A directory beyond the declared count comes back as {0, 0}, so callers treat a missing one
  // like an empty one.
  const auto directory = [&](std::size_t index) -> std::pair<std::uint32_t, std::uint32_t> {
    if (index >= directoryCount) return {0, 0};
    const std::uint64_t at = oh + kOptDirectories + index * 8;
    return {r.U32(at), r.U32(at + 4)};
  };

  // Section table.
  if (sectionCount == 0 || sectionCount > kMaxSections) {
    Refuse(std::to_string(sectionCount) + " sections (an image has 1 to 96)");
  }
  // The table starts after the optional header's declared size, not after the part of it read
  // here.
  const std::uint64_t table = oh + optionalSize;
  const std::uint64_t tableSize = std::uint64_t{sectionCount} * kSectionHeaderSize;
  if (!r.Has(table, tableSize)) Refuse("truncated: the section table runs past the end of the file");
  if (image.sizeOfHeaders_ > f.size()) {
    Refuse("truncated: the headers (" + std::to_string(image.sizeOfHeaders_) + " bytes) run past the end of the file (" +
           std::to_string(f.size()) + " bytes)");
  }
  if (table + tableSize > image.sizeOfHeaders_) Refuse("the section table runs past the size of headers");
  // The lowest RVA the next section may use, starting after the headers. A section at 0x1000 of
  // 0x1234 bytes raises it to 0x2234, so one at 0x2000 is refused and one at 0x3000 accepted. As
  // addresses are multiples of at least 4096, no two sections share a page.
  std::uint64_t nextFree = image.sizeOfHeaders_;
  for (std::uint16_t i = 0; i < sectionCount; ++i) {
    const std::uint64_t at = table + std::uint64_t{i} * kSectionHeaderSize;
    PeSection s;
    s.name = SectionName(&f[at]);
    const std::uint32_t virtualSize = r.U32(at + kSecVirtualSize);
    s.virtualAddress = r.U32(at + kSecVirtualAddress);
    const std::uint32_t rawSize = r.U32(at + kSecSizeOfRawData);
    s.rawOffset = r.U32(at + kSecPointerToRawData);
    s.characteristics = r.U32(at + kSecCharacteristics);
    // A virtual size of 0 falls back to the raw size; the section counts as empty only if both are
    // 0.
    s.virtualSize = virtualSize != 0 ? virtualSize : rawSize;
    // Drops the file's alignment padding: virtual 0x1234 with raw 0x1400 keeps 0x1234 bytes. With
    // virtual 0x3000 and raw 0x200 it stays 0x200, and the rest of the section has no bytes in the
    // file. fileSize keeps the uncapped value.
    s.rawSize = std::min(rawSize, s.virtualSize);
    s.fileSize = rawSize;
    const std::string which = "section " + std::to_string(i + 1) + " (" + s.name + ")";
    // Checks the uncapped raw size. A section without raw data may have any offset, since nothing
    // is read from it.
    if (rawSize != 0 && !r.Has(s.rawOffset, rawSize)) {
      Refuse(which + ": its raw data (" + Hex(rawSize) + " bytes at offset " + Hex(s.rawOffset) +
             ") lies outside the file (" + std::to_string(f.size()) + " bytes)");
    }
    if (s.virtualSize == 0) Refuse(which + " is empty");
    if (s.virtualAddress % image.sectionAlignment_ != 0) {
      Refuse(which + ": its address " + Hex(s.virtualAddress) + " is not a multiple of the section alignment");
    }
    // Added in 64 bits, so that an address near 4 GiB cannot wrap and seem to fit.
    if (std::uint64_t{s.virtualAddress} + s.virtualSize > image.sizeOfImage_) {
      Refuse(which + ": its range " + Hex(s.virtualAddress) + "+" + Hex(s.virtualSize) +
             " lies outside the size of image " + Hex(image.sizeOfImage_));
    }
    if (s.virtualAddress < nextFree) {
      Refuse(which + ": its address " + Hex(s.virtualAddress) + " overlaps the headers or the section before it");
    }
    if (s.Writable() && s.Executable()) Refuse(which + " is both writable and executable");
    nextFree = std::uint64_t{s.virtualAddress} + s.virtualSize;
    image.sections_.push_back(std::move(s));
  }

  // Nothing to import from: a runtime driver here stands alone.
  if (directory(kDirectoryImport).second != 0) Refuse("it has an import table: there is nothing to import from");

  // Base relocations.
  const auto [relRva, relSize] = directory(kDirectoryBaseRelocation);
  image.relocationRva_ = relRva;
  image.relocationSize_ = relSize;
  // A size of 0 means no relocations, which is accepted and leaves dir64_ empty.
  if (relSize != 0) {
    const PeSection* holder = image.SectionAt(relRva, relSize);
    // The blocks are read from the file, so lying in a section is not enough: the directory must
    // end within the section's raw data.
    if (holder == nullptr || std::uint64_t{relRva} + relSize > std::uint64_t{holder->virtualAddress} + holder->rawSize) {
      Refuse("the base relocation directory (" + Hex(relSize) + " bytes at RVA " + Hex(relRva) +
             ") lies outside the sections' data in the file");
    }
    // Turns the RVA into a file offset: with the section at RVA 0x5000 and raw offset 0x3000, RVA
    // 0x5010 is at 0x3010.
    const std::uint64_t start = std::uint64_t{holder->rawOffset} + (relRva - holder->virtualAddress);
    const std::uint64_t end = start + relSize;
    std::uint64_t block = start;
    while (block < end) {
      const std::uint64_t offset = block - start;
      if (end - block < kBlockHeaderSize) {
        Refuse("relocation block at offset " + Hex(offset) + " runs past the relocation directory");
      }
      const std::uint32_t page = r.U32(block);
      const std::uint32_t blockSize = r.U32(block + 4);
      // The minimum also keeps the loop moving, since a size of 0 would never advance block. An
      // even size leaves whole 16-bit entries: 12 bytes hold the header and two of them.
      if (blockSize < kBlockHeaderSize || blockSize % 2 != 0) {
        Refuse("relocation block at offset " + Hex(offset) + " has a size of " + std::to_string(blockSize) +
               " bytes (at least 8, and even)");
      }
      // Must pass before the entries are read; it keeps them inside the directory, whose range was
      // checked above.
      if (blockSize > end - block) {
        Refuse("relocation block at offset " + Hex(offset) + " (" + std::to_string(blockSize) +
               " bytes) runs past the relocation directory (" + std::to_string(relSize) + " bytes)");
      }
      for (std::uint64_t e = block + kBlockHeaderSize; e < block + blockSize; e += 2) {
        const std::uint16_t entry = r.U16(e);
        // Entry 0xA123 on page 0x2000 is type 10 (DIR64) at offset 0x123, so its target is RVA
        // 0x2123.
        const unsigned type = entry >> 12;
        const std::uint64_t target = std::uint64_t{page} + (entry & 0xFFFu);
        // ABSOLUTE entries are padding: they are counted, and their target is not checked because
        // nothing is relocated there.
        if (type == kRelAbsolute) {
          ++image.absoluteEntries_;
          continue;
        }
        if (type != kRelDir64) {
          Refuse("relocation type " + std::to_string(type) + " at RVA " + Hex(target) +
                 " is not one an x64 image uses (ABSOLUTE, DIR64)");
        }
        // A DIR64 relocation changes 8 bytes, and all of them must lie in one section. That also
        // keeps the target below the size of image, so the cast to 32 bits loses nothing.
        if (image.SectionAt(target, 8) == nullptr) {
          Refuse("DIR64 relocation at RVA " + Hex(target) + " lies outside every section");
        }
        image.dir64_.push_back(static_cast<std::uint32_t>(target));
      }
      ++image.relocationBlocks_;
      block += blockSize;
    }
  }

  // Entry point.
  const PeSection* code = image.SectionAt(image.entryRva_);
  if (image.entryRva_ == 0 || code == nullptr || !code->Executable()) {
    Refuse("the entry point " + Hex(image.entryRva_) + " lies outside every executable section");
  }
  return image;
}

// The whole range must lie in one section; one that runs from a section into the next gives
// nullptr. At most one section can match, as Parse refuses overlaps. The pointer refers into
// sections_ and is valid only as long as that vector is.
const PeSection* PeImage::SectionAt(std::uint64_t rva, std::uint64_t size) const {
  for (const PeSection& s : sections_) {
    if (s.Holds(rva, size)) return &s;
  }
  return nullptr;
}

// Reads 8 little-endian bytes as the file supplies them, before any relocation. The result is 0
// when no section holds all 8, which a caller cannot tell from a stored 0.
std::uint64_t PeImage::FileQword(std::uint32_t rva) const {
  std::uint64_t v = 0;
  const PeSection* s = SectionAt(rva, 8);
  if (s == nullptr) return 0;
  for (unsigned i = 0; i < 8; ++i) {
    const std::uint64_t at = std::uint64_t{rva} + i - s->virtualAddress;
    // Bytes past the raw data count as 0: with 0x200 raw bytes, a read at section offset 0x1FC
    // takes its low four bytes from the file and leaves the high four 0.
    if (at < s->rawSize) v |= std::uint64_t{file_[s->rawOffset + at]} << (8 * i);
  }
  return v;
}

// Searches the raw data of the writable sections for the patch signature and returns the RVA of
// the first match in section order. Later matches go unnoticed, and the values in the record are
// not examined.
std::optional<std::uint32_t> PeImage::PatchRecordRva() const {
  for (const PeSection& s : sections_) {
    if (!s.Writable() || s.rawSize < kPatchRecordSize) continue;
    const auto begin = file_.begin() + s.rawOffset;
    // Stops 16 bytes early, so that a match leaves room for the whole record: with 0x200 raw bytes
    // the last possible start is 0x1E0, and the record then ends exactly at 0x200. The size test
    // above keeps the subtraction from wrapping.
    const auto end = begin + (s.rawSize - (kPatchRecordSize - kPatchSignatureSize));
    const auto found = std::search(begin, end, kPatchSignature, kPatchSignature + kPatchSignatureSize);
    // The distance from the start of the raw data equals the distance from the section's address,
    // so it converts directly to an RVA.
    if (found != end) return s.virtualAddress + static_cast<std::uint32_t>(found - begin);
  }
  return std::nullopt;
}

}  // namespace sim

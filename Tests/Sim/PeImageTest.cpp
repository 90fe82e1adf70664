// The PE32+ image checker: what it reads from the driver's built image,
// checked against LLVM's reader, and a file spoilt one way at a time refused
// with its reason. Offsets are those of the PE/COFF format: the PE header's
// file offset at 0x3C, the file header after "PE\0\0", the PE32+ optional
// header (112 bytes of fields, then 8-byte data directories, the base
// relocation directory fifth), 40-byte section headers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "Sim/Sandbox/ImageFile.h"
#include "Sim/Common/SimError.h"
#include "Tests/TestRegex.h"

namespace {

using ::testing::HasSubstr;

using Bytes = std::vector<std::uint8_t>;

#ifdef BRISEL_DEFAULT_IMAGE

// Reads in binary through stream buffer iterators, which skip no whitespace, so the vector holds
// the file byte for byte. A file that cannot be opened gives an empty vector rather than an error,
// so a caller checks the size before it looks for headers.
Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Reads a little-endian value; the caller must make sure that at + 3 is inside b, since nothing
// here checks it. The top byte is widened to unsigned first because shifting a byte of 0x80 or
// more left by 24 would not fit in an int.
std::uint32_t Get32(const Bytes& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t{b[at + 3]} << 24);
}
std::uint16_t Get16(const Bytes& b, std::size_t at) { return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8)); }
// Writes the lowest byte first, the inverse of Get32, and overwrites in place: the four bytes must
// already exist, as the vector never grows.
void Put32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
// Stores 0x014C as the bytes 4C 01, the order Get16 reads back.
void Put16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

// Where the headers of the file are.
struct Layout {
  std::size_t pe;        // "PE\0\0"
  std::size_t file;      // file header
  std::size_t optional;  // optional header
  std::size_t sections;  // section table
  std::size_t count;
  // Each offset builds on the ones before it, and members are initialised in the order they are
  // declared, so that order must stay. With 0x80 stored at 0x3C and an optional header of 0xF0
  // bytes: pe 0x80, file 0x84, optional 0x98, sections 0x188. The size of the optional header
  // comes from the file header, not from a constant.
  explicit Layout(const Bytes& b)
      : pe(Get32(b, 0x3C)),
        file(pe + 4),
        optional(file + 20),
        sections(optional + Get16(b, file + 16)),
        count(Get16(b, file + 2)) {}
  std::size_t Section(std::size_t i) const { return sections + 40 * i; }
  // Directories count from zero: 1 is the import table and 5 the base relocations, at optional +
  // 152. Each holds an RVA, then a size 4 bytes further on.
  std::size_t Directory(std::size_t i) const { return optional + 112 + 8 * i; }
  // The section whose name is name (as a header offset).
  std::size_t Named(const Bytes& b, const std::string& name) const {
    for (std::size_t i = 0; i < count; ++i) {
      // The byte after the name must be zero, so ".text" does not match a longer name that begins
      // with it. This works for names of up to seven characters; an eight-character name fills its
      // field and leaves no zero to find.
      if (std::string(reinterpret_cast<const char*>(&b[Section(i)]), name.size()) == name &&
          b[Section(i) + name.size()] == 0)
        return Section(i);
    }
    // ASSERT_ macros need a function that returns void, so this records the failure and carries
    // on. The test has then failed whatever the caller does with offset 0.
    ADD_FAILURE() << "no section " << name;
    return 0;
  }
  // File offset of an RVA in the section holding it.
  std::size_t FileOffset(const Bytes& b, std::uint32_t rva) const {
    for (std::size_t i = 0; i < count; ++i) {
      // Field 12 is the section's virtual address and field 16 the size of its data in the file.
      // The virtual size at field 8 would not do, because bytes past the file data have no file
      // offset. A section at RVA 0x3000 with its data at 0x2200 turns RVA 0x3010 into 0x2210.
      const std::uint32_t va = Get32(b, Section(i) + 12), size = Get32(b, Section(i) + 16);
      if (rva >= va && rva < va + size) return Get32(b, Section(i) + 20) + (rva - va);
    }
    ADD_FAILURE() << "no section holds RVA " << rva;
    return 0;
  }
};

// Returns what the command prints to standard output. A failed start gives an empty string and the
// exit status is not looked at, so callers notice a failure when their patterns find nothing.
std::string RunCommand(const std::string& command) {
  // The deleter closes the pipe on every way out, and unique_ptr does not call it for a null
  // pointer.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::string out;
  std::array<char, 4096> buffer;
  std::size_t n;
  while (pipe && (n = fread(buffer.data(), 1, buffer.size(), pipe.get())) > 0) out.append(buffer.data(), n);
  return out;
}

TEST(PeImage, TheDefaultImageReadsAsLlvmReadsIt) {
  const sim::PeImage image = sim::PeImage::ReadFile(BRISEL_DEFAULT_IMAGE);
  EXPECT_EQ(image.Machine(), 0x8664);
  EXPECT_EQ(image.Subsystem(), 12);
  EXPECT_EQ(image.SectionAlignment(), 4096u);

  const std::string headers =
      RunCommand(std::string(BRISEL_LLVM_READOBJ) + " --file-headers --sections '" + BRISEL_DEFAULT_IMAGE + "'");
  // The reader prints this field in hexadecimal, hence base 16 below, which also accepts the 0x
  // prefix. SizeOfImage is matched as decimal, and ImageBase needs stoull for its 64 bits.
  const auto entry = testregex::Regex("AddressOfEntryPoint: (0x[0-9A-F]+)").Search(headers);
  ASSERT_TRUE(entry);
  EXPECT_EQ(image.EntryPointRva(), std::stoul((*entry)[1], nullptr, 16));
  const auto size = testregex::Regex("SizeOfImage: ([0-9]+)").Search(headers);
  ASSERT_TRUE(size);
  EXPECT_EQ(image.SizeOfImage(), std::stoul((*size)[1]));
  const auto base = testregex::Regex("ImageBase: (0x[0-9A-F]+)").Search(headers);
  ASSERT_TRUE(base);
  EXPECT_EQ(image.ImageBase(), std::stoull((*base)[1], nullptr, 16));

  std::vector<std::string> names;
  // Matches a dot followed by lower-case letters only, then the two fields on the lines that
  // follow. A section named otherwise would be skipped here and show up as a mismatch in the
  // comparison or the final count.
  const testregex::Regex section(
      "Name: (\\.[a-z]+) [^\\n]*\\n\\s*VirtualSize: (0x[0-9A-F]+)\\s*\\n\\s*VirtualAddress: (0x[0-9A-F]+)");
  std::size_t index = 0;
  for (const testregex::Groups& found : section.SearchAll(headers)) {
    // Stops before the index runs off the list if LLVM reports more sections than the image does.
    ASSERT_LT(index, image.Sections().size());
    const sim::PeSection& s = image.Sections()[index++];
    EXPECT_EQ(s.name, found[1]);
    EXPECT_EQ(s.virtualSize, std::stoul(found[2], nullptr, 16)) << s.name;
    EXPECT_EQ(s.virtualAddress, std::stoul(found[3], nullptr, 16)) << s.name;
  }
  // The loop shows that each section LLVM lists is in the image; this shows that the image has no
  // others.
  EXPECT_EQ(index, image.Sections().size());

  // Every DIR64 relocation, in order.
  const std::string relocs =
      RunCommand(std::string(BRISEL_LLVM_READOBJ) + " --coff-basereloc '" + BRISEL_DEFAULT_IMAGE + "'");
  std::vector<std::uint32_t> expected;
  const testregex::Regex dir64("Type: DIR64\\s*\\n\\s*Address: (0x[0-9A-F]+)");
  for (const testregex::Groups& found : dir64.SearchAll(relocs)) {
    expected.push_back(static_cast<std::uint32_t>(std::stoul(found[1], nullptr, 16)));
  }
  // Without this, two empty lists would compare equal and the next check would prove nothing.
  EXPECT_FALSE(expected.empty());
  EXPECT_EQ(image.Dir64Targets(), expected);

  // The record of patchable values, in writable data.
  const auto record = image.PatchRecordRva();
  // An assertion, not an expectation, because the next line dereferences the record.
  ASSERT_TRUE(record.has_value());
  const sim::PeSection* data = image.SectionAt(*record, 32);
  ASSERT_NE(data, nullptr);
  EXPECT_TRUE(data->Writable());
}

// One way to spoil the image: what also becomes the test's name, spoil edits the bytes in place
// using the offsets of the unspoilt file, and reason is a part of the message that the refusal
// must contain.
struct Spoilt {
  const char* what;
  std::function<void(Bytes&, const Layout&)> spoil;
  const char* reason;
};

class PeImageRefuses : public ::testing::TestWithParam<Spoilt> {};

// Each case starts from a fresh copy of the built image, makes its one change and expects Parse to
// throw a SimError. Matching the reason shows that the intended check refused the file, not
// another one that happened to fail first.
TEST_P(PeImageRefuses, ASpoiltFileWithItsReason) {
  Bytes bytes = ReadFile(BRISEL_DEFAULT_IMAGE);
  // Must come before Layout, which reads the headers without bounds checks; an image that could
  // not be read arrives here empty.
  ASSERT_GT(bytes.size(), 0x400u);
  // The layout is computed before the change, so its offsets still describe the original headers
  // even when the case shortens the file or damages the fields they came from.
  GetParam().spoil(bytes, Layout(bytes));
  try {
    sim::PeImage::Parse(std::move(bytes));
    FAIL() << "accepted";
  } catch (const sim::SimError& e) {
    EXPECT_THAT(e.what(), HasSubstr(GetParam().reason));
  }
}

// A new row should break one rule and leave the others intact, or an earlier check may refuse the
// file with a different reason. Where one change would trip a second check, the row adjusts that
// field too, as the cut relocation directory does with the size of .reloc.
const Spoilt kSpoilt[] = {
    {"empty", [](Bytes& b, const Layout&) { b.clear(); }, "truncated: 0 bytes cannot hold the 64-byte DOS header"},
    {"truncated in the DOS header", [](Bytes& b, const Layout&) { b.resize(40); }, "truncated: 40 bytes"},
    {"truncated in the optional header", [](Bytes& b, const Layout& l) { b.resize(l.optional + 100); },
     "truncated: the optional header runs past the end of the file"},
    {"truncated in the section table", [](Bytes& b, const Layout& l) { b.resize(l.Section(l.count - 1) + 8); },
     "truncated: the section table runs past the end of the file"},
    {"truncated in the code", [](Bytes& b, const Layout& l) { b.resize(Get32(b, l.Named(b, ".text") + 20) + 16); },
     "section 1 (.text): its raw data"},
    {"no MZ", [](Bytes& b, const Layout&) { b[1] = 'X'; }, "no MZ signature at offset 0"},
    {"PE header past the end", [](Bytes& b, const Layout&) { Put32(b, 0x3C, static_cast<std::uint32_t>(b.size())); },
     "the PE header at offset"},
    {"no PE signature", [](Bytes& b, const Layout& l) { b[l.pe + 1] = 'X'; }, "no PE signature at offset"},
    {"i386", [](Bytes& b, const Layout& l) { Put16(b, l.file, 0x014C); }, "machine 0x014C is not x86-64 (0x8664)"},
    {"ARM64", [](Bytes& b, const Layout& l) { Put16(b, l.file, 0xAA64); }, "machine 0xAA64 is not x86-64 (0x8664)"},
    {"relocations stripped", [](Bytes& b, const Layout& l) { b[l.file + 18] |= 0x01; }, "relocations are stripped"},
    {"PE32", [](Bytes& b, const Layout& l) { Put16(b, l.optional, 0x10B); }, "magic 0x10B is not PE32+ (0x20B)"},
    {"an EFI application", [](Bytes& b, const Layout& l) { Put16(b, l.optional + 68, 10); },
     "subsystem 10 is not an EFI runtime driver (12)"},
    {"a boot service driver", [](Bytes& b, const Layout& l) { Put16(b, l.optional + 68, 11); },
     "subsystem 11 is not an EFI runtime driver (12)"},
    {"sections 512-byte aligned", [](Bytes& b, const Layout& l) { Put32(b, l.optional + 32, 512); },
     "section alignment 512"},
    {"a section's data outside the file",
     [](Bytes& b, const Layout& l) { Put32(b, l.Named(b, ".data") + 20, static_cast<std::uint32_t>(b.size())); },
     "(.data): its raw data"},
    {"a section outside the image", [](Bytes& b, const Layout& l) { Put32(b, l.Named(b, ".reloc") + 8, 0x100000); },
     "lies outside the size of image"},
    {"overlapping sections",
     [](Bytes& b, const Layout& l) { Put32(b, l.Named(b, ".data") + 12, Get32(b, l.Named(b, ".text") + 12)); },
     "overlaps the headers or the section before it"},
    {"writable code", [](Bytes& b, const Layout& l) { b[l.Named(b, ".text") + 39] |= 0x80; },
     "section 1 (.text) is both writable and executable"},
    {"an import table", [](Bytes& b, const Layout& l) { Put32(b, l.Directory(1) + 4, 40); }, "import table"},
    {"relocation directory outside the sections", [](Bytes& b, const Layout& l) { Put32(b, l.Directory(5), 0x100000); },
     "the base relocation directory"},
    {"a relocation block past its directory",
     [](Bytes& b, const Layout& l) {
       // The directory gives an RVA, which must be turned into a file offset before patching. A
       // block starts with its page RVA, followed at + 4 by its size in bytes, header included.
       const std::size_t block = l.FileOffset(b, Get32(b, l.Directory(5)));
       // The first block starts where the directory starts, so a size 8 larger than the
       // directory's ends 8 bytes past it, however many blocks there are.
       Put32(b, block + 4, Get32(b, l.Directory(5) + 4) + 8);
     },
     "relocation block at offset 0x0"},
    {"a relocation directory cut inside a block",
     [](Bytes& b, const Layout& l) {
       const std::size_t block = l.FileOffset(b, Get32(b, l.Directory(5)));
       // With a first block of 12 bytes the directory becomes 16: the block itself still fits, and
       // the 4 bytes left over cannot hold the 8-byte header of another.
       Put32(b, l.Directory(5) + 4, Get32(b, block + 4) + 4);  // the first block, then half a header
       // The section holds the longer directory (its file data is padded).
       Put32(b, l.Named(b, ".reloc") + 8, Get32(b, l.Directory(5) + 4));
     },
     "runs past the relocation directory"},
    {"a relocation block of 4 bytes",
     [](Bytes& b, const Layout& l) { Put32(b, l.FileOffset(b, Get32(b, l.Directory(5))) + 4, 4); },
     "has a size of 4 bytes"},
    {"a 32-bit relocation",
     [](Bytes& b, const Layout& l) {
       // The first entry follows the 8-byte block header.
       const std::size_t entry = l.FileOffset(b, Get32(b, l.Directory(5))) + 8;
       // An entry is 16 bits, the type in the top four and the offset in the page below, so only
       // the high half of its second byte changes. A DIR64 entry 0xA123, stored as 23 A1, becomes
       // 23 31, which is 0x3123: type 3 at the same offset.
       b[entry + 1] = static_cast<std::uint8_t>((b[entry + 1] & 0x0F) | 0x30);  // type 3, HIGHLOW
     },
     "relocation type 3 at RVA"},
    {"a relocation outside every section",
     [](Bytes& b, const Layout& l) { Put32(b, l.FileOffset(b, Get32(b, l.Directory(5))), 0x00F00000); },
     "DIR64 relocation at RVA 0xF0"},
    {"entry point in data",
     [](Bytes& b, const Layout& l) { Put32(b, l.optional + 16, Get32(b, l.Named(b, ".data") + 12)); },
     "lies outside every executable section"},
    {"entry point past the image", [](Bytes& b, const Layout& l) { Put32(b, l.optional + 16, 0x7FFFFFFF); },
     "the entry point 0x7FFFFFFF lies outside every executable section"},
    {"a huge image", [](Bytes& b, const Layout& l) { Put32(b, l.optional + 56, 0x40000000); },
     "larger than the loader's limit of 64 MiB"},
};

// GoogleTest accepts only letters, digits and underscores in a parameter name and requires names
// to be unique. Two rows whose descriptions differ only in spaces or punctuation would therefore
// clash: "no MZ" becomes noMZ.
INSTANTIATE_TEST_SUITE_P(Cases, PeImageRefuses, ::testing::ValuesIn(kSpoilt),
                         [](const ::testing::TestParamInfo<Spoilt>& info) {
                           std::string name;
                           for (const char* c = info.param.what; *c != 0; ++c) {
                             // The cast matters because isalnum is undefined for negative values
                             // other than EOF, which a plain char may hold.
                             if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                           }
                           return name;
                         });

// Compares the whole message, unlike the cases above, so the path and the wording are both fixed.
TEST(PeImage, AFileThatIsNotThereIsNamed) {
  try {
    sim::PeImage::ReadFile("/nonexistent/Brisel-x.efi");
    FAIL() << "read";
  } catch (const sim::SimError& e) {
    EXPECT_STREQ(e.what(), "cannot load image /nonexistent/Brisel-x.efi: no such file");
  }
}

#endif  // BRISEL_DEFAULT_IMAGE

}  // namespace

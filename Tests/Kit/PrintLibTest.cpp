// The kit's ASCII formatter: line feeds of the format become carriage return
// plus line feed while inserted text stays unchanged, %a %d %r %%, the cut at
// the buffer's end with the NUL always written, and the length it returns.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "KitTestSupport.h"

#include <Base.h>
#include <Library/PrintLib.h>

namespace {

constexpr size_t kMessageBufferSize = 256;  // what every caller in the driver passes
constexpr char kUntouched = 0x55;           // fill that the formatter must not overwrite
constexpr size_t kSlack = 64;               // room past the buffer to catch overruns

struct Printed {
  std::string text;     // the buffer up to its NUL
  UINTN length;         // what the formatter returned
  bool terminated;      // a NUL at [length]
  bool slackUntouched;  // nothing written at or past [size]
};

// Formats into a buffer of `size` bytes that sits in a larger, pre-filled
// array, so that both a missing NUL and a write past the buffer show.
template <typename... Args>
Printed Print(size_t size, const char* format, Args... args) {
  std::vector<char> memory(size + kSlack, kUntouched);
  Printed out;
  out.length = AsciiSPrint(memory.data(), size, format, args...);
  out.terminated = out.length < size && memory[out.length] == '\0';
  out.text = out.terminated ? std::string(memory.data(), out.length) : std::string();
  out.slackUntouched = true;
  for (size_t i = size; i < memory.size(); ++i) {
    out.slackUntouched = out.slackUntouched && memory[i] == kUntouched;
  }
  return out;
}

// The way DebugPrint hands its arguments on: an EFIAPI variadic function
// that passes its argument list to AsciiVSPrint.
UINTN EFIAPI ForwardToVSPrint(CHAR8* buffer, UINTN size, const CHAR8* format, ...) {
  VA_LIST marker;
  VA_START(marker, format);
  UINTN length = AsciiVSPrint(buffer, size, format, marker);
  VA_END(marker);
  return length;
}

class PrintLibTest : public ::testing::Test {
 protected:
  // A fresh recorder of the debug library double's assertion reports.
  void SetUp() override { recorder_ = &kittest::Attach(); }
  const std::vector<std::string>& Asserts() const { return recorder_->asserts; }
  // A well-formed call must not trip the formatter's own checks.
  void ExpectNoAsserts() { EXPECT_TRUE(Asserts().empty()) << Asserts().size() << " assertion reports"; }

  void ExpectPrinted(const Printed& p, const std::string& expected) {
    EXPECT_EQ(p.text, expected);
    EXPECT_EQ(p.length, expected.size());
    EXPECT_TRUE(p.terminated) << "no NUL after the text";
    EXPECT_TRUE(p.slackUntouched) << "written past the buffer";
    ExpectNoAsserts();
  }

  kittest::Recorder* recorder_ = nullptr;
};

// ---------------------------------------------------------------------------
// Plain text and line feeds of the format.

struct TextCase {
  const char* format;
  const char* expected;
};

TEST_F(PrintLibTest, LineFeedsOfTheFormatBecomeCarriageReturnAndLineFeed) {
  const TextCase cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"\n", "\r\n"},
      {"\n\n", "\r\n\r\n"},
      {"one\ntwo\n", "one\r\ntwo\r\n"},
      {"\nASSERT\n", "\r\nASSERT\r\n"},
      // A carriage return of the format is an ordinary character: it stays,
      // and the line feed after it still gets its own.
      {"a\r\nb", "a\r\r\nb"},
      {"100%%\n", "100%\r\n"},
      {"%%%%", "%%"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("format \"") + c.format + "\"");
    ExpectPrinted(Print(kMessageBufferSize, c.format), c.expected);
  }
}

// ---------------------------------------------------------------------------
// %a

struct StringCase {
  const char* format;
  const char* argument;
  const char* expected;
};

TEST_F(PrintLibTest, StringsAreInsertedUnchanged) {
  const StringCase cases[] = {
      {"%a", "Brisel", "Brisel"},
      {"[%a]", "", "[]"},
      // Line feeds and percent signs inside inserted text are not touched.
      {"<%a>", "x\ny", "<x\ny>"},
      {"%a\n", "line\n", "line\n\r\n"},
      {"%a", "50%d%%", "50%d%%"},
      {"%a", "\r\n", "\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("format \"") + c.format + "\" argument \"" + c.argument + "\"");
    ExpectPrinted(Print(kMessageBufferSize, c.format, c.argument), c.expected);
  }
}

TEST_F(PrintLibTest, ANullStringIsWrittenAsAMarker) {
  ExpectPrinted(Print(kMessageBufferSize, "[%a]", static_cast<const char*>(nullptr)), "[<null string>]");
}

// ---------------------------------------------------------------------------
// %d

struct DecimalCase {
  INT32 value;
  const char* expected;
};

TEST_F(PrintLibTest, DecimalsOfSigned32BitValues) {
  const DecimalCase cases[] = {
      {0, "0"},
      {1, "1"},
      {-1, "-1"},
      {9, "9"},
      {10, "10"},
      {-10, "-10"},
      {1234567890, "1234567890"},
      {-1234567890, "-1234567890"},
      {2147483647, "2147483647"},
      {-2147483647 - 1, "-2147483648"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    ExpectPrinted(Print(kMessageBufferSize, "%d", c.value), c.expected);
    ExpectPrinted(Print(kMessageBufferSize, "(%d)", static_cast<UINT32>(c.value)), std::string("(") + c.expected + ")");
  }
}

// DebugAssert passes its line number as a 64-bit UINTN: the value printed
// is that of its low 32 bits.
TEST_F(PrintLibTest, DecimalOfA64BitArgumentIsItsLow32Bits) {
  const struct {
    UINTN value;
    const char* expected;
  } cases[] = {
      {42, "42"},
      {0x100000007ull, "7"},
      {0xFFFFFFFFull, "-1"},
      {0xFFFFFFFF80000000ull, "-2147483648"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    ExpectPrinted(Print(kMessageBufferSize, "%d", c.value), c.expected);
  }
}

// ---------------------------------------------------------------------------
// %r

struct StatusCase {
  UINTN status;
  const char* expected;
};

TEST_F(PrintLibTest, StatusesByName) {
  const StatusCase cases[] = {
      {0x0, "Success"},
      {0x8000000000000001ull, "Load Error"},
      {0x8000000000000002ull, "Invalid Parameter"},
      {0x8000000000000003ull, "Unsupported"},
      {0x8000000000000004ull, "Bad Buffer Size"},
      {0x8000000000000005ull, "Buffer Too Small"},
      {0x8000000000000006ull, "Not Ready"},
      {0x8000000000000007ull, "Device Error"},
      {0x8000000000000008ull, "Write Protected"},
      {0x8000000000000009ull, "Out of Resources"},
      {0x800000000000000Aull, "Volume Corrupt"},
      {0x800000000000000Bull, "Volume Full"},
      {0x800000000000000Cull, "No Media"},
      {0x800000000000000Dull, "Media changed"},
      {0x800000000000000Eull, "Not Found"},
      {0x800000000000000Full, "Access Denied"},
      {0x8000000000000010ull, "No Response"},
      {0x8000000000000011ull, "No mapping"},
      {0x8000000000000012ull, "Time out"},
      {0x8000000000000013ull, "Not started"},
      {0x8000000000000014ull, "Already started"},
      {0x8000000000000015ull, "Aborted"},
      {0x8000000000000016ull, "ICMP Error"},
      {0x8000000000000017ull, "TFTP Error"},
      {0x8000000000000018ull, "Protocol Error"},
      {0x8000000000000019ull, "Incompatible Version"},
      {0x800000000000001Aull, "Security Violation"},
      {0x800000000000001Bull, "CRC Error"},
      {0x800000000000001Cull, "End of Media"},
      {0x800000000000001Full, "End of File"},
      {0x8000000000000020ull, "Invalid Language"},
      {0x8000000000000021ull, "Compromised Data"},
      {0x1, "Warning Unknown Glyph"},
      {0x2, "Warning Delete Failure"},
      {0x3, "Warning Write Failure"},
      {0x4, "Warning Buffer Too Small"},
      {0x5, "Warning Stale Data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    ExpectPrinted(Print(kMessageBufferSize, "%r", c.status), c.expected);
  }
}

// Eight digits of the low 32 bits; the error bit (bit 63) is not among them.
TEST_F(PrintLibTest, StatusesWithoutANameAreEightHexDigitsOfTheLow32Bits) {
  const StatusCase cases[] = {
      {0x8000000000000064ull, "00000064"},
      // Error numbers 29 and 30 have no name; 34 lies past the last one.
      {0x800000000000001Dull, "0000001D"},
      {0x800000000000001Eull, "0000001E"},
      {0x8000000000000022ull, "00000022"},
      {0x8000000000000000ull, "00000000"},
      {0x80000000DEADBEEFull, "DEADBEEF"},
      // Warnings past the last one, and values that are neither.
      {0x6, "00000006"},
      {0xABCDEF, "00ABCDEF"},
      {0x123456789ABCDEF0ull, "9ABCDEF0"},
      {0x7FFFFFFFFFFFFFFFull, "FFFFFFFF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    ExpectPrinted(Print(kMessageBufferSize, "%r", c.status), c.expected);
  }
}

// ---------------------------------------------------------------------------
// The driver's own texts, with several arguments taken in order.

TEST_F(PrintLibTest, TheDriversTexts) {
  ExpectPrinted(Print(kMessageBufferSize, "ASSERT [%a] %a(%d): %a\n", "Brisel", "ResetDxe/Brisel.cpp",
                      static_cast<UINTN>(287), "!EFI_ERROR (Status)"),
                "ASSERT [Brisel] ResetDxe/Brisel.cpp(287): !EFI_ERROR (Status)\r\n");
  ExpectPrinted(
      Print(kMessageBufferSize, "\nASSERT_EFI_ERROR (Status = %r)\n", static_cast<UINTN>(0x800000000000000Eull)),
      "\r\nASSERT_EFI_ERROR (Status = Not Found)\r\n");
  ExpectPrinted(
      Print(kMessageBufferSize, "\nASSERT_RETURN_ERROR (Status = %r)\n", static_cast<UINTN>(0x8000000000000007ull)),
      "\r\nASSERT_RETURN_ERROR (Status = Device Error)\r\n");
  ExpectPrinted(Print(kMessageBufferSize, "[ZelBrisel] ResetSystem invoked:  ResetType = %d\n", static_cast<UINT32>(1)),
                "[ZelBrisel] ResetSystem invoked:  ResetType = 1\r\n");
}

TEST_F(PrintLibTest, AnArgumentListHandedOnFormatsAsTheDirectCallDoes) {
  char buffer[kMessageBufferSize];
  const UINTN length = ForwardToVSPrint(buffer, sizeof(buffer), "%a(%d) %r\n", "File.cpp", static_cast<UINTN>(12),
                                        static_cast<UINTN>(0x8000000000000002ull));
  EXPECT_STREQ(buffer, "File.cpp(12) Invalid Parameter\r\n");
  EXPECT_EQ(length, std::strlen("File.cpp(12) Invalid Parameter\r\n"));
  ExpectNoAsserts();
}

// A percent sign before anything but a, d, r or % is written as it stands
// and takes no argument: the arguments after it stay with their specifiers.
TEST_F(PrintLibTest, OtherSpecifiersAreCopiedAndTakeNoArgument) {
  ExpectPrinted(Print(kMessageBufferSize, "%x %a", "next"), "%x next");
  ExpectPrinted(Print(kMessageBufferSize, "%08d|%d", 5), "%08d|5");
  ExpectPrinted(Print(kMessageBufferSize, "end %"), "end %");
  ExpectPrinted(Print(kMessageBufferSize, "%\n"), "%\r\n");
}

// ---------------------------------------------------------------------------
// The cut at the buffer's end: at most size - 1 characters, then the NUL.

TEST_F(PrintLibTest, TextIsCutTo255CharactersOfA256ByteBuffer) {
  const std::string a300(300, 'A');
  const std::string a255(255, 'A');

  // The format itself too long.
  ExpectPrinted(Print(kMessageBufferSize, a300.c_str()), a255);
  // Inserted text too long.
  ExpectPrinted(Print(kMessageBufferSize, "%a", a300.c_str()), a255);
  ExpectPrinted(Print(kMessageBufferSize, ">%a", a300.c_str()), ">" + std::string(254, 'A'));
  // Exactly 255 characters fit whole.
  ExpectPrinted(Print(kMessageBufferSize, a255.c_str()), a255);
  ExpectPrinted(Print(kMessageBufferSize, "%a", a255.c_str()), a255);
}

TEST_F(PrintLibTest, TheCutCanFallInsideALineEndOrANumberOrAName) {
  const std::string a250(250, 'A');
  const std::string a254(254, 'A');
  const std::string a253(253, 'A');

  // The carriage return is the 255th character: the line feed is cut.
  ExpectPrinted(Print(kMessageBufferSize, (a254 + "\n").c_str()), a254 + "\r");
  // Both fit.
  ExpectPrinted(Print(kMessageBufferSize, (a253 + "\n").c_str()), a253 + "\r\n");
  // Digits and names are cut like any other text.
  ExpectPrinted(Print(kMessageBufferSize, (a250 + "%d").c_str(), -1234567890), a250 + "-1234");
  ExpectPrinted(Print(kMessageBufferSize, (a250 + "%r").c_str(), static_cast<UINTN>(0x800000000000000Eull)),
                a250 + "Not F");
  ExpectPrinted(Print(kMessageBufferSize, (a250 + "%r").c_str(), static_cast<UINTN>(0x8000000000000064ull)),
                a250 + "00000");
  ExpectPrinted(Print(kMessageBufferSize, (a254 + "%%").c_str()), a254 + "%");
}

TEST_F(PrintLibTest, OtherBufferSizesKeepTheSameRule) {
  const struct {
    size_t size;
    const char* format;
    const char* expected;
  } cases[] = {
      {1, "text", ""}, {2, "text", "t"}, {2, "\n", "\r"}, {3, "\n", "\r\n"}, {5, "%d", "-123"}, {6, "%d", "-1234"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    ExpectPrinted(Print(c.size, c.format, -1234567890), c.expected);
  }
}

TEST_F(PrintLibTest, TheNulIsWrittenEvenForAnEmptyText) {
  // Print pre-fills the buffer, so a missing NUL shows as "not terminated".
  ExpectPrinted(Print(kMessageBufferSize, ""), "");
  ExpectPrinted(Print(kMessageBufferSize, "%a", ""), "");
}

TEST_F(PrintLibTest, ABufferOfSizeZeroIsNotWritten) {
  char memory[8];
  std::memset(memory, kUntouched, sizeof(memory));
  EXPECT_EQ(AsciiSPrint(memory, 0, "text"), 0u);
  for (char c : memory) {
    EXPECT_EQ(c, kUntouched);
  }
  ExpectNoAsserts();
}

// ---------------------------------------------------------------------------
// Bad arguments: reported through the debug library, and no crash.

TEST_F(PrintLibTest, ANullFormatIsReportedAndGivesAnEmptyText) {
  std::vector<char> memory(kMessageBufferSize, kUntouched);
  EXPECT_EQ(AsciiSPrint(memory.data(), memory.size(), nullptr), 0u);
  EXPECT_EQ(memory[0], '\0');
  ASSERT_EQ(Asserts().size(), 1u);
  EXPECT_EQ(Asserts()[0], "FormatString != ((void *) 0)");
}

TEST_F(PrintLibTest, ANullBufferIsReportedAndNothingIsWritten) {
  EXPECT_EQ(AsciiSPrint(nullptr, kMessageBufferSize, "text"), 0u);
  ASSERT_EQ(Asserts().size(), 1u);
  EXPECT_EQ(Asserts()[0], "StartOfBuffer != ((void *) 0)");
}

}  // namespace

// DebugVPrint on its own, for what no scenario can reach (the driver's own
// messages are DEBUG_INFO and DEBUG_ERROR with a format): a message whose
// level has no bit of the hook levels but passes the print level, and a
// NULL format. The debug, print level and console routines are linked in
// from the driver's host build and attached to a machine whose driver has
// set up the UARTs; their print level is the image value (declared by the
// default variant's AutoGen.h), patched here.
#include <gtest/gtest.h>

#include <string>

// The simulator first: the driver's library headers bring the kit's macros
// (PcdLib.h's PcdGet8 and the like), which must not rewrite its names.
#include "Sim/Machine/Machine.h"

#include <Uefi.h>
#include <Host/HostConnector.h>
#include <Library/DebugLib.h>

extern "C" VOID EFIAPI BriselHostAttach(CONST BRISEL_HOST_CONNECTOR* Connector);

namespace {

class DebugVPrintTest : public ::testing::Test {
 protected:
  void SetUp() override {
    machine_ = std::make_unique<sim::Machine>(sim::HostModule::ForVariant("default"));
    ASSERT_EQ(machine_->Load(), EFI_SUCCESS);
    BriselHostAttach(&machine_->Connector());
    loaded_ = machine_->Trace().size();
  }
  void TearDown() override { BriselHostAttach(nullptr); }

  // What both UARTs sent; the test fails if they differ.
  std::string Text() {
    const std::string first = machine_->Serial(0x3F8).text;
    EXPECT_EQ(machine_->Serial(0x2F8).text, first);
    return first;
  }
  // Writes to a transmit holding register since the load.
  std::size_t ThrWrites() const {
    std::size_t n = 0;
    for (std::size_t i = loaded_; i < machine_->Trace().size(); ++i) {
      const sim::TraceEntry e = machine_->Trace().At(i);
      n += e.kind == sim::TraceKind::Io && e.dir == sim::IoDir::Out && (e.port == 0x3F8 || e.port == 0x2F8);
    }
    return n;
  }

  std::unique_ptr<sim::Machine> machine_;
  std::size_t loaded_ = 0;
};

// Level 0x4 has no bit of 0x80000042, so the text is formatted only once it
// has passed the print level, and then written.
TEST_F(DebugVPrintTest, AMessageOutsideTheHookLevelsIsFormattedWhenItPasses) {
  for (const UINT32 level : {0x4u, 0x40u}) {
    SCOPED_TRACE(level);
    _gPcd_BinaryPatch_PcdDebugPrintErrorLevel = level;
    DebugPrint(0x4, "late %d\n", 7);
  }
  EXPECT_EQ(Text(), "late 7\r\n");
}

// A NULL format: the report names the check, 0xD2 goes to port 0xCB0, the
// breakpoint follows, and the message counts as empty: nothing is written
// to either transmitter.
TEST_F(DebugVPrintTest, ANullFormatIsReportedAndWritesNothing) {
  _gPcd_BinaryPatch_PcdDebugPrintErrorLevel = 0x80000040;
  const std::size_t breakpoints = machine_->GetBoard().Cpu().Breakpoints();
  DebugPrint(0x40, nullptr);
  const std::string text = Text();
  const std::string prefix = "ASSERT [Brisel] MdePkg/Library/BaseDebugLibSerialPort/DebugLib.cpp(";
  const std::string suffix = "): Format != ((void *) 0)\r\n";
  ASSERT_EQ(text.rfind(prefix, 0), 0u) << text;
  ASSERT_GT(text.size(), prefix.size() + suffix.size()) << text;
  EXPECT_EQ(text.substr(text.size() - suffix.size()), suffix) << text;
  EXPECT_EQ(ThrWrites(), 2 * text.size());
  EXPECT_EQ(machine_->GetBoard().Cpu().Breakpoints(), breakpoints + 1);
  const auto codes = machine_->Trace().Io({0xCB0});
  ASSERT_EQ(codes.size(), 1u);
  EXPECT_EQ(codes[0], sim::Out8(0xCB0, 0xD2));
}

// A message passes the print level when its level shares one bit with it:
// 0x42 against 0x40, and against 0x02.
TEST_F(DebugVPrintTest, AMessageSharingOneBitWithThePrintLevelIsWritten) {
  for (const UINT32 level : {0x40u, 0x02u}) {
    SCOPED_TRACE(level);
    _gPcd_BinaryPatch_PcdDebugPrintErrorLevel = level;
    DebugPrint(0x42, "one bit %d\n", static_cast<int>(level));
  }
  EXPECT_EQ(Text(), "one bit 64\r\none bit 2\r\n");
}

// A message formatted to 300 characters reaches both UARTs as exactly its
// first 255: the 256-byte buffer of the call and its NUL.
TEST_F(DebugVPrintTest, AMessageOf300CharactersIsCutTo255) {
  _gPcd_BinaryPatch_PcdDebugPrintErrorLevel = 0x40;
  std::string text(300, ' ');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('A' + i % 26);
  DebugPrint(0x40, "%a", text.c_str());
  EXPECT_EQ(Text(), text.substr(0, 255));
  EXPECT_EQ(ThrWrites(), 2u * 255u);
}

}  // namespace

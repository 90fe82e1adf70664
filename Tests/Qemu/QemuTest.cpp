// The shipped driver image on QEMU's q35 and pc machines, loaded by our own
// firmware (Qemu/). One QEMU run per case (shared with the cases that boot
// the same, see QemuRun.cpp). What is compared:
//   - the text on both UARTs (files), byte for byte;
//   - the firmware's report lines on the first UART (Qemu/README.md);
//   - the port accesses QEMU itself saw (its trace), cut to the driver's
//     load or its ResetSystem call;
//   - QEMU's exit: 0 when the guest reset the machine (-no-reboot), 33 when
//     our firmware finished, 35 on a firmware fault.
// Expected values are the hardware's and the firmware's facts: reset
// control values, divisors, the reset message's text.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Tests/Qemu/QemuRun.h"
#include "Tests/TestRegex.h"

namespace qemutest {
namespace {

const std::vector<std::string> kMachines = {"q35", "pc"};

std::string ResetMessage(const std::string& type) {
  return "[ZelBrisel] ResetSystem invoked:  ResetType = " + type + "\r\n";
}

class QemuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(QemuBinary().empty())
        << "qemu-system-x86_64 is not installed (not on PATH): these tests run the driver image under QEMU. "
           "Install the Debian package qemu-system-x86 (bash .ci/run installs it).";
  }
};

// Every run must have booted our firmware and ended in one of the three
// known ways within the time bound.
void ExpectRan(const QemuRun& run) {
  EXPECT_FALSE(run.timedOut) << run.Summary();
  EXPECT_FALSE(run.Report("fault").has_value()) << run.Summary();
  EXPECT_TRUE(run.Report("load status=").has_value()) << "the firmware never reported the load\n" << run.Summary();
}

std::vector<PortAccess> Writes(const std::vector<PortAccess>& accesses) {
  std::vector<PortAccess> out;
  std::copy_if(accesses.begin(), accesses.end(), std::back_inserter(out), [](const PortAccess& a) { return a.write; });
  return out;
}

bool Touches(const std::vector<PortAccess>& accesses, unsigned port) {
  return std::any_of(accesses.begin(), accesses.end(), [port](const PortAccess& a) { return a.port == port; });
}

// ---------------------------------------------------------------------------
// Console text: the reset message reaches both QEMU UARTs, ending in CR LF,
// when the print level has bit 0x40 (DEBUG_INFO); the level comes from
// CMOS 0x7A..0x7D (0x7A least significant) or from the level hand-off
// block, which takes precedence even when it holds 0.

struct TextCase {
  const char* name;
  const char* append;
  const char* level;   // as the debug mask protocol reports it after the load
  std::string text;    // on each UART
  bool cmosLevelRead;  // the driver reads CMOS 0x7A..0x7D during the load
};

const TextCase kTextCases[] = {
    {"CmosLevelInfo", "cmos=0x7A:0x40 reset=3", "0x00000040", ResetMessage("3"), true},
    {"CmosLevelAllFourBytes", "cmos=0x7A:0x42,0x7B:0x00,0x7C:0x00,0x7D:0x80 reset=4", "0x80000042", ResetMessage("4"),
     true},
    {"CmosLevelWithoutInfo", "cmos=0x7A:0x02,0x7D:0x80 reset=3", "0x80000002", "", true},
    {"HobLevelInfo", "level-hob=0x40 reset=3", "0x00000040", ResetMessage("3"), false},
    {"HobLevelZeroWinsOverCmos", "level-hob=0 cmos=0x7A:0x40 reset=3", "0x00000000", "", false},
    {"TypeAsSignedDecimal", "cmos=0x7A:0x40 reset=0xFFFFFFFF", "0x00000040", ResetMessage("-1"), true},
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class ConsoleTextTest : public QemuTest, public ::testing::WithParamInterface<std::tuple<std::string, TextCase>> {};

TEST_P(ConsoleTextTest, ReachesBothUartsAsTheLevelSelects) {
  const auto& [machine, c] = GetParam();
  const QemuRun run = RunQemu(machine, c.append);
  ExpectRan(run);
  EXPECT_EQ(run.status, kExitFirmwareDone) << run.Summary();
  EXPECT_EQ(run.com2, c.text) << run.Summary();
  EXPECT_EQ(run.DriverTextOnCom1(), c.text) << run.Summary();
  const auto load = run.Report("load status=");
  ASSERT_TRUE(load);
  EXPECT_NE(load->find(std::string("debug-mask=") + c.level), std::string::npos) << *load;
  // The CMOS level is read through index 0x7A at port 0x70 only when no
  // hand-off block gave one.
  const std::vector<PortAccess> load_writes = Writes(run.LoadAccesses());
  const bool cmos_level_read =
      std::find(load_writes.begin(), load_writes.end(), PortAccess{true, 0x70, 0x7A, 1}) != load_writes.end();
  EXPECT_EQ(cmos_level_read, c.cmosLevelRead) << Describe(run.LoadAccesses());
}

INSTANTIATE_TEST_SUITE_P(Qemu, ConsoleTextTest,
                         ::testing::Combine(::testing::ValuesIn(kMachines), ::testing::ValuesIn(kTextCases)),
                         [](const auto& info) { return std::get<0>(info.param) + "_" + std::get<1>(info.param).name; });

// ---------------------------------------------------------------------------
// Speed: CMOS byte 0x6F bits 2:1 select 115200 (divisor 1), 57600 (2),
// 19200 (6) or 9600 (12) bit/s; the other bits do not matter. The firmware
// reads both UARTs' divisor latches back after the load, and QEMU's trace
// shows the programming sequence on each.

struct SpeedCase {
  unsigned cmos6F;
  unsigned divisor;
};

const SpeedCase kSpeedCases[] = {{0x00, 1}, {0x02, 2}, {0x04, 6}, {0x06, 12}, {0xF9, 1}, {0xFF, 12}};

void PrintTo(const SpeedCase& c, std::ostream* os) { *os << "CMOS 0x6F = " << c.cmos6F; }

class SpeedTest : public QemuTest, public ::testing::WithParamInterface<std::tuple<std::string, SpeedCase>> {};

TEST_P(SpeedTest, Cmos6FSelectsTheDivisorOfBothUarts) {
  const auto& [machine, c] = GetParam();
  char append[64];
  std::snprintf(append, sizeof append, "cmos=0x6F:0x%02X", c.cmos6F);
  const QemuRun run = RunQemu(machine, append);
  ExpectRan(run);
  EXPECT_EQ(run.status, kExitFirmwareDone) << run.Summary();
  for (const unsigned base : {0x3F8u, 0x2F8u}) {
    char prefix[32], expected[64];
    std::snprintf(prefix, sizeof prefix, "after uart 0x%X ", base);
    std::snprintf(expected, sizeof expected, "lcr=0x03 divisor=%u ier=0x00", c.divisor);
    const auto uart = run.Report(prefix);
    ASSERT_TRUE(uart) << run.Summary();
    EXPECT_NE(uart->find(expected), std::string::npos) << *uart;
    // LCR := 0x80 (DLAB), DLM, DLL, LCR := 0x03 (8N1), FCR 0x00 then 0x01
    // (FIFOs on), IER 0, MCR 0, in this order.
    const std::vector<PortAccess> expected_writes = {{true, base + 3, 0x80, 1},
                                                     {true, base + 1, c.divisor >> 8, 1},
                                                     {true, base + 0, c.divisor & 0xFF, 1},
                                                     {true, base + 3, 0x03, 1},
                                                     {true, base + 2, 0x00, 1},
                                                     {true, base + 2, 0x01, 1},
                                                     {true, base + 1, 0x00, 1},
                                                     {true, base + 4, 0x00, 1}};
    const std::vector<PortAccess> writes = Writes(run.LoadAccesses());
    const auto found = std::search(writes.begin(), writes.end(), expected_writes.begin(), expected_writes.end());
    EXPECT_NE(found, writes.end()) << "expected, in order:\n"
                                   << Describe(expected_writes) << "QEMU saw:\n"
                                   << Describe(writes);
  }
}

INSTANTIATE_TEST_SUITE_P(Qemu, SpeedTest,
                         ::testing::Combine(::testing::ValuesIn(kMachines), ::testing::ValuesIn(kSpeedCases)),
                         [](const auto& info) {
                           char name[48];
                           std::snprintf(name, sizeof name, "%s_Cmos6F_%02X", std::get<0>(info.param).c_str(),
                                         std::get<1>(info.param).cmos6F);
                           return std::string(name);
                         });

// ---------------------------------------------------------------------------
// Resets through 0xCF9: the machine resets (QEMU exits under -no-reboot)
// right after the two writes, and the reset message is the last text on
// both UARTs. On pc, PM register 0x10 reads 0xFF (nothing decodes
// 0xCD6/0xCD7), so the write back shows which kind the driver chose: 0xFF
// for cold (bit 1 set), 0xFD for warm (bit 1 cleared).

struct ResetCase {
  const char* name;
  const char* append;
  const char* type;        // as the message prints it
  unsigned first, second;  // the writes to 0xCF9
  unsigned pcPm10;         // the value written back to PM register 0x10 on pc
  bool variableRead;       // the driver reads "ColdResetNeeded"
};

const ResetCase kResetCases[] = {
    {"Warm", "cmos=0x7A:0x40 reset=warm", "1", 0x02, 0x06, 0xFD, true},
    {"Cold", "cmos=0x7A:0x40 reset=cold", "0", 0x02, 0x06, 0xFF, false},
    {"ColdFullReset", "cmos=0x7A:0x40 reset=cold full-reset=1", "0", 0x0A, 0x0E, 0xFF, false},
    {"WarmMadeColdByVariable", "cmos=0x7A:0x40 reset=warm variable=1", "1", 0x02, 0x06, 0xFF, true},
    {"WarmMadeFullResetByVariable", "cmos=0x7A:0x40 reset=warm variable=1 full-reset=1", "1", 0x0A, 0x0E, 0xFF, true},
    {"WarmAfterExitBootServices", "cmos=0x7A:0x40 reset=warm variable=1 exit-boot-services=1", "1", 0x02, 0x06, 0xFD,
     false},
    {"WarmAfterVirtualAddressChange", "cmos=0x7A:0x40 reset=warm exit-boot-services=1 virtual=1", "1", 0x02, 0x06, 0xFD,
     false},
};

void PrintTo(const ResetCase& c, std::ostream* os) { *os << c.name; }

class ResetTest : public QemuTest, public ::testing::WithParamInterface<std::tuple<std::string, ResetCase>> {};

TEST_P(ResetTest, ResetsTheMachineThroughCf9) {
  const auto& [machine, c] = GetParam();
  const QemuRun run = RunQemu(machine, c.append);
  ExpectRan(run);
  EXPECT_EQ(run.status, kExitOnReset) << run.Summary();
  EXPECT_FALSE(run.Report("done").has_value()) << "ResetSystem returned\n" << run.Summary();
  EXPECT_EQ(run.com2, ResetMessage(c.type)) << run.Summary();
  const std::string com1 = run.DriverTextOnCom1();
  EXPECT_EQ(com1, ResetMessage(c.type)) << run.Summary();

  // The last two accesses of the whole run are the reset control writes.
  const std::vector<PortAccess> reset = run.ResetAccesses();
  ASSERT_GE(reset.size(), 2u) << run.Summary();
  const std::vector<PortAccess> last(reset.end() - 2, reset.end());
  const std::vector<PortAccess> expected = {{true, 0xCF9, c.first, 1}, {true, 0xCF9, c.second, 1}};
  EXPECT_EQ(last, expected) << "QEMU saw:\n" << Describe(reset);
  EXPECT_EQ(run.accesses.back(), expected.back()) << "nothing may follow the reset";

  if (machine == "pc") {
    const std::vector<PortAccess> pm = {{true, 0xCD6, 0x10, 1}, {false, 0xCD7, 0xFF, 1}, {true, 0xCD7, c.pcPm10, 1}};
    const auto found = std::search(reset.begin(), reset.end(), pm.begin(), pm.end());
    EXPECT_NE(found, reset.end()) << "expected:\n" << Describe(pm) << "QEMU saw:\n" << Describe(reset);
  }

  const std::vector<std::string> calls = run.ServiceCalls();
  const bool read = std::any_of(calls.begin(), calls.end(), [](const std::string& s) {
    return s.rfind("VariableRead DB4B9AA9-459A-488C-A3E6-07E63CF20308 ColdResetNeeded", 0) == 0;
  });
  EXPECT_EQ(read, c.variableRead) << run.log;
}

INSTANTIATE_TEST_SUITE_P(Qemu, ResetTest,
                         ::testing::Combine(::testing::ValuesIn(kMachines), ::testing::ValuesIn(kResetCases)),
                         [](const auto& info) { return std::get<0>(info.param) + "_" + std::get<1>(info.param).name; });

// A warm reset that "ColdResetNeeded" turns cold clears the variable first
// (written back as one byte 0), before the reset writes.
TEST_F(QemuTest, ColdResetNeededIsClearedBeforeTheReset) {
  for (const std::string& machine : kMachines) {
    const QemuRun run = RunQemu(machine, "reset=warm variable=1");
    ExpectRan(run);
    EXPECT_EQ(run.status, kExitOnReset) << run.Summary();
    const std::vector<std::string> calls = run.ServiceCalls();
    const auto write = std::find_if(calls.begin(), calls.end(), [](const std::string& s) {
      return s.rfind("VariableWrite DB4B9AA9-459A-488C-A3E6-07E63CF20308 ColdResetNeeded", 0) == 0;
    });
    ASSERT_NE(write, calls.end()) << run.log;
    EXPECT_NE(write->find("size=1 value=0x00 -> 0x0"), std::string::npos) << *write;
  }
}

// ---------------------------------------------------------------------------
// Reset types the driver does not handle: the message, no reset control
// or PM access, and the call returns to the firmware, which says so.

TEST_F(QemuTest, UnhandledTypesReturnToTheFirmware) {
  for (const std::string& machine : kMachines) {
    for (const unsigned type : {3u, 4u, 0x80000000u}) {
      const std::string append = "cmos=0x7A:0x40 reset=" + std::to_string(type);
      const QemuRun run = RunQemu(machine, append);
      ExpectRan(run);
      const std::string printed = std::to_string(static_cast<int>(type));
      EXPECT_EQ(run.status, kExitFirmwareDone) << run.Summary();
      EXPECT_EQ(run.Reports().back(), "done: ResetSystem type=" + std::to_string(type) + " returned variable=absent")
          << run.Summary();
      EXPECT_EQ(run.com2, ResetMessage(printed)) << run.Summary();
      EXPECT_EQ(run.DriverTextOnCom1(), ResetMessage(printed)) << run.Summary();
      const std::vector<PortAccess> reset = run.ResetAccesses();
      EXPECT_FALSE(Touches(reset, 0xCF9) || Touches(reset, 0xCD6) || Touches(reset, 0xCD7)) << Describe(reset);
    }
  }
}

// Shutdown takes its ACPI block bases from PM registers 0x60..0x69, which
// QEMU's machines do not have. On pc they read 0xFF: the GPE0 enable
// register lands on 0xFFFF + 4 = 0x0003 (16-bit arithmetic) and PM1 on
// 0xFFFF, which the kit's port routines report as misaligned, each report
// followed by the code 0xD2 at port 0xCB0 and a breakpoint that the firmware
// resumes. On q35 the ports 0xCD6/0xCD7 belong to QEMU's own ACPI PCI
// hotplug block and read 0: bases of 0 are blocks the board never
// programmed, and the ports there are the DMA controller's, so nothing is
// written to any of them. Either way the machine stays on and the call
// returns.
TEST_F(QemuTest, ShutdownWithoutThePmRegistersReturns) {
  {
    const QemuRun run = RunQemu("pc", "cmos=0x7A:0x40 reset=shutdown");
    ExpectRan(run);
    EXPECT_EQ(run.status, kExitFirmwareDone) << run.Summary();
    const testregex::Regex text(R"(\[ZelBrisel\] ResetSystem invoked:  ResetType = 2\r\n)"
                                R"(ASSERT \[Brisel\] [^\r\n]+\(\d+\): \(Port & 3\) == 0\r\n)"
                                R"(ASSERT \[Brisel\] [^\r\n]+\(\d+\): \(Port & 1\) == 0\r\n)"
                                R"(ASSERT \[Brisel\] [^\r\n]+\(\d+\): \(Port & 1\) == 0\r\n)"
                                R"(ASSERT \[Brisel\] [^\r\n]+\(\d+\): \(Port & 1\) == 0\r\n)");
    EXPECT_TRUE(text.Match(run.com2)) << run.Summary();
    EXPECT_EQ(run.DriverTextOnCom1(), run.com2);
    const std::vector<PortAccess> writes = Writes(run.ResetAccesses());
    EXPECT_EQ(std::count(writes.begin(), writes.end(), PortAccess{true, 0xCB0, 0xD2, 1}), 4) << Describe(writes);
    const std::vector<std::string> reports = run.Reports();
    EXPECT_EQ(std::count_if(reports.begin(), reports.end(),
                            [](const std::string& r) { return r.rfind("breakpoint rip=image+", 0) == 0; }),
              4)
        << run.Summary();
  }
  {
    const QemuRun run = RunQemu("q35", "cmos=0x7A:0x40 reset=shutdown");
    ExpectRan(run);
    EXPECT_EQ(run.status, kExitFirmwareDone) << run.Summary();
    EXPECT_EQ(run.com2, ResetMessage("2")) << run.Summary();
    std::vector<PortAccess> low;  // writes to the DMA controller's ports 0x00..0x0F
    for (const PortAccess& a : Writes(run.ResetAccesses())) {
      if (a.port < 0x10) low.push_back(a);
    }
    EXPECT_TRUE(low.empty()) << Describe(low);
  }
}

// ---------------------------------------------------------------------------
// Load outcomes other than success.

TEST_F(QemuTest, FailedInstallReportsOnBothUartsAndPutsResetSystemBack) {
  for (const std::string& machine : kMachines) {
    const QemuRun run = RunQemu(machine, "cmos=0x7A:0x00,0x7D:0x80 fail-install=1");
    ExpectRan(run);
    EXPECT_EQ(run.status, kExitFirmwareDone) << run.Summary();
    // The status line at DEBUG_ERROR (bit 31), then the report, then the
    // breakpoint, which the firmware reports and resumes.
    const testregex::Regex text(R"(\r\nASSERT_EFI_ERROR \(Status = Out of Resources\)\r\n)"
                                R"(ASSERT \[Brisel\] ResetDxe/Brisel\.cpp\(\d+\): !EFI_ERROR \(Status\)\r\n)");
    EXPECT_TRUE(text.Match(run.com2)) << run.Summary();
    EXPECT_EQ(run.DriverTextOnCom1(), run.com2);
    EXPECT_TRUE(run.Report("breakpoint rip=image+").has_value()) << run.Summary();
    EXPECT_EQ(*run.Report("load status="),
              "load status=0x8000000000000009 reset-system=firmware reset-protocol=absent debug-mask=absent events=0 "
              "tpl=4");
  }
}

TEST_F(QemuTest, AnotherResetProviderMakesTheLoadUnsupported) {
  for (const std::string& machine : kMachines) {
    const QemuRun run = RunQemu(machine, "cmos=0x7A:0x40 reset-protocol-present=1");
    ExpectRan(run);
    EXPECT_EQ(run.status, kExitFirmwareDone) << run.Summary();
    EXPECT_EQ(run.com2, "");
    // The other provider's entry stays in the table.
    EXPECT_EQ(*run.Report("load status="),
              "load status=0x8000000000000003 reset-system=other reset-protocol=absent debug-mask=absent events=0 "
              "tpl=4");
  }
}

// ---------------------------------------------------------------------------
// The PCI UART discovery of the pci-uart-bridge1 variant (UART 01:00.0
// behind the bridge 00:1C.0) on QEMU's PCI serial card behind a PCI-to-PCI
// bridge. The BIOS that QEMU runs first numbers the bus and assigns the
// window and the BAR; the discovery keeps the BAR (it already holds an
// address) and the console's FIFO test follows the card's FIFOs: off at
// power-on, so nothing reaches the legacy UARTs; on (our firmware turns them
// on before the load, as earlier firmware may), so the text does.

TEST_F(QemuTest, PciUartBehindBridgeGatesTheConsole) {
  for (const std::string& machine : kMachines) {
    for (const bool fifo : {false, true}) {
      const QemuRun run = RunQemu(machine, std::string("cmos=0x7A:0x40 reset=3 pci-uart-fifo=") + (fifo ? "1" : "0"),
                                  "pci-uart-bridge1", kPciUartBehindBridge);
      ExpectRan(run);
      EXPECT_EQ(run.status, kExitFirmwareDone) << run.Summary();
      EXPECT_EQ(*run.Report("load status="),
                "load status=0x0 reset-system=driver reset-protocol=installed debug-mask=0x00000040 events=3 tpl=4");
      const std::string text = fifo ? ResetMessage("3") : "";
      EXPECT_EQ(run.com2, text) << run.Summary();
      EXPECT_EQ(run.DriverTextOnCom1(), text) << run.Summary();

      const auto uart = run.Report("after pci uart ");
      ASSERT_TRUE(uart) << run.Summary();
      // QEMU's card: vendor 1B36, device 0002, on bus 1, decoding I/O.
      const testregex::Regex card(R"(after pci uart 01:00\.0 id=0x00021B36 command=0x0[0-9A-F][0-9A-F][13579BDF] )"
                                  R"(bar0=0x0000[0-9A-F]{3}1 iir=0x(..))");
      const auto m = card.Match(*uart);
      ASSERT_TRUE(m) << *uart;
      EXPECT_EQ((*m)[1], fifo ? "C1" : "01");
      const auto bridge = run.Report("after pci bridge 00:1C.0 ");
      ASSERT_TRUE(bridge) << run.Summary();
      EXPECT_TRUE(testregex::Regex(R"(command=0x0[0-9A-F][0-9A-F][13579BDF] secondary=1 )").Search(*bridge)) << *bridge;

      // The discovery reads the bridge's secondary bus number (register
      // 0x19 of 00:1C.0: address 0x8000E018, byte 1 at 0xCFD) and the
      // card's BAR 0 (register 0x10 of 01:00.0: address 0x80010010).
      const std::vector<PortAccess> load = run.LoadAccesses();
      const std::vector<PortAccess> secondary = {{true, 0xCF8, 0x8000E018, 4}, {false, 0xCFD, 0x01, 1}};
      EXPECT_NE(std::search(load.begin(), load.end(), secondary.begin(), secondary.end()), load.end())
          << Describe(load);
      EXPECT_NE(std::find(load.begin(), load.end(), PortAccess{true, 0xCF8, 0x80010010, 4}), load.end())
          << Describe(load);
    }
  }
}

}  // namespace
}  // namespace qemutest

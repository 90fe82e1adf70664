// Board description files: the examples in boards/ load and build the
// topology their variants name (seen through configuration cycles on the
// powered-on board), every field reaches the setup, and a malformed file is
// refused with the line and column, or the path of the field, in a message
// of one short line whatever the file holds.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "Sim/Board/Board.h"
#include "Sim/Scenario/BoardFile.h"

namespace {

// Reads one configuration dword through the 0xCF8/0xCFC port pair. The first write selects the
// register: bit 31 enables the cycle, the bus sits in bits 23:16, the device in 15:11, the
// function in 10:8. Bus 1, device 3, function 1, register 0 gives 0x80011900. Nothing is masked,
// so reg must be a multiple of 4 below 0x100 and the other numbers must fit their fields, or they
// would spill into a neighbour.
std::uint32_t ConfigRead32(sim::Board& board, unsigned bus, unsigned dev, unsigned fn, unsigned reg) {
  board.Bus().Write(0xCF8, 32, 0x80000000u | bus << 16 | dev << 11 | fn << 8 | reg);
  // The data port answers for whatever address was written last, so this read must follow the
  // write above.
  return board.Bus().Read(0xCFC, 32);
}

// --- The examples ---

TEST(BoardFile, TheExamplesLoadAndPutTheirUartWhereTheirVariantLooksForIt) {
  // One row per example file. Bit 0 of a BAR tells its space: 0x0000E001 is an I/O BAR at 0xE000,
  // 0x00000001 an I/O BAR with no address yet, and 0x00000000 a memory BAR with no address yet. A
  // bridge list of {0x1C, 0x00} means device 0x1C on bus 0, then device 0 on the bus behind it.
  struct Example {
    const char* file;
    unsigned bus, device;                 // where the UART answers
    std::uint32_t bar;                    // the UART's BAR as it starts
    std::vector<unsigned> bridgeDevices;  // the bridges, from bus 0 down, each at device.0 of its bus
  } const examples[] = {
      {"pci-uart-bus0.json", 0, 0x14, 0x00000001, {}},
      {"pci-uart-bridge1.json", 1, 0x00, 0x0000E001, {0x1C}},
      {"pci-uart-bridge2.json", 2, 0x00, 0x00000001, {0x1C, 0x00}},
      {"pci-uart-pm.json", 1, 0x00, 0x00000001, {0x1C}},
      {"pci-uart-mmio.json", 1, 0x00, 0x00000000, {0x1C}},
  };
  // The two sets are compared whole, so the check fails both for a file in the directory without a
  // row in the table and for a row whose file is gone. Adding an example therefore means adding a
  // row.
  std::set<std::string> listed, found;
  for (const Example& e : examples) listed.insert(e.file);
  for (const auto& entry : std::filesystem::directory_iterator(BRISEL_BOARDS_DIR)) {
    // Files with another extension are passed over and need no row.
    if (entry.path().extension() == ".json") found.insert(entry.path().filename().string());
  }
  EXPECT_EQ(found, listed) << "every example in boards/ is checked here";

  for (const Example& e : examples) {
    SCOPED_TRACE(e.file);
    // Setup and board are built afresh for each example, because parsing merges into the setup it
    // is given and one file's fields would otherwise show up in the next.
    sim::ScenarioSetup setup;
    ASSERT_NO_THROW(sim::ReadBoardFile(std::string(BRISEL_BOARDS_DIR) + "/" + e.file, setup));
    sim::Board board;
    board.PowerOn(setup);
    unsigned bus = 0;
    // Follows the bridges from bus 0 using only what the board reports: each pass reads a bridge
    // on the current bus and moves to the bus behind it. An empty list leaves bus at 0, which is
    // what the bus 0 example expects below.
    for (const unsigned device : e.bridgeDevices) {
      // Register 0x08 holds the class code in bits 31:8 and the revision in bits 7:0. Class 06,
      // subclass 04, interface 00 is a PCI-to-PCI bridge, and comparing the whole dword also
      // requires revision 0.
      EXPECT_EQ(ConfigRead32(board, bus, device, 0, 0x08), 0x06040000u) << "a bridge at bus " << bus;
      // Register 0x18 packs the primary bus in bits 7:0, the secondary in 15:8 and the subordinate
      // in 23:16, so 0x00020100 would yield bus 1. The test assigns no bus numbers itself; the
      // bridges must come out of PowerOn already numbered.
      bus = (ConfigRead32(board, bus, device, 0, 0x18) >> 8) & 0xFF;  // its secondary bus
    }
    EXPECT_EQ(bus, e.bus);
    EXPECT_EQ(ConfigRead32(board, e.bus, e.device, 0, 0x08), 0x07000200u);  // a 16550
    // In this one example the UART sits behind BAR 1, at register 0x14; in the others it is BAR 0,
    // at 0x10.
    const unsigned uartBar = std::string(e.file) == "pci-uart-bridge1.json" ? 1 : 0;
    // The BAR is read without having been written, so this is its starting value, type bits
    // included.
    EXPECT_EQ(ConfigRead32(board, e.bus, e.device, 0, 0x10 + 4 * uartBar), e.bar);
  }
}

// --- Fields ---

TEST(BoardFile, EveryFieldReachesTheSetup) {
  // Numbers appear here in each accepted spelling: JSON integers, hexadecimal strings, and keys in
  // either base. The key "122" is 0x7A, 59392 is 0xE800 and 72 is 0x48, which is how the
  // expectations below write them. The device is on bus 1, so the file also needs the bridge whose
  // secondary bus is 1.
  const char* text = R"({
    "description": "all of it",
    "apicId": "0x50",
    "cmos": {"0x6F": 2, "122": "0x40"},
    "pm": {"0x10": "0x02"},
    "pm1Enable": "0x0120",
    "pm1Control": 1,
    "superIoActivate": {"3": 1},
    "uarts": {"0x2F8": {"state": "absent"}, "0x3F8": {"state": "ready", "cts": false, "dsr": false}},
    "configAddress": "0x8000C444",
    "fabricAccessControl": {"0x1D": "0x00000100"},
    "bridges": [
      {"bus": 0, "device": "0x1C", "function": 2, "vendorId": "0x1022", "deviceId": "0x1483",
       "primaryBus": 0, "secondaryBus": 1, "subordinateBus": 2, "io32": true,
       "ioBase": "0x12000", "ioLimit": "0x12FFF", "memoryBase": "0xFED00000", "memoryLimit": "0xFEDFFFFF",
       "command": "0x0003", "pmcsrOffset": "0x44", "pmcsr": "0x0008", "registers": {"0x100": "0x11"}}
    ],
    "devices": [
      {"bus": 1, "device": 3, "function": 1, "vendorId": "0x8086", "deviceId": "0x1234", "classCode": "0x070002",
       "bars": [null, {"kind": "memory", "size": 4096, "initial": "0xFEDC9000", "prefetchable": true},
                {"kind": "io", "size": "0x8", "initial": 59392}],
       "command": 1, "pmcsrOffset": 72, "pmcsr": "0x810B", "registers": {"0x104": "0xCAFEF00D"},
       "uart": {"bar": 2, "state": "fifo-off", "cts": false, "dsr": true}}
    ]
  })";
  sim::ScenarioSetup s;
  sim::ParseBoardDescription(text, "all.json", s);
  EXPECT_EQ(s.apicId, 0x50);
  // The map is compared as a whole, so an entry the file did not give would fail the check just as
  // a missing one would. The same holds for the other maps below.
  EXPECT_EQ(s.cmos, (std::map<std::uint8_t, std::uint8_t>{{0x6F, 0x02}, {0x7A, 0x40}}));
  EXPECT_EQ(s.pm, (std::map<std::uint8_t, std::uint8_t>{{0x10, 0x02}}));
  EXPECT_EQ(s.pm1Enable, 0x0120);
  EXPECT_EQ(s.pm1Control, 0x0001);
  EXPECT_EQ(s.superIoActivate, (std::map<std::uint8_t, std::uint8_t>{{3, 1}}));
  EXPECT_EQ(s.uarts.at(0x2F8).state, sim::UartState::Absent);
  EXPECT_EQ(s.uarts.at(0x3F8).state, sim::UartState::Ready);
  EXPECT_FALSE(s.uarts.at(0x3F8).cts);
  EXPECT_FALSE(s.uarts.at(0x3F8).dsr);
  EXPECT_EQ(s.pci.configAddress, 0x8000C444u);
  EXPECT_EQ(s.pci.fabricAccessControl, (std::map<std::uint8_t, std::uint32_t>{{0x1D, 0x100}}));

  // A fatal check, since the next line binds a reference to element 0 and must not run on an empty
  // list.
  ASSERT_EQ(s.pci.bridges.size(), 1u);
  const sim::PciBridgeSetup& b = s.pci.bridges[0];
  EXPECT_EQ(b.device, 0x1C);
  EXPECT_EQ(b.function, 2);
  EXPECT_EQ(b.vendorId, 0x1022);
  EXPECT_EQ(b.deviceId, 0x1483);
  EXPECT_EQ(b.primaryBus, 0);
  EXPECT_EQ(b.secondaryBus, 1);
  EXPECT_EQ(b.subordinateBus, 2);
  EXPECT_TRUE(b.io32);
  // The window starts above 0xFFFF, so it only fits a bridge with 32-bit I/O addressing, and the
  // field must keep more than 16 bits.
  EXPECT_EQ(b.ioBase, 0x12000u);
  EXPECT_EQ(b.ioLimit, 0x12FFFu);
  EXPECT_EQ(b.memoryBase, 0xFED00000u);
  EXPECT_EQ(b.memoryLimit, 0xFEDFFFFFu);
  EXPECT_EQ(b.command, 0x0003);
  EXPECT_EQ(b.pmcsrOffset, 0x44);
  EXPECT_EQ(b.pmcsr, 0x0008);
  EXPECT_EQ(b.registers, (std::map<std::uint16_t, std::uint32_t>{{0x100, 0x11}}));

  ASSERT_EQ(s.pci.devices.size(), 1u);
  const sim::PciEndpointSetup& d = s.pci.devices[0];
  EXPECT_EQ(d.bus, 1);
  EXPECT_EQ(d.device, 3);
  EXPECT_EQ(d.function, 1);
  EXPECT_EQ(d.vendorId, 0x8086);
  EXPECT_EQ(d.deviceId, 0x1234);
  EXPECT_EQ(d.classCode, 0x070002u);
  // A null entry still takes up its slot: the memory BAR after it is BAR 1, not BAR 0. Slots past
  // the end of the file's list, such as BAR 3, come out as not implemented too.
  EXPECT_EQ(d.bars[0].kind, sim::PciBarSetup::Kind::None);
  EXPECT_EQ(d.bars[1].kind, sim::PciBarSetup::Kind::Memory);
  EXPECT_EQ(d.bars[1].size, 4096u);
  EXPECT_EQ(d.bars[1].initial, 0xFEDC9000u);
  EXPECT_TRUE(d.bars[1].prefetchable);
  EXPECT_EQ(d.bars[2].kind, sim::PciBarSetup::Kind::Io);
  EXPECT_EQ(d.bars[2].size, 8u);
  EXPECT_EQ(d.bars[2].initial, 0xE800u);
  EXPECT_EQ(d.bars[3].kind, sim::PciBarSetup::Kind::None);
  EXPECT_EQ(d.command, 1);
  EXPECT_EQ(d.pmcsrOffset, 0x48);
  // The low two bits are 3, which is D3hot, so this function starts powered down. The other bits
  // of the value must survive the reader as well.
  EXPECT_EQ(d.pmcsr, 0x810B);
  EXPECT_EQ(d.registers, (std::map<std::uint16_t, std::uint32_t>{{0x104, 0xCAFEF00D}}));
  // Reading through an empty optional is undefined, so the test stops here if the UART was not
  // taken over.
  ASSERT_TRUE(d.uart.has_value());
  EXPECT_EQ(d.uart->bar, 2u);
  EXPECT_EQ(d.uart->uart.state, sim::UartState::FifoOff);
  EXPECT_FALSE(d.uart->uart.cts);
  EXPECT_TRUE(d.uart->uart.dsr);

  // And the board takes it.
  sim::Board board;
  board.PowerOn(s);
  // The device ID is the upper half of register 0 and the vendor ID the lower. The read crosses
  // the bridge on bus 0, whose range 1 to 2 includes bus 1, and it is answered although the
  // function starts in D3hot, where configuration space stays reachable.
  EXPECT_EQ(ConfigRead32(board, 1, 3, 1, 0x00), 0x12348086u);
}

TEST(BoardFile, WhatTheFileDoesNotNameKeepsItsValue) {
  // The setup is filled before parsing, so the checks can tell a value that was kept from one that
  // was reset to its default.
  sim::ScenarioSetup s;
  s.cmos[0x10] = 0x55;
  s.apicId = 0x20;
  s.pci.devices.resize(1);
  s.pci.devices[0].device = 4;
  sim::ParseBoardDescription(R"({"cmos": {"0x6F": 6}})", "t.json", s);
  // Maps merge key by key: the file names only 0x6F, and the entry at 0x10 stays beside it. Lists
  // behave differently, as the second parse shows.
  EXPECT_EQ(s.cmos, (std::map<std::uint8_t, std::uint8_t>{{0x10, 0x55}, {0x6F, 0x06}}));
  EXPECT_EQ(s.apicId, 0x20);
  EXPECT_EQ(s.pci.devices.size(), 1u);
  // A list the file names replaces the setup's.
  sim::ParseBoardDescription(R"({"devices": []})", "t.json", s);
  // An empty list counts as named, so it clears the device that the first parse left alone.
  EXPECT_TRUE(s.pci.devices.empty());
}

// --- Errors ---

TEST(BoardFile, TextThatIsNotJsonIsNamedByLineAndColumn) {
  // The place is only the start of the message; the parser's own wording after it is not checked.
  // Columns count from 1 and point at the character that breaks the syntax. In the first text, 0x8
  // begins at column 41: the 0 is a whole JSON number, so the x at column 42 is the error. Text
  // that simply ends is reported one past its last character, hence column 14 for 13 characters.
  struct Case {
    const char* text;
    const char* place;
  } const cases[] = {
      {"{\n  \"devices\": [\n    { \"device\": 1,\n      \"bars\": [ { \"kind\": \"io\", \"size\": 0x8 } ] }\n  ]\n}\n",
       "t.json:4:42: not valid JSON: "},
      {"{\n  \"apicId\": 1,\n}\n", "t.json:3:1: not valid JSON: "},
      {"{\"devices\": [", "t.json:1:14: not valid JSON: "},
      {"", "t.json:1:1: not valid JSON: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    sim::ScenarioSetup s;
    try {
      sim::ParseBoardDescription(c.text, "t.json", s);
      // Not fatal, so the remaining cases still run.
      ADD_FAILURE() << "accepted";
    } catch (const sim::BoardFileError& e) {
      // With a start position of 0, rfind can only match at the front, which makes this a "starts
      // with" test.
      EXPECT_EQ(std::string(e.what()).rfind(c.place, 0), 0u) << e.what();
    }
  }
}

TEST(BoardFile, AWrongFieldIsNamedByItsPath) {
  // The message is given without the "t.json: " prefix, and must otherwise match in full. Checks
  // run in stages, which decides the wording: device 300 (0x12C) already fails the 0xFF limit of
  // its field, while 32 passes that and fails the narrower 0 to 31. Bus ranges are compared
  // between bridges on the same bus: in the four-bridge case bus 4 collides with 2 to 5 on bus 1,
  // not with the range 1 to 9 of the parent bridge.
  struct Case {
    const char* text;
    const char* message;
  } const cases[] = {
      {R"({"devices": [{"device": 1}, {"device": 2, "bars": [{"kind": "io", "size": 12}]}]})",
       "devices[1].bars[0].size: expected a power of two from 4 to 256 (an I/O BAR), not 12"},
      {R"({"devices": [{"device": 1, "pmcsrOfset": 68}]})",
       "devices[0].pmcsrOfset: unknown field (expected one of bus, device, function, vendorId, deviceId, command, "
       "pmcsrOffset, pmcsr, registers, classCode, bars, uart)"},
      {R"({"board": 1})",
       "board: unknown field (expected one of description, variant, apicId, cmos, pm, pm1Enable, pm1Control, "
       "superIoActivate, uarts, configAddress, fabricAccessControl, bridges, devices)"},
      {R"({"devices": [{"device": true}]})",
       "devices[0].device: expected a number from 0 to 0xFF (an integer, or a string such as \"0x3F8\"), not true"},
      {R"({"devices": [{"device": "0x1G"}]})",
       "devices[0].device: expected a number from 0 to 0xFF (an integer, or a string such as \"0x3F8\"), not "
       "\"0x1G\""},
      {R"({"devices": [{"device": -1}]})",
       "devices[0].device: expected a number from 0 to 0xFF (an integer, or a string such as \"0x3F8\"), not -1"},
      {R"({"devices": [{"device": 300}]})", "devices[0].device: 0x12C is out of range (at most 0xFF)"},
      {R"({"devices": [{"device": 32}]})", "devices[0].device: expected 0 to 31, not 32"},
      {R"({"devices": [{"bus": 1}]})", "devices[0].device: missing (every function names its device number)"},
      {R"({"devices": [{"bus": 3, "device": 0}]})", "devices[0].bus: no bridge has secondary bus 0x3"},
      {R"({"devices": [{"device": 0, "bars": [{"kind": "io", "size": 8, "initial": "0xE004"}]}]})",
       "devices[0].bars[0].initial: 0xE004 is not a multiple of the BAR's size 0x8"},
      {R"({"devices": [{"device": 0, "bars": [{"kind": "rom", "size": 8}]}]})",
       "devices[0].bars[0].kind: expected \"io\" or \"memory\", not \"rom\""},
      {R"({"devices": [{"device": 0, "bars": [{"size": 8}]}]})",
       "devices[0].bars[0].kind: missing (\"io\" or \"memory\"; null for a BAR that is not implemented)"},
      {R"({"devices": [{"device": 0, "bars": [null, null, null, null, null, null, null]}]})",
       "devices[0].bars: at most 6 entries, not 7"},
      {R"({"devices": [{"device": 0, "uart": {"bar": 1}, "bars": [{"kind": "io", "size": 8}]}]})",
       "devices[0].uart.bar: BAR 1 is not implemented"},
      {R"({"devices": [{"device": 0, "uart": {"state": "absent"}, "bars": [{"kind": "io", "size": 8}]}]})",
       "devices[0].uart.state: a UART on PCI cannot be absent"},
      {R"({"devices": [{"device": 0, "uart": {"state": "asleep"}, "bars": [{"kind": "io", "size": 8}]}]})",
       "devices[0].uart.state: expected \"power-on\", \"absent\", \"ready\", \"stuck\", \"fifo-off\", "
       "\"other-speed\", \"dlab-break\" or \"shifting\", not \"asleep\""},
      {R"({"devices": [{"device": 0, "pmcsrOffset": "0x44", "pmcsr": "0x0002"}]})",
       "devices[0].pmcsr: power state D2 is not supported (only D0 and D3hot)"},
      {R"({"devices": [{"device": 0, "pmcsr": "0x0003"}]})", "devices[0].pmcsr: given without a pmcsrOffset"},
      {R"({"devices": [{"device": 0, "registers": {"0x3C": 1}}]})",
       "devices[0].registers.0x3C: expected a multiple of 4 from 0x40 to 0xFFC"},
      {R"({"devices": [{"device": 5}, {"device": 5}]})",
       "devices[1]: bus 0x0, device 0x5, function 0 is taken by devices[0]"},
      {R"({"devices": [{"device": "0x1F", "function": 4}]})",
       "devices[0]: bus 0, device 0x1F, function 4 is the processor fabric's own function"},
      {R"({"bridges": [{"device": 1, "secondaryBus": 1}]})",
       "bridges[0].subordinateBus: missing (every bridge names its bus range)"},
      {R"({"bridges": [{"device": 1, "secondaryBus": 1, "subordinateBus": 1, "ioBase": "0xE800"}]})",
       "bridges[0].ioBase: 0xE800 is not a multiple of 4 KB"},
      {R"({"bridges": [{"device": 1, "secondaryBus": 1, "subordinateBus": 1, "memoryLimit": "0xFEDFFFF0"}]})",
       "bridges[0].memoryLimit: 0xFEDFFFF0 does not end a 1 MB block"},
      {R"({"bridges": [{"device": 1, "secondaryBus": 1, "subordinateBus": 2},
                       {"bus": 1, "device": 0, "secondaryBus": 1, "subordinateBus": 1}]})",
       "bridges[1].bus: bridges[0] and bridges[1] both have secondary bus 0x1"},
      {R"({"bridges": [{"bus": 2, "device": 0, "secondaryBus": 1, "subordinateBus": 2},
                       {"bus": 1, "device": 0, "secondaryBus": 2, "subordinateBus": 2}]})",
       "bridges[0].bus: bus 0x2 is reachable only through itself"},
      {R"({"bridges": [{"device": 1, "secondaryBus": 0, "subordinateBus": 0}]})",
       "bridges[0].secondaryBus: bus 0x0 is the bus the bridge is on: the bus behind a bridge is another one"},
      {R"({"fabricAccessControl": {"0x20": 1}})",
       "fabricAccessControl.0x20: expected a fabric device from 0x18 to 0x1F"},
      {R"({"uarts": {"0x3E8": {"state": "ready"}}})", "uarts.0x3E8: expected the UART at 0x3F8 or 0x2F8"},
      {R"({"cmos": {"0x80": 1}})", "cmos.0x80: 0x80 is out of range (at most 0x7F)"},
      {R"({"superIoActivate": {"4": 1}})", "superIoActivate.4: expected logical device 2 or 3 (the Super I/O's UARTs)"},
      {R"({"description": 5})", "description: expected a string, not 5"},
      {R"([1, 2])", "(top level): expected an object, not [1,2]"},
      // Numbers past what JSON readers hold.
      {R"({"apicId": 1e400})", "apicId: 1e400 is out of range"},
      {R"({"devices": [{"device": 1, "bars": [null, -1e999]}]})", "devices[0].bars[1]: -1e999 is out of range"},
      // Given twice: a key, or a number key spelt two ways.
      {R"({"apicId": 1, "cmos": {}, "apicId": 1})", "apicId: given twice"},
      {R"({"devices": [{"device": 1}, {"device": 2, "function": 1, "device": 3}]})", "devices[1].device: given twice"},
      {R"({"cmos": {"0x10": 1, "16": 1}})", "cmos.16: given twice (also as cmos.0x10)"},
      {R"({"cmos": {"0x7a": 1, "0x7A": 2}})", "cmos.0x7a: given twice (also as cmos.0x7A)"},
      {R"({"uarts": {"0x3F8": {}, "1016": {}}})", "uarts.1016: given twice (also as uarts.0x3F8)"},
      {R"({"devices": [{"device": 1, "registers": {"0x40": 1, "64": 1}}]})",
       "devices[0].registers.64: given twice (also as devices[0].registers.0x40)"},
      // Two functions at one place, however the place is spelt.
      {R"({"bridges": [{"device": "0x1C", "secondaryBus": 1, "subordinateBus": 1}], "devices": [{"device": 28}]})",
       "devices[0]: bus 0x0, device 0x1C, function 0 is taken by bridges[0]"},
      // Bus numbers no board is wired with.
      {R"({"bridges": [{"device": 1, "secondaryBus": 2, "subordinateBus": 1}]})",
       "bridges[0].subordinateBus: 0x1 is below the secondary bus 0x2 (a bridge's buses run from its secondary "
       "to its subordinate bus)"},
      {R"({"bridges": [{"device": 1, "secondaryBus": 1, "subordinateBus": 3},
                       {"device": 2, "secondaryBus": 3, "subordinateBus": 4}]})",
       "bridges[1]: buses 0x3 to 0x4 overlap buses 0x1 to 0x3 of bridges[0], on the same bus 0x0"},
      {R"({"bridges": [{"device": 1, "secondaryBus": 1, "subordinateBus": 9},
                       {"bus": 1, "device": 0, "secondaryBus": 2, "subordinateBus": 5},
                       {"bus": 1, "device": 1, "secondaryBus": 6, "subordinateBus": 9},
                       {"bus": 1, "device": 2, "secondaryBus": 4, "subordinateBus": 4}]})",
       "bridges[3]: buses 0x4 to 0x4 overlap buses 0x2 to 0x5 of bridges[1], on the same bus 0x1"},
      {R"({"bridges": [{"device": 1, "secondaryBus": 1, "subordinateBus": 1},
                       {"device": 2, "secondaryBus": 1, "subordinateBus": 1}]})",
       "bridges[1]: buses 0x1 to 0x1 overlap buses 0x1 to 0x1 of bridges[0], on the same bus 0x0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    sim::ScenarioSetup s;
    // A marker to detect a partly applied file. The text that gives apicId twice offers a valid 1
    // before its error, so a reader that stored fields as it went would leave 1 here instead of 7.
    s.apicId = 7;
    try {
      sim::ParseBoardDescription(c.text, "t.json", s);
      ADD_FAILURE() << "accepted";
    } catch (const sim::BoardFileError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("t.json: ") + c.message);
    }
    EXPECT_EQ(s.apicId, 7) << "a refused file changes nothing";
  }
}

// Bus ranges that nest or lie side by side are what boards have.
TEST(BoardFile, BridgesWhoseBusRangesNestOrAbutAreTaken) {
  // On bus 0 the ranges 1 to 2 and 3 to 3 touch without sharing a number. The third bridge is on
  // bus 1 and its range 2 to 2 lies inside that of the first, its parent, so this is nesting and
  // not an overlap. Ranges 1 to 3 and 3 to 4 on one bus would share bus 3 and be refused.
  sim::ScenarioSetup s;
  ASSERT_NO_THROW(sim::ParseBoardDescription(R"({"bridges": [
      {"device": 1, "secondaryBus": 1, "subordinateBus": 2},
      {"device": 2, "secondaryBus": 3, "subordinateBus": 3},
      {"bus": 1, "device": 0, "secondaryBus": 2, "subordinateBus": 2}]})",
                                             "t.json", s));
  EXPECT_EQ(s.pci.bridges.size(), 3u);
}

// Whatever a file holds, the message quotes it cut short, on one line.
TEST(BoardFile, AMessageIsOneShortLineWhateverTheFileHolds) {
  // Joins n copies of a string; the std::string constructor can only repeat a single character.
  const auto repeat = [](const std::string& part, std::size_t n) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i) text += part;
    return text;
  };
  const std::string longName(100000, 'k');
  // Quoted text is cut to 48 characters plus "...", so a long key shows its opening quote and 47
  // letters. In the nested-key case the fourth dot separates path elements, and the path as a
  // whole is cut too: three elements of 52 characters and four more make 160. The top-level value
  // counts as level 1, so an object holding seven nested arrays is just allowed and eight are too
  // many.
  struct Case {
    const char* what;
    std::string text;
    std::string message;
  } const cases[] = {
      {"nesting 100,000 levels deep", repeat("[", 100000) + repeat("]", 100000),
       "t.json: [0][0][0][0][0][0][0][0]: nested more than 8 levels deep"},
      {"nesting one level too deep", R"({"description": [[[[[[[[]]]]]]]]})",
       "t.json: description[0][0][0][0][0][0][0]: nested more than 8 levels deep"},
      {"nesting as deep as it may", R"({"description": [[[[[[[]]]]]]]})",
       "t.json: description: expected a string, not [[[[[[[]]]]]]]"},
      {"an array of 2,000,000 numbers", "{\"apicId\": [" + repeat("1,", 1999999) + "1]}",
       "t.json: apicId: expected a number from 0 to 0xFF (an integer, or a string such as \"0x3F8\"), not "
       "[1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1..."},
      {"an object of 100,000 keys",
       [] {
         // The first key is written here so that each key added by the loop can start with a
         // comma. The expected message lists the keys in text order (k1, k10, k100), not in the
         // order of the file.
         std::string text = "{\"apicId\": {\"k0\": 0";
         for (int i = 1; i < 100000; ++i) text += ", \"k" + std::to_string(i) + "\": 0";
         return text + "}}";
       }(),
       "t.json: apicId: expected a number from 0 to 0xFF (an integer, or a string such as \"0x3F8\"), not "
       "{\"k0\":0,\"k1\":0,\"k10\":0,\"k100\":0,\"k1000\":0,\"k1000..."},
      {"a long string", "{\"apicId\": \"" + longName + "\"}",
       "t.json: apicId: expected a number from 0 to 0xFF (an integer, or a string such as \"0x3F8\"), not "
       "\"kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk..."},
      {"long keys nested too deep", repeat("{\"" + std::string(60, 'k') + "\": ", 9) + "1" + repeat("}", 9),
       "t.json: " + repeat("\"" + std::string(47, 'k') + "....", 3) + "\"kkk...: nested more than 8 levels deep"},
      {"a long unknown key", "{\"" + longName + "\": 1}",
       "t.json: \"kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk...: unknown field (expected one of description, "
       "variant, apicId, cmos, pm, pm1Enable, pm1Control, superIoActivate, uarts, configAddress, fabricAccessControl, "
       "bridges, "
       "devices)"},
      {"a key with line feeds", R"({"cmos": {"1\n2\r\n": 1}})",
       "t.json: cmos.\"1\\n2\\r\\n\": expected a decimal or 0x number as the key"},
      {"a string that never ends", "{\"apicId\": \"" + longName,
       "t.json:1:100013: not valid JSON: syntax error while parsing value - invalid string: missing closing quote; "
       "last read: '\"kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk...'"},
      {"a number of 100,000 digits", "{\"apicId\": 1" + std::string(100000, '0') + "}",
       "t.json: apicId: 100000000000000000000000000000000000000000000000... is out of range"},
  };
  for (const Case& c : cases) {
    // The trace uses the short label, as some of these texts run to megabytes and would flood a
    // failure report.
    SCOPED_TRACE(c.what);
    sim::ScenarioSetup s;
    try {
      sim::ParseBoardDescription(c.text, "t.json", s);
      ADD_FAILURE() << "accepted";
    } catch (const sim::BoardFileError& e) {
      const std::string message = e.what();
      // Both sides are limited to 300 characters so that an overlong message does not swamp the
      // output. A message that only goes wrong after that point passes here and is caught by the
      // length check that follows.
      EXPECT_EQ(message.substr(0, 300), c.message.substr(0, 300));
      EXPECT_LE(message.size(), 300u);
      // A line feed in a key must appear as a backslash and an n, never as the character itself.
      EXPECT_EQ(message.find_first_of("\n\r"), std::string::npos);
    }
  }
}

// The reader takes a regular file of at most 1 MiB and nothing else: a
// device, a directory or a FIFO is never read (an endless one would fill
// memory, a FIFO without a writer would wait forever).
TEST(BoardFile, AFileThatCannotBeReadIsRefusedInOneLine) {
  // The process ID keeps test processes running at the same time out of each other's directory.
  const std::string dir = ::testing::TempDir() + "/board-files-" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  // Creates a file of exactly size bytes holding a valid description, and returns its path. The
  // opening text takes 17 characters and the closing quote, brace and line feed take 3, which is
  // the 20 subtracted. The size must be at least 20, because the subtraction is unsigned and would
  // wrap.
  const auto write = [&](const std::string& name, std::size_t size) {
    const std::string text = "{\"description\": \"" + std::string(size - 20, 'x') + "\"}\n";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the caller opens the path for reading.
    std::ofstream(dir + "/" + name, std::ios::binary) << text;
    return dir + "/" + name;
  };
  const std::string fifo = dir + "/fifo.json";
  // Without the FIFO its case would report a missing file instead of the wrong file type, so the
  // test stops if it cannot be made.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

  sim::ScenarioSetup s;
  // The limit is inclusive: 1048576 bytes are accepted here, and one byte more is refused in the
  // table below. The final line feed counts towards the size.
  ASSERT_NO_THROW(sim::ReadBoardFile(write("largest.json", 1 << 20), s));
  struct Case {
    std::string path;
    std::string message;  // after "PATH: "
  } const cases[] = {
      {dir + "/none.json", "cannot open the board file: No such file or directory"},
      {dir, "the board file is not a regular file (a directory)"},
      {"/dev/zero", "the board file is not a regular file (a character device)"},
      {fifo, "the board file is not a regular file (a FIFO)"},
      {write("too-large.json", (1 << 20) + 1), "the board file is larger than 1048576 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    try {
      sim::ReadBoardFile(c.path, s);
      ADD_FAILURE() << "accepted";
    } catch (const sim::BoardFileError& e) {
      // The message starts with the path exactly as it was passed in, directory included.
      EXPECT_EQ(std::string(e.what()), c.path + ": " + c.message);
    }
  }
  // Must come after the loop, which still opens these files. The FIFO is unlinked without being
  // opened, so it cannot block here.
  std::filesystem::remove_all(dir);
}

}  // namespace

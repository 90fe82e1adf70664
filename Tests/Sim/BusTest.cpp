// The bus on its own, with small devices that log what reaches them:
// decoding by region and priority, lanes, the widths a region implements,
// the decode map following a moved region, and the client's part in an
// access the processor issues.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Sim/Board/Bus.h"

namespace {

// A device with one region of byte registers at base (port or memory
// space), or one that takes the widths it implements whole. It logs each
// handler call as "name:r/w offset width".
class LogDevice final : public sim::Device {
 public:
  LogDevice(std::string name, std::vector<std::string>& log, std::uint64_t base, std::uint64_t size,
            unsigned widths = sim::kByte, sim::Space space = sim::Space::Port)
      : name_(std::move(name)), log_(log), base_(base), size_(size), widths_(widths), space_(space) {}

  std::string_view Name() const override { return name_; }
  void Map(sim::RegionMap& map) override {
    const sim::RegionOps ops = widths_ == sim::kByte ? sim::ByteOps<&LogDevice::ReadByte, &LogDevice::WriteByte>()
                                                     : sim::AccessOps<&LogDevice::Read, &LogDevice::Write>(widths_);
    map.Add(*this, space_, base_, size_, ops, origin_);
  }
  void Reset() override {}

  // Where it decodes, moved as a register write would move it.
  void MoveTo(std::uint64_t base, unsigned origin = 0) {
    base_ = base;
    origin_ = origin;
    DecodingMoved();
  }

  std::uint8_t ReadByte(unsigned offset) {
    Log("r", offset, 8);
    return static_cast<std::uint8_t>(0x10 + offset);
  }
  void WriteByte(unsigned offset, std::uint8_t value) { Log("w", offset, 8, value); }
  std::uint32_t Read(unsigned offset, unsigned width) {
    Log("r", offset, width);
    return 0x12345678;
  }
  void Write(unsigned offset, unsigned width, std::uint32_t value) { Log("w", offset, width, value); }

 private:
  void Log(const char* op, unsigned offset, unsigned width, std::uint32_t value = 0) {
    std::string s = name_ + ":" + op + " " + std::to_string(offset) + " " + std::to_string(width);
    if (*op == 'w') s += " = " + std::to_string(value);
    log_.push_back(s);
  }

  std::string name_;
  std::vector<std::string>& log_;
  std::uint64_t base_, size_;
  unsigned widths_;
  sim::Space space_;
  unsigned origin_ = 0;
};

class BusTest : public ::testing::Test {
 protected:
  sim::TerminalLatch terminal;
  sim::Bus bus{terminal};
  std::vector<std::string> log;
};

TEST_F(BusTest, TheHigherPriorityAnswersWhereRegionsOverlapWhateverThePlugOrder) {
  LogDevice low("low", log, 0x100, 0x10), high("high", log, 0x108, 0x10), same("same", log, 0x10C, 0x10);
  bus.Plug(low, 1);
  bus.Plug(high, 5);
  bus.Plug(same, 5);  // same priority as high, plugged later: high keeps 0x10C..0x117
  EXPECT_EQ(bus.Read(0x107, 8), 0x17u);
  EXPECT_EQ(bus.Read(0x108, 8), 0x10u);
  EXPECT_EQ(bus.Read(0x117, 8), 0x1Fu);
  EXPECT_EQ(bus.Read(0x118, 8), 0x1Cu);  // same's own part
  EXPECT_EQ(bus.Read(0x11C, 8), 0xFFu);  // nobody
  EXPECT_EQ(log, (std::vector<std::string>{"low:r 7 8", "high:r 0 8", "high:r 15 8", "same:r 12 8"}));
  EXPECT_EQ(bus.Decoder(0x10C)->name, "high");
  EXPECT_EQ(bus.Decoder(0x11C), nullptr);
}

TEST_F(BusTest, WiderAccessesToByteRegistersGoLaneByLaneAndNeverSpillIntoTheNextRegion) {
  LogDevice bytes("bytes", log, 0x200, 2), next("next", log, 0x202, 2);
  bus.Plug(bytes, 0);
  bus.Plug(next, 0);
  EXPECT_EQ(bus.Read(0x200, 16), 0x1110u);
  EXPECT_EQ(bus.Read(0x201, 32), 0xFFFFFF11u);  // lanes at 0x202.. are past the region
  bus.Write(0x201, 32, 0xAABBCCDD);
  EXPECT_EQ(log, (std::vector<std::string>{"bytes:r 0 8", "bytes:r 1 8", "bytes:r 1 8", "bytes:w 1 8 = 221"}));
}

TEST_F(BusTest, ARegionGetsTheWidthsItImplementsWholeAndNoOthers) {
  LogDevice dword("dword", log, 0xCF8, 1, sim::kDword), any("any", log, 0xE8, 1, sim::kAnyWidth);
  bus.Plug(dword, 0);
  bus.Plug(any, 0);
  EXPECT_EQ(bus.Read(0xCF8, 32), 0x12345678u);
  EXPECT_EQ(bus.Read(0xCF8, 16), 0xFFFFu);  // neither the word nor its byte lanes are implemented
  bus.Write(0xCF8, 8, 0x01);
  EXPECT_EQ(bus.Read(0xE8, 16), 0x5678u);  // the value is cut to the width
  bus.Write(0xE8, 32, 0xDEADBEEF);
  EXPECT_EQ(log, (std::vector<std::string>{"dword:r 0 32", "any:r 0 16", "any:w 0 32 = 3735928559"}));
}

TEST_F(BusTest, TheMapFollowsARegionThatMovedAndAnOriginInsideIt) {
  LogDevice d("d", log, 0x300, 8);
  bus.Plug(d, 0);
  EXPECT_EQ(bus.Read(0x303, 8), 0x13u);
  d.MoveTo(0x400, 4);  // e.g. a window that cuts off the first four registers
  EXPECT_EQ(bus.Read(0x303, 8), 0xFFu);
  EXPECT_EQ(bus.Read(0x400, 8), 0x14u);
  EXPECT_EQ(bus.Read(0x407, 8), 0x1Bu);
}

TEST_F(BusTest, MemorySpaceDecodesByPriorityAcrossTheWholeAddressRange) {
  LogDevice bar("bar", log, 0xFEDC0000, 0x10000, sim::kAnyWidth, sim::Space::Memory);
  LogDevice uart("uart", log, 0xFEDC9000, 8, sim::kByte, sim::Space::Memory);
  LogDevice top("top", log, 0xFFFFFFFFFFFFFFF0ull, 16, sim::kByte, sim::Space::Memory);
  bus.Plug(bar, 0);
  bus.Plug(uart, 1);
  bus.Plug(top, 0);
  EXPECT_EQ(bus.MemoryRead(0xFEDC8FFF, 8), 0x78u);
  EXPECT_EQ(bus.MemoryRead(0xFEDC9002, 8), 0x12u);
  EXPECT_EQ(bus.MemoryRead(0xFEDC9008, 8), 0x78u);  // the BAR again past the UART's registers
  EXPECT_EQ(bus.MemoryRead(0xFEDD0000, 32), 0xFFFFFFFFu);
  EXPECT_EQ(bus.MemoryRead(0xFFFFFFFFFFFFFFFFull, 8), 0x1Fu);
  EXPECT_EQ(bus.Read(0x9002, 8), 0xFFu);  // memory regions are not ports
  EXPECT_EQ(bus.MemoryDecoder(0x1000), nullptr);
}

// The client: what it is asked, and what a refused or malformed access does.
struct Client {
  bool admit = true;
  std::vector<std::string> calls;
  void Malformed(const sim::Access& a) { calls.push_back("malformed " + std::to_string(a.width)); }
  bool Admit(const sim::Access& a) {
    calls.push_back("admit " + std::to_string(a.width));
    return admit;
  }
  void Carried(const sim::Access& a) { calls.push_back("carried " + std::to_string(a.value)); }
  void BoardEnded(sim::Outcome o) { calls.push_back("ended " + std::string(sim::OutcomeName(o))); }
};

TEST_F(BusTest, AnIssuedAccessIsAdmittedCarriedAndCheckedForATerminalEvent) {
  LogDevice d("d", log, 0xCF9, 1);
  bus.Plug(d, 0);
  Client client;
  EXPECT_EQ(bus.Issue(client, {sim::Space::Port, false, 8, 0xCF9, 0}), 0x10u);
  terminal.Set(sim::Outcome::WarmReset);
  bus.Issue(client, {sim::Space::Port, true, 16, 0xCF9, 0x1234506});
  EXPECT_EQ(client.calls,
            (std::vector<std::string>{"admit 8", "carried 16", "admit 16", "carried 17670", "ended warm-reset"}));

  client.calls.clear();
  client.admit = false;
  EXPECT_EQ(bus.Issue(client, {sim::Space::Port, false, 16, 0xCF9, 0}), 0xFFFFu);
  client.admit = true;
  EXPECT_EQ(bus.Issue(client, {sim::Space::Port, false, 64, 0xCF9, 0}), 0xFFFFFFFFu);  // malformed
  EXPECT_EQ(client.calls, (std::vector<std::string>{"admit 16", "malformed 64"}));
  EXPECT_EQ(log, (std::vector<std::string>{"d:r 0 8", "d:w 0 8 = 6"}));
}

}  // namespace

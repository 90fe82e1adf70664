// libFuzzer target of board description files: any bytes are either a file
// the reader refuses with one short line, or a setup the board powers on
// with (what the reader takes, the board takes), after which configuration
// space is walked as firmware enumerates it: every function of every bus
// reachable from bus 0, its header, its capability list, its BARs sized
// and its extended registers, then what its BARs decode. A crash, an
// exception out of the board, AddressSanitizer or UndefinedBehaviorSanitizer
// is a finding. Seeded with boards/; CTest runs it for a bounded time, and
// replays the inputs kept in fuzz/board-file/ with every build.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "Sim/Board/Board.h"
#include "Sim/Scenario/BoardFile.h"
#include "Sim/Scenario/Setup.h"

namespace {

// What a message may be: one line, bounded whatever the input.
constexpr std::size_t kLongestMessage = 400;

class Walker {
 public:
  explicit Walker(sim::Board& board) : board_(board) {}

  void Enumerate() {
    EnableExtendedRegisters();
    Scan(0);
  }

 private:
  static std::uint32_t Address(unsigned bus, unsigned device, unsigned function, unsigned reg) {
    // Register bits 11:8 travel in bits 27:24 of the address.
    return 0x80000000u | (reg & 0xF00u) << 16 | bus << 16 | device << 11 | function << 8 | (reg & 0xFCu);
  }
  // 0xCFC to 0xCFF: the bytes of the dword an access of width bits reaches.
  static std::uint16_t DataPort(unsigned reg, unsigned width) {
    return static_cast<std::uint16_t>(0xCFC + (reg & 3u & ~(width / 8u - 1u)));
  }
  std::uint32_t Read(unsigned bus, unsigned device, unsigned function, unsigned reg, unsigned width = 32) {
    board_.Bus().Write(0xCF8, 32, Address(bus, device, function, reg));
    return board_.Bus().Read(DataPort(reg, width), width);
  }
  void Write(unsigned bus, unsigned device, unsigned function, unsigned reg, std::uint32_t value, unsigned width = 32) {
    board_.Bus().Write(0xCF8, 32, Address(bus, device, function, reg));
    board_.Bus().Write(DataPort(reg, width), width, value);
  }

  // Bit 0 of the fabric access-control register of every node.
  void EnableExtendedRegisters() {
    for (unsigned device = 0x18; device <= 0x1F; ++device) Write(0, device, 4, 0x44, 1);
  }

  void Scan(unsigned bus) {
    if (!buses_.insert(bus).second) return;
    for (unsigned device = 0; device < 32; ++device) {
      for (unsigned function = 0; function < 8; ++function) {
        if (Read(bus, device, function, 0x00) == 0xFFFFFFFFu) continue;
        Visit(bus, device, function);
      }
    }
  }

  void Visit(unsigned bus, unsigned device, unsigned function) {
    for (unsigned reg = 0; reg < 0x100; reg += 4) Read(bus, device, function, reg);
    for (unsigned reg = 0; reg < 0x40; ++reg) Read(bus, device, function, reg, 8);
    for (unsigned reg = 0; reg < 0x40; reg += 2) Read(bus, device, function, reg, 16);
    for (unsigned reg = 0x100; reg < 0x1000; reg += 0x40) Read(bus, device, function, reg);
    // The capability list, as far as it is well formed.
    if ((Read(bus, device, function, 0x06, 16) & 0x10) != 0) {
      unsigned at = Read(bus, device, function, 0x34, 8) & 0xFC;
      for (unsigned steps = 0; at != 0 && steps < 48; ++steps) {
        const std::uint32_t header = Read(bus, device, function, at);
        Read(bus, device, function, at + 4, 16);
        at = (header >> 8) & 0xFC;
      }
    }
    const bool bridge = (Read(bus, device, function, 0x0E, 8) & 0x7F) == 1;
    // BAR sizing: all ones, read back, restore; then decoding on.
    const unsigned bars = bridge ? 2 : 6;
    for (unsigned n = 0; n < bars; ++n) {
      const unsigned reg = 0x10 + 4 * n;
      const std::uint32_t old = Read(bus, device, function, reg);
      Write(bus, device, function, reg, 0xFFFFFFFFu);
      Read(bus, device, function, reg);
      Write(bus, device, function, reg, old);
    }
    Write(bus, device, function, 0x04, 0x0007, 16);
    if (!bridge) {
      for (unsigned n = 0; n < bars; ++n) Touch(Read(bus, device, function, 0x10 + 4 * n));
      return;
    }
    Scan(Read(bus, device, function, 0x19, 8));
  }

  // A few accesses where a BAR points.
  void Touch(std::uint32_t bar) {
    if ((bar & 1u) != 0) {
      const auto port = static_cast<std::uint16_t>(bar & 0xFFFCu);
      for (unsigned offset = 0; offset < 8; ++offset) {
        board_.Bus().Read(static_cast<std::uint16_t>(port + offset), 8);
        board_.Bus().Write(static_cast<std::uint16_t>(port + offset), 8, 0x5A);
      }
    } else {
      const std::uint64_t address = bar & 0xFFFFFFF0u;
      board_.MemoryRead(address, 32);
      board_.MemoryWrite(address + 4, 8, 0x5A);
      board_.MemoryRead(address + 5, 16);
    }
  }

  sim::Board& board_;
  std::set<unsigned> buses_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  sim::ScenarioSetup setup;
  try {
    sim::ParseBoardDescription(std::string_view(reinterpret_cast<const char*>(data), size), "fuzz.json", setup);
  } catch (const sim::BoardFileError& e) {
    const std::string message = e.what();
    if (message.empty() || message.size() > kLongestMessage || message.find('\n') != std::string::npos) {
      __builtin_trap();
    }
    return 0;
  }
  sim::Board board;
  board.PowerOn(setup);  // throws for a setup the reader should have refused: a finding
  Walker(board).Enumerate();
  return 0;
}

// Console throughput in simulated time: the driver's serial console writes
// a long text to both UARTs at each of the four speeds CMOS can select, and
// the benchmark reports how much of the line rate the text used, from the
// start of the write until the last stop bit left the first UART. The goal
// is at least 99% at every speed.
//
// The driver's shipped host module programs the UARTs at load, as on the
// board; the write itself goes through the same console routines linked
// into this program, attached to the same machine.
#include <benchmark/benchmark.h>

#include <string>

#include <Library/SerialPortLib.h>
#include <Host/HostConnector.h>

#include "Sim/Machine/Machine.h"

extern "C" VOID EFIAPI BriselHostAttach(CONST BRISEL_HOST_CONNECTOR* Connector);

namespace {

constexpr std::size_t kTextLength = 2048;
constexpr double kBitsPerCharacter = 10;  // 8N1: start, 8 data, stop

void ConsoleThroughput(benchmark::State& state) {
  const auto cmos6f = static_cast<std::uint8_t>(state.range(0));
  std::string text;
  for (std::size_t i = 0; i < kTextLength; ++i) {
    text.push_back(static_cast<char>('A' + i % 26));
  }
  double fraction = 0;
  double baud = 0;
  for (auto _ : state) {
    sim::ScenarioSetup setup;
    setup.cmos[0x6F] = cmos6f;
    sim::Machine machine(sim::HostModule::ForVariant("default"), setup);
    machine.Load();
    BriselHostAttach(&machine.Connector());

    const std::uint64_t start = machine.NowNs();
    SerialPortWrite(reinterpret_cast<UINT8*>(text.data()), text.size());
    const auto line = machine.GetBoard().Uart(0x3F8).LineAfterDrain();
    if (line.size() != text.size()) {
      state.SkipWithError("the first UART did not send the whole text");
      break;
    }
    baud = line.back().baud;
    const double elapsedNs = static_cast<double>(line.back().endNs - start);
    const double lineNs = static_cast<double>(text.size()) * kBitsPerCharacter / baud * 1e9;
    fraction = lineNs / elapsedNs;
    BriselHostAttach(nullptr);
  }
  state.counters["baud"] = baud;
  state.counters["line_rate_fraction"] = fraction;
}

// CMOS byte 0x6F bits 2:1: 00 115200, 01 57600, 10 19200, 11 9600.
BENCHMARK(ConsoleThroughput)
    ->ArgName("cmos6f")
    ->Arg(0x00)
    ->Arg(0x02)
    ->Arg(0x04)
    ->Arg(0x06)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// ResetSystem interrupted at every port access by an NMI whose handler
// calls ResetSystem again on the same processor, for every pair of types
// (cold, warm, shutdown, 3) on the default board, with the reset message on
// and off, at boot time: on the host build every access N of the
// undisturbed call (every BRISEL_SWEEP_STRIDE-th under the sanitizers), on
// the image a sample of them. The same again on a
// board whose shutdown returns (its PM1 control base reads 0, so the
// shutdown writes no block): a nested shutdown then returns to the
// interrupted call after using the PM index port. Each run must be sound:
// - it ends in one reset or power-off of a type one of the two calls asked
//   for (or returns, when both types return), with no fault and no hang;
// - the two writes to the reset control port 0xCF9 that start the reset
//   are one call's pair (0x02 then 0x06; the full-reset setting is off);
// - PM register 0x10 is written only with the value its caller last read
//   from it, bit 1 set or cleared, and no other PM register is written
//   (the index the data port reaches is the last one written to 0xCD6,
//   by whichever call wrote it).
// A firmware service called above its TPL limit is a fault of the firmware
// model, so the first rule covers it.
#include <gtest/gtest.h>
#include <malloc.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Sim/Machine/Loader.h"
#include "Sim/Machine/Machine.h"

namespace {

// Each run builds a machine and a trace and gives them back: without this
// the allocator hands the top of the heap back to the system after every
// run and asks for it again in the next (most of a run's time went to brk).
const bool kHeapKept = [] {
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  mallopt(M_TOP_PAD, 64 << 20);
  return true;
}();

using sim::Outcome;
using sim::TraceEntry;
using sim::TraceKind;

constexpr std::uint16_t kResetControl = 0xCF9;
constexpr std::uint16_t kPmIndex = 0xCD6;
constexpr std::uint16_t kPmData = 0xCD7;
constexpr std::uint8_t kPmResetControl = 0x10;
constexpr std::uint8_t kPmColdReset = 0x02;  // bit 1 of PM register 0x10

constexpr UINT32 kTypes[] = {0, 1, 2, 3};  // cold, warm, shutdown, platform-specific

// What a call of this type ends in on the board; none for one that
// returns.
std::optional<Outcome> EndOf(UINT32 type, bool shutdownReturns) {
  switch (type) {
    case 0: return Outcome::ColdReset;
    case 1: return Outcome::WarmReset;
    case 2: return shutdownReturns ? std::nullopt : std::optional(Outcome::PowerOff);
    default: return std::nullopt;
  }
}

sim::ScenarioSetup Board(bool message, bool shutdownReturns) {
  sim::ScenarioSetup setup;
  if (message) setup.cmos[0x7A] = 0x40;  // DEBUG_INFO in the CMOS print level
  if (shutdownReturns) setup.pm[0x62] = setup.pm[0x63] = 0x00;
  return setup;
}

struct SweepCase {
  UINT32 outer;
  UINT32 nested;
  bool message;
  bool shutdownReturns;
};

// Watches a run's trace as it is written, from the ResetSystem event on,
// and keeps what the rules need (a sink: the trace keeps nothing).
class Checker final : public sim::TraceSink {
 public:
  void Write(const TraceEntry& e) override {
    if (e.kind == TraceKind::Event && e.name == "ResetSystem") started_ = true;
    if (!started_) return;
    if (e.kind == TraceKind::Fault || e.kind == TraceKind::Hang) why_ << e.name << "; ";
    if (e.kind == TraceKind::Cpu && e.name == "nmi") interrupted_ = true;
    if (e.kind != TraceKind::Io) return;
    ++accesses_;
    const unsigned context = e.processor * 16u + e.depth;
    const auto value = static_cast<std::uint8_t>(e.value.value_or(0));
    if (e.port == kResetControl && e.dir == sim::IoDir::Out) resetControl_.push_back(value);
    if (e.port == kPmIndex && e.dir == sim::IoDir::Out) {
      index_ = value;
      indexKnown_ = true;
    }
    if (e.port != kPmData) return;
    if (!indexKnown_) {
      why_ << "PM data port used before any index was written; ";
      return;
    }
    if (e.dir == sim::IoDir::In) {
      if (index_ == kPmResetControl) lastRead_[context] = value;
      return;
    }
    if (index_ != kPmResetControl) {
      why_ << "PM register " << std::hex << "0x" << int(index_) << " written with 0x" << int(value) << std::dec << "; ";
      return;
    }
    const auto read = lastRead_.find(context);
    if (read == lastRead_.end() ||
        (value != (read->second | kPmColdReset) && value != (read->second & ~kPmColdReset & 0xFF))) {
      why_ << "PM register 0x10 written with 0x" << std::hex << int(value) << std::dec << ", not what was read; ";
    }
  }

  std::uint64_t Accesses() const { return accesses_; }
  // Why the run that ended in outcome is unsound, or empty.
  std::string Unsound(Outcome outcome, const SweepCase& c) {
    std::set<Outcome> allowed;
    for (const UINT32 t : {c.outer, c.nested}) {
      if (const auto end = EndOf(t, c.shutdownReturns)) allowed.insert(*end);
    }
    if (allowed.empty()) allowed.insert(Outcome::Returned);
    if (allowed.count(outcome) == 0) why_ << "ended in outcome " << static_cast<int>(outcome) << "; ";
    if (!interrupted_) why_ << "no NMI was taken; ";
    const bool resets = outcome == Outcome::ColdReset || outcome == Outcome::WarmReset;
    if (resets &&
        (resetControl_.size() < 2 || resetControl_[resetControl_.size() - 2] != 0x02 || resetControl_.back() != 0x06)) {
      why_ << "the reset control port's last writes are not a pair; ";
    }
    return why_.str();
  }

 private:
  bool started_ = false;
  bool interrupted_ = false;
  std::uint64_t accesses_ = 0;
  std::ostringstream why_;
  std::vector<std::uint8_t> resetControl_;
  std::uint8_t index_ = 0;
  bool indexKnown_ = false;
  std::map<unsigned, std::uint8_t> lastRead_;  // PM register 0x10 as each context last read it
};

struct Run {
  Outcome outcome;
  std::uint64_t accesses;
  std::string unsound;
};

Run RunOnce(sim::Loader loader, const SweepCase& c, std::optional<sim::Interruption> interrupt) {
  sim::ScenarioSetup setup = Board(c.message, c.shutdownReturns);
  setup.interrupt = interrupt;
  Checker checker;
  sim::Machine m(sim::DriverImageForVariant("default", loader), setup);
  m.AddTraceSink(checker);
  m.Load();
  const Outcome outcome = m.ResetSystem(static_cast<EFI_RESET_TYPE>(c.outer));
  m.SettleTrace();
  return {outcome, checker.Accesses(), interrupt ? checker.Unsound(outcome, c) : std::string()};
}

std::string Name(const SweepCase& c) {
  static const char* const kNames[] = {"Cold", "Warm", "Shutdown", "Type3"};
  return std::string(kNames[c.outer]) + "InterruptedBy" + kNames[c.nested] + (c.message ? "WithTheMessage" : "Quiet") +
         (c.shutdownReturns ? "ShutdownReturns" : "");
}

// Every access N of the undisturbed call; on the image every stride-th.
// After the last access of a call that resets or powers off the board
// there is nothing left to interrupt.
void Sweep(sim::Loader loader, const SweepCase& c, std::uint64_t stride) {
  const Run undisturbed = RunOnce(loader, c, std::nullopt);
  const std::optional<Outcome> end = EndOf(c.outer, c.shutdownReturns);
  ASSERT_EQ(undisturbed.outcome, end.value_or(Outcome::Returned));
  const std::uint64_t total = undisturbed.accesses - (end ? 1 : 0);
  ASSERT_GT(total, 0u);
  std::uint64_t runs = 0, unsound = 0;
  for (std::uint64_t n = 1; n <= total; n += stride) {
    const Run run = RunOnce(loader, c, sim::Interruption{n, c.nested, sim::InterruptKind::Nmi});
    ++runs;
    const std::string& why = run.unsound;
    if (!why.empty()) {
      ++unsound;
      if (unsound <= 3) ADD_FAILURE() << "NMI after access " << n << " of " << total << ": " << why;
    }
  }
  ::testing::Test::RecordProperty("runs", static_cast<int>(runs));
  std::printf("%llu runs, %llu unsound\n", static_cast<unsigned long long>(runs),
              static_cast<unsigned long long>(unsound));
  EXPECT_EQ(unsound, 0u) << "unsound runs among " << runs;
}

// A call of type 3 without the message makes no port access: there is
// nothing for an NMI to interrupt.
std::vector<SweepCase> AllCases() {
  std::vector<SweepCase> cases;
  for (const bool shutdownReturns : {false, true}) {
    for (const bool message : {false, true}) {
      for (const UINT32 outer : kTypes) {
        if (outer == 3 && !message) continue;
        for (const UINT32 nested : kTypes) cases.push_back({outer, nested, message, shutdownReturns});
      }
    }
  }
  return cases;
}

class HostSweep : public ::testing::TestWithParam<SweepCase> {};

TEST_P(HostSweep, EveryInterruptedRunIsSound) { Sweep(sim::Loader::Host, GetParam(), BRISEL_SWEEP_STRIDE); }

INSTANTIATE_TEST_SUITE_P(Interrupt, HostSweep, ::testing::ValuesIn(AllCases()),
                         [](const auto& info) { return Name(info.param); });

class ImageSweep : public ::testing::TestWithParam<SweepCase> {};

// The image: every access without the message; a sample with it.
TEST_P(ImageSweep, SampledInterruptedRunsAreSound) {
  const SweepCase& c = GetParam();
  Sweep(sim::Loader::Image, c, c.message ? 397 : 1);
}

INSTANTIATE_TEST_SUITE_P(Interrupt, ImageSweep, ::testing::ValuesIn(AllCases()),
                         [](const auto& info) { return Name(info.param); });

}  // namespace

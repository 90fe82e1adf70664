// The same case on QEMU and on our simulator (brisel-sim --json --trace), with the
// simulated board set to answer as QEMU's machine does where the two differ
// in what the board is, not in how a device behaves (see Qemu/README.md):
// pc has nothing behind the PM registers 0xCD6/0xCD7 (reads 0xFF); q35
// answers 0x00 there from a device of QEMU's own that its trace does not
// show, so PM accesses are left out of the comparison on q35.
//
// The simulator runs the variant twice: its host build, and the very PE32+
// image the QEMU firmware carries (brisel-sim --image). The PCI cases give
// the simulated board QEMU's PCI serial card behind its bridge as QEMU's
// BIOS leaves them (the board files beside this test).
//
// Compared: the text on each UART, the outcome, every port write the
// driver made during its load and its ResetSystem call, in order, and every
// service call the driver made (name, GUIDs, variable name, arguments,
// value and status), in order. The two firmwares are hosts of one firmware
// core, so a call that differs shows a host that drifted; the pointer
// ConvertPointer is handed is left out (the image lies elsewhere in each).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Tests/Qemu/QemuRun.h"
#include "Tests/TempFiles.h"
#include "Tests/TestJson.h"
#include "Tests/TestRegex.h"
#include "Tests/Tools/ToolRunner.h"

namespace qemutest {
namespace {

struct SimResult {
  int status = -1;
  nlohmann::json report;
  std::string errors;
};

SimResult RunSim(std::vector<std::string> args) {
  args.insert(args.begin(), {"--json", "--trace"});
  const tooltest::Result run = tooltest::RunTool(args);
  SimResult r{run.status, {}, run.err};
  if (r.status == 0) r.report = testjson::Parse(run.out);
  return r;
}

std::string SimText(const nlohmann::json& report, unsigned port) {
  for (const auto& s : report.at("serial")) {
    if (s.at("port") == port) return s.at("text");
  }
  return "(no UART " + std::to_string(port) + ")";
}

// The driver's port writes in the simulator's trace.
std::vector<PortAccess> SimWrites(const nlohmann::json& report, bool withPm) {
  std::vector<PortAccess> out;
  for (const auto& e : report.at("trace")) {
    if (e.at("kind") != "io" || e.at("dir") != "out") continue;
    const unsigned port = e.at("port");
    if (!withPm && (port == 0xCD6 || port == 0xCD7)) continue;
    out.push_back({true, port, e.at("value").get<std::uint64_t>(), e.at("width").get<unsigned>() / 8});
  }
  return out;
}

std::vector<PortAccess> QemuWrites(const QemuRun& run, bool withPm) {
  std::vector<PortAccess> out;
  for (const auto& part : {run.LoadAccesses(), run.ResetAccesses()}) {
    for (const PortAccess& a : part) {
      if (!a.write || (!withPm && (a.port == 0xCD6 || a.port == 0xCD7))) continue;
      out.push_back(a);
    }
  }
  return out;
}

// A service call as both firmwares record it.
struct Call {
  std::string name;
  std::vector<std::string> guids;
  std::string variable;
  std::map<std::string, std::uint64_t> details;
  std::optional<std::uint64_t> value;
  std::optional<std::uint64_t> status;
  friend bool operator==(const Call&, const Call&) = default;
};

std::string Describe(const std::vector<Call>& calls) {
  std::ostringstream out;
  for (const Call& c : calls) {
    out << "  " << c.name;
    for (const std::string& g : c.guids) out << ' ' << g;
    if (!c.variable.empty()) out << ' ' << c.variable;
    for (const auto& [key, v] : c.details) out << ' ' << key << '=' << v;
    if (c.value) out << " value=" << *c.value;
    if (c.status) out << " -> 0x" << std::hex << std::uppercase << *c.status << std::dec;
    out << '\n';
  }
  return out.str();
}

void PrintTo(const Call& c, std::ostream* os) { *os << Describe(std::vector<Call>{c}); }

// The pointer ConvertPointer is handed differs between the two: the image
// lies elsewhere.
void DropAddress(Call& c) {
  if (c.name == "ConvertPointer") c.value.reset();
}

// The service entries of the simulator's trace.
std::vector<Call> SimCalls(const nlohmann::json& report) {
  std::vector<Call> out;
  for (const auto& e : report.at("trace")) {
    if (e.at("kind") != "service") continue;
    Call c;
    for (const auto& [key, v] : e.items()) {
      if (key == "kind" || key == "time_ns") continue;
      if (key == "name") {
        c.name = v;
      } else if (key == "guids") {
        c.guids = v.get<std::vector<std::string>>();
      } else if (key == "guid") {
        if (!e.contains("guids")) c.guids = {v.get<std::string>()};
      } else if (key == "variable") {
        c.variable = v;
      } else if (key == "value") {
        c.value = v.get<std::uint64_t>();
      } else if (key == "status") {
        c.status = v.get<std::uint64_t>();
      } else {
        c.details[key] = v.get<std::uint64_t>();
      }
    }
    DropAddress(c);
    out.push_back(c);
  }
  return out;
}

// The QEMU firmware's "svc" log lines:
//   NAME [GUID ...] [VARIABLE] [KEY=DECIMAL ...] [value=0xHEX] [-> 0xSTATUS]
std::vector<Call> QemuCalls(const QemuRun& run) {
  static const testregex::Regex kGuid("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");
  std::vector<Call> out;
  for (const std::string& line : run.ServiceCalls()) {
    std::istringstream words(line);
    Call c;
    words >> c.name;
    for (std::string w; words >> w;) {
      const std::size_t eq = w.find('=');
      if (w == "->") {
        words >> w;
        c.status = std::stoull(w, nullptr, 16);
      } else if (kGuid.Match(w)) {
        c.guids.push_back(w);
      } else if (eq == std::string::npos) {
        c.variable = w;
      } else if (w.substr(0, eq) == "value") {
        c.value = std::stoull(w.substr(eq + 1), nullptr, 16);
      } else {
        c.details[w.substr(0, eq)] = std::stoull(w.substr(eq + 1));
      }
    }
    DropAddress(c);
    out.push_back(c);
  }
  return out;
}

enum class Ends { Reset, Returned, Loaded };

struct AgreementCase {
  const char* name;
  const char* append;                // QEMU firmware command line
  std::vector<std::string> simArgs;  // the same for brisel-sim, before the subcommand
  std::vector<std::string> command;  // brisel-sim subcommand and its argument
  Ends qemu;
  const char* simOutcome;
  std::string variant = "default";
  std::string qemuDevices = "";  // extra QEMU arguments
  std::string board = "";        // brisel-sim --board file, in this folder
};

const std::vector<std::string> kPcPm = {"--pm",      "0x10=0xFF", "--pm",      "0x60=0xFF", "--pm",
                                        "0x61=0xFF", "--pm",      "0x62=0xFF", "--pm",      "0x63=0xFF",
                                        "--pm",      "0x68=0xFF", "--pm",      "0x69=0xFF"};

const AgreementCase kCases[] = {
    {"UnhandledType",
     "cmos=0x7A:0x40,0x6F:0x04 reset=3",
     {"--cmos", "0x7A=0x40", "--cmos", "0x6F=0x04"},
     {"reset", "3"},
     Ends::Returned,
     "returned"},
    {"Warm", "cmos=0x7A:0x40 reset=warm", {"--cmos", "0x7A=0x40"}, {"reset", "warm"}, Ends::Reset, "warm-reset"},
    {"ColdFullReset",
     "cmos=0x7A:0x40 reset=cold full-reset=1",
     {"--cmos", "0x7A=0x40", "--full-reset", "true"},
     {"reset", "cold"},
     Ends::Reset,
     "full-reset"},
    {"WarmMadeColdByVariable",
     "cmos=0x7A:0x40 reset=warm variable=1",
     {"--cmos", "0x7A=0x40", "--variable", "1"},
     {"reset", "warm"},
     Ends::Reset,
     "cold-reset"},
    {"WarmAfterExitBootServices",
     "cmos=0x7A:0x40 reset=warm variable=1 exit-boot-services=1",
     {"--cmos", "0x7A=0x40", "--variable", "1", "--exit-boot-services"},
     {"reset", "warm"},
     Ends::Reset,
     "warm-reset"},
    {"WarmAfterVirtualAddressChange",
     "cmos=0x7A:0x40 reset=warm exit-boot-services=1 virtual=1",
     {"--cmos", "0x7A=0x40", "--virtual"},
     {"reset", "warm"},
     Ends::Reset,
     "warm-reset"},
    {"HobLevel",
     "level-hob=0x80000040 reset=4",
     {"--level-hob", "0x80000040"},
     {"reset", "4"},
     Ends::Returned,
     "returned"},
    {"FailedInstall",
     "cmos=0x7D:0x80 fail-install=1",
     {"--cmos", "0x7D=0x80", "--fail-install"},
     {"load"},
     Ends::Loaded,
     "loaded"},
    {"PciUartFifoOff",
     "cmos=0x7A:0x40 reset=3",
     {"--cmos", "0x7A=0x40"},
     {"reset", "3"},
     Ends::Returned,
     "returned",
     "pci-uart-bridge1",
     kPciUartBehindBridge,
     "qemu-pci-uart-bridge1-fifo-off.json"},
    {"PciUartFifoOn",
     "cmos=0x7A:0x40 reset=warm pci-uart-fifo=1",
     {"--cmos", "0x7A=0x40"},
     {"reset", "warm"},
     Ends::Reset,
     "warm-reset",
     "pci-uart-bridge1",
     kPciUartBehindBridge,
     "qemu-pci-uart-bridge1-fifo-on.json"},
};

enum class Loader { Host, Image };

void PrintTo(const AgreementCase& c, std::ostream* os) { *os << c.name; }

class SimulatorAgreementTest : public ::testing::TestWithParam<std::tuple<std::string, AgreementCase, Loader>> {
 protected:
  void SetUp() override {
    ASSERT_FALSE(QemuBinary().empty())
        << "qemu-system-x86_64 is not installed (not on PATH): install the Debian package qemu-system-x86 "
           "(bash .ci/run installs it).";
  }
};

TEST_P(SimulatorAgreementTest, SameTextOutcomeWritesAndServiceCalls) {
  const auto& [machine, c, loader] = GetParam();
  const bool pc = machine == "pc";
  const QemuRun run = RunQemu(machine, c.append, c.variant, c.qemuDevices);
  ASSERT_FALSE(run.timedOut) << run.Summary();
  std::vector<std::string> args = c.simArgs;
  if (loader == Loader::Image) {
    args.insert(args.end(), {"--image", std::string(BRISEL_IMAGE_DIR) + "/Brisel-" + c.variant + ".efi"});
  } else {
    args.insert(args.end(), {"--variant", c.variant});
  }
  if (!c.board.empty()) {
    // The board file, with 0xCF8 holding what QEMU's machine held when the
    // driver started (the driver restores it after each access).
    nlohmann::json board = testjson::Parse(tooltest::Slurp(std::string(BRISEL_QEMU_TEST_DIR) + "/" + c.board));
    const auto address = run.Report("before pci config-address=");
    ASSERT_TRUE(address) << run.Summary();
    board["configAddress"] = address->substr(std::string("before pci config-address=").size());
    const std::string path = testfiles::TempPath("board.json");
    std::ofstream(path) << board.dump();
    args.insert(args.end(), {"--board", path});
  }
  if (pc) args.insert(args.end(), kPcPm.begin(), kPcPm.end());
  args.insert(args.end(), c.command.begin(), c.command.end());
  const SimResult sim = RunSim(args);
  ASSERT_EQ(sim.status, 0) << sim.errors;

  EXPECT_EQ(SimText(sim.report, 0x3F8), run.DriverTextOnCom1()) << run.Summary();
  EXPECT_EQ(SimText(sim.report, 0x2F8), run.com2) << run.Summary();

  EXPECT_EQ(sim.report.at("outcome"), c.simOutcome);
  switch (c.qemu) {
    case Ends::Reset: EXPECT_EQ(run.status, kExitOnReset) << run.Summary(); break;
    case Ends::Returned:
      EXPECT_EQ(run.status, kExitFirmwareDone) << run.Summary();
      EXPECT_TRUE(run.Report("done: ResetSystem").has_value()) << run.Summary();
      break;
    case Ends::Loaded:
      EXPECT_EQ(run.status, kExitFirmwareDone) << run.Summary();
      EXPECT_TRUE(run.Report("done: the load failed").has_value() || run.Report("done: loaded").has_value())
          << run.Summary();
      break;
  }
  EXPECT_EQ(sim.report.at("load_status").get<std::uint64_t>(),
            std::stoull(run.Report("load status=")->substr(12), nullptr, 16));

  const std::vector<PortAccess> simWrites = SimWrites(sim.report, pc);
  const std::vector<PortAccess> qemuWrites = QemuWrites(run, pc);
  EXPECT_EQ(simWrites, qemuWrites) << "simulator:\n" << Describe(simWrites) << "QEMU:\n" << Describe(qemuWrites);

  const std::vector<Call> simCalls = SimCalls(sim.report);
  const std::vector<Call> qemuCalls = QemuCalls(run);
  EXPECT_FALSE(simCalls.empty());
  EXPECT_EQ(simCalls, qemuCalls) << "simulator:\n" << Describe(simCalls) << "QEMU:\n" << Describe(qemuCalls);
}

void PrintTo(Loader l, std::ostream* os) { *os << (l == Loader::Image ? "image" : "host"); }

INSTANTIATE_TEST_SUITE_P(Qemu, SimulatorAgreementTest,
                         ::testing::Combine(::testing::Values("q35", "pc"), ::testing::ValuesIn(kCases),
                                            ::testing::Values(Loader::Host, Loader::Image)),
                         [](const auto& info) {
                           return std::get<0>(info.param) + "_" + std::get<1>(info.param).name +
                                  (std::get<2>(info.param) == Loader::Image ? "_SimImage" : "_SimHost");
                         });

}  // namespace
}  // namespace qemutest

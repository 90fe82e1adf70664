#include <CLI/CLI.hpp>

#include "Tools/brisel-sim/Options.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <limits>
#include <optional>
#include <sstream>
#include <system_error>
#include <vector>

#include "BriselVariants.h"
#include "Sim/Board/BoardFacts.h"
#include "Sim/Scenario/BoardFile.h"
#include "Sim/Scenario/ResetType.h"
#include "Sim/Scenario/Status.h"

namespace brisel_sim {

namespace {

// "INDEX=VALUE" with INDEX at most maxIndex and VALUE a byte.
std::pair<std::uint8_t, std::uint8_t> ParseAssignment(const std::string& option, const std::string& text,
                                                      unsigned long long maxIndex, const char* indexName) {
  // Prefix of the messages below, so that they quote the assignment as it was typed.
  const std::string what = option + " " + text;
  const auto eq = text.find('=');
  if (eq == std::string::npos) throw UsageError(what + ": expected " + indexName + "=VALUE");
  // The cut is at the first '=', so a second one ends up in VALUE and fails there as not a digit.
  // An empty side fails too, since ParseNumber rejects empty text. "0x10=255" gives {16, 255}.
  const auto index = ParseNumber(text.substr(0, eq), maxIndex, what + ": " + indexName);
  const auto value = ParseNumber(text.substr(eq + 1), 0xFF, what + ": VALUE");
  // The casts lose nothing as long as maxIndex is at most 0xFF; a caller that passes a larger
  // limit would have its index cut to the low byte.
  return {static_cast<std::uint8_t>(index), static_cast<std::uint8_t>(value)};
}

EFI_RESET_TYPE ParseResetType(const std::string& text) {
  if (const std::optional<EFI_RESET_TYPE> type = sim::FromName(sim::kResetTypeNames, text)) return *type;
  try {
    return static_cast<EFI_RESET_TYPE>(ParseNumber(text, 0xFFFFFFFFull, "reset TYPE"));
  } catch (const UsageError&) {
    throw UsageError("reset TYPE '" + text + "': expected " + sim::NameList(sim::kResetTypeNames, "or") +
                     ", or a number");
  }
}

// "N:TYPE" (and for --interrupt ":nmi" or ":mce" after it): the access
// count from 1 and the reset type.
struct Reentry {
  std::uint64_t atAccess = 0;
  EFI_RESET_TYPE type = EfiResetCold;
  sim::InterruptKind kind = sim::InterruptKind::Nmi;
};

Reentry ParseReentry(const std::string& option, const std::string& text, bool withKind) {
  const std::string what = option + " " + text;
  const std::string form = withKind ? "N:TYPE[:nmi|mce]" : "N:TYPE";
  const auto colon = text.find(':');
  if (colon == std::string::npos) throw UsageError(what + ": expected " + form);
  Reentry r;
  r.atAccess = ParseNumber(text.substr(0, colon), 0xFFFFFFFFull, what + ": N");
  if (r.atAccess == 0) throw UsageError(what + ": N counts port accesses from 1");
  std::string type = text.substr(colon + 1);
  if (withKind) {
    const auto kind = type.find(':');
    if (kind != std::string::npos) {
      const std::string name = type.substr(kind + 1);
      if (name == "mce") {
        r.kind = sim::InterruptKind::MachineCheck;
      } else if (name != "nmi") {
        throw UsageError(what + ": '" + name + "' is not nmi or mce");
      }
      type = type.substr(0, kind);
    }
  }
  r.type = ParseResetType(type);
  return r;
}

// The level hand-off block: a GUID extension HOB whose first four data
// bytes are the 32-bit level, little endian.
constexpr sim::Guid kLevelHob = sim::Guid::Parse("59D1C24F-50F1-401A-B101-F33E0DAED443");

// Takes the low byte first: 0x80000042 in 4 bytes becomes 42 00 00 80. Bits above the requested
// width are dropped without notice, so callers bound the value first, and bytes must be at most 8
// to keep the shift below 64.
std::vector<std::uint8_t> LittleEndian(unsigned long long value, unsigned bytes) {
  std::vector<std::uint8_t> out;
  for (unsigned i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  return out;
}

// "NAME=VALUE" split at the first '='.
std::pair<std::string, std::string> Split(const std::string& option, const std::string& text, const char* form) {
  // Either half may come back empty ("=5" gives an empty name); judging the halves is left to the
  // caller. Later '=' signs stay in the second half.
  const auto eq = text.find('=');
  if (eq == std::string::npos) throw UsageError(option + " " + text + ": expected " + form);
  return {text.substr(0, eq), text.substr(eq + 1)};
}

sim::UartState ParseUartState(const std::string& what, const std::string& text) {
  if (const std::optional<sim::UartState> state = sim::FromName(sim::kUartStateNames, text)) return *state;
  throw UsageError(what + ": STATE '" + text + "' is not " + sim::NameList(sim::kUartStateNames));
}

// The TPLs a scenario can run at: TPL_APPLICATION, TPL_CALLBACK, TPL_NOTIFY,
// TPL_HIGH_LEVEL.
EFI_TPL ParseTpl(const std::string& option, const std::string& text) {
  // The limit of 0xFF just bounds the parse; the comparison that follows decides. Since the check
  // is on the number, 0x1F passes as 31.
  const auto level = ParseNumber(text, 0xFF, option + " N");
  if (level != TPL_APPLICATION && level != TPL_CALLBACK && level != TPL_NOTIFY && level != TPL_HIGH_LEVEL) {
    throw UsageError(option + " " + text + ": expected 4, 8, 16 or 31");
  }
  return static_cast<EFI_TPL>(level);
}

// Built from the same array that ParseFailure checks against, so the error message and the help
// footer can't drift from what is accepted. The separator is empty while names is, which avoids a
// leading comma.
std::string FailableNames() {
  std::string names;
  for (const char* n : sim::kFailableServices) names += std::string(names.empty() ? "" : ", ") + n;
  return names;
}

// "NAME:N[=STATUS]": the Nth call (1-based) of the service NAME returns
// STATUS, EFI_OUT_OF_RESOURCES when none is given.
sim::FaultInjection ParseFailure(const std::string& text) {
  const std::string what = "--fail " + text;
  const auto colon = text.find(':');
  if (colon == std::string::npos) throw UsageError(what + ": expected NAME:N[=STATUS]");
  sim::FaultInjection f;
  f.service = text.substr(0, colon);
  if (std::none_of(std::begin(sim::kFailableServices), std::end(sim::kFailableServices),
                   [&](const char* n) { return f.service == n; })) {
    throw UsageError(what + ": NAME '" + f.service + "' is not one of " + FailableNames());
  }
  const std::string rest = text.substr(colon + 1);
  const auto eq = rest.find('=');
  f.nth = static_cast<unsigned>(ParseNumber(rest.substr(0, eq), 0xFFFFFFFFull, what + ": N"));
  if (f.nth == 0) throw UsageError(what + ": N counts calls from 1");
  f.status = EFI_OUT_OF_RESOURCES;
  if (eq != std::string::npos) {
    const std::string status = rest.substr(eq + 1);
    const std::optional<EFI_STATUS> named = sim::StatusFromSymbol(status);
    try {
      f.status = named ? *named
                       : static_cast<EFI_STATUS>(
                             ParseNumber(status, std::numeric_limits<unsigned long long>::max(), what + ": STATUS"));
    } catch (const UsageError&) {
      throw UsageError(what + ": STATUS '" + status + "' is neither a status name (e.g. EFI_NOT_FOUND) nor a number");
    }
  }
  return f;
}

const VariantInfo* FindVariant(const std::string& name) {
  for (const VariantInfo& v : kVariants) {
    if (name == v.name) return &v;
  }
  return nullptr;
}

std::string Place(unsigned bus, unsigned device, unsigned function) {
  char b[16];
  std::snprintf(b, sizeof b, "%02X:%02X.%u", bus, device, function);
  return b;
}

// Whether the build looks for the PCI UART the board has: its PCI serial
// device list names, from bus 0 down, each bridge (device, function) and
// then the UART, 4 bytes an entry, device 0xFF the end; each bridge's
// secondary bus is the bus of the next entry. A line saying where they part
// when they do (nothing when the board has no PCI UART).
std::optional<std::string> BoardBuildMismatch(const sim::PciSetup& pci, const VariantInfo& variant) {
  const auto uart = std::find_if(pci.devices.begin(), pci.devices.end(),
                                 [](const sim::PciEndpointSetup& d) { return d.uart.has_value(); });
  if (uart == pci.devices.end()) return std::nullopt;
  std::vector<unsigned> bytes;
  std::istringstream list(variant.pciSerialDevices);
  for (std::string byte; std::getline(list, byte, ',');)
    bytes.push_back(static_cast<unsigned>(std::stoul(byte, nullptr, 0)));
  const std::string board = "the board's PCI UART at " + Place(uart->bus, uart->device, uart->function);
  const std::string build = "the build " + std::string(variant.name);
  unsigned bus = 0;
  for (std::size_t at = 0; at + 4 <= bytes.size() && bytes[at] != 0xFF; at += 4) {
    const bool last = at + 4 >= bytes.size() || bytes[at + 4] == 0xFF;
    if (last) {
      if (bus == uart->bus && bytes[at] == uart->device && bytes[at + 1] == uart->function) return std::nullopt;
      return "warning: " + board + " is not the one " + build + " looks for, at " +
             Place(bus, bytes[at], bytes[at + 1]) + " (--variant names the build to run)";
    }
    const auto bridge = std::find_if(pci.bridges.begin(), pci.bridges.end(), [&](const sim::PciBridgeSetup& b) {
      return b.bus == bus && b.device == bytes[at] && b.function == bytes[at + 1];
    });
    if (bridge == pci.bridges.end()) {
      return "warning: " + board + " is not the one " + build + " looks for: it goes through a bridge at " +
             Place(bus, bytes[at], bytes[at + 1]) +
             ", which the board does not have (--variant names the build to run)";
    }
    bus = bridge->secondaryBus;
  }
  return "warning: " + board + " is one " + build +
         " does not look for: it has no PCI serial device list (--variant "
         "names the build to run)";
}

std::string VariantNames() {
  std::string names;
  for (const VariantInfo& v : kVariants) names += std::string(names.empty() ? "" : ", ") + v.name;
  return names;
}

}  // namespace

// Accepts digits and nothing else: no sign, no blanks, no suffix. The range check needs max to be
// at least as large as any single digit (15 for hexadecimal), because max - d is unsigned and
// would wrap round below zero.
unsigned long long ParseNumber(const std::string& text, unsigned long long max, const std::string& what) {
  // Needs at least one character after the prefix. A bare "0x" is therefore treated as decimal and
  // fails at the 'x'.
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::string digits = hex ? text.substr(2) : text;
  if (digits.empty()) throw UsageError(what + " '" + text + "' is not a number");
  unsigned long long v = 0;
  for (char c : digits) {
    // Stays -1 for a character that is not a digit of the base; letters count only in hexadecimal.
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0) throw UsageError(what + " '" + text + "' is not a number");
    const unsigned base = hex ? 16 : 10;
    // Tests before multiplying, so v can't overflow even when max is the largest 64-bit value.
    // With max 255, "256" arrives at v = 25, d = 6: (255 - 6) / 10 is 24, and 25 is above it. For
    // "255" the quotient is 25 and the digit is taken.
    if (v > (max - static_cast<unsigned>(d)) / base) {
      throw UsageError(what + " '" + text + "' is out of range (at most " + std::to_string(max) + ")");
    }
    v = v * base + static_cast<unsigned>(d);
  }
  return v;
}

namespace {

// A file named on the command line, checked before anything reads it: it
// must be a regular file (not a directory, a device such as /dev/zero, or
// a pipe) of at most maxBytes. A file that does not exist passes, so that
// whoever reads it reports it in their own words.
void CheckInputFile(const std::string& what, const std::string& path, std::uintmax_t maxBytes) {
  std::error_code error;
  // Follows symbolic links, so a link is judged by what it points to. The overload with an error
  // code doesn't throw, which lets a missing file reach the test below.
  const auto status = std::filesystem::status(path, error);
  if (!std::filesystem::exists(status)) return;
  if (std::filesystem::is_directory(status)) throw UsageError(what + " " + path + ": is a directory");
  if (!std::filesystem::is_regular_file(status)) {
    throw UsageError(what + " " + path + ": not a regular file (a device, a pipe or a socket)");
  }
  // Asked after the type checks, as a size is meaningful here for regular files alone: a device or
  // a pipe could deliver data without end whatever size it reports.
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  if (error) throw UsageError(what + " " + path + ": " + error.message());
  if (size > maxBytes) {
    throw UsageError(what + " " + path + ": " + std::to_string(size) + " bytes, more than the " +
                     std::to_string(maxBytes) + " a " + (what == "--board" ? "board file" : "file here") + " may have");
  }
}

// Being of type std::uintmax_t, it makes the products below at least 64 bits wide. The largest, 64
// GiB, would overflow an int.
constexpr std::uintmax_t kMiB = 1024 * 1024;
constexpr std::uintmax_t kMaxBoardFileBytes = 16 * kMiB;
constexpr std::uintmax_t kMaxImageBytes = 64 * kMiB;             // a PE32+ driver image
constexpr std::uintmax_t kMaxModuleBytes = 512 * kMiB;           // a host build, with its debug information
constexpr std::uintmax_t kMaxReportBytes = 64ull * 1024 * kMiB;  // a report with a long trace

// One option of a scenario: how it reads on the command line, and what it
// does to the options. After parsing, the options that were given are
// applied in the order of the table (the board file first, so that the
// other options apply on top of it), each value of a repeated option in the
// order given.
// The groups --help shows the options in, in this order.
enum class Group { Scenario, BoardState, Firmware, Faults, Output };
constexpr std::array<sim::Name<Group>, 5> kGroupNames = {{
    {Group::Scenario, "Scenario"},
    {Group::BoardState, "Board state"},
    {Group::Firmware, "Firmware"},
    {Group::Faults, "Faults"},
    {Group::Output, "Output"},
}};

struct ScenarioOption {
  const char* name;
  Group group;
  const char* valueName;  // nullptr: a flag, applied once (with "") when given
  bool repeatable = false;
  const char* excludes = nullptr;  // the option that cannot be given with this one
  std::string help;
  void (*apply)(Options& o, const std::string& value);
};

const ScenarioOption kScenarioOptions[] = {
    {.name = "--board",
     .group = Group::BoardState,
     .valueName = "FILE",
     .help = "Describe the board with FILE, a board description (JSON; boards/README.md): its PCI topology and "
             "device states, the initial APIC ID, CMOS, PM and Super I/O settings; the other options apply on "
             "top of it",
     .apply =
         [](Options& o, const std::string& file) {
           // Runs before the file is read, so a directory, a device or an oversized file is
           // refused without opening it as a board description.
           CheckInputFile("--board", file, kMaxBoardFileBytes);
           try {
             sim::ReadBoardFile(file, o.setup);
           } catch (const sim::BoardFileError& e) {
             // Rethrown as the exception type that Parse reports, so that a faulty board file
             // counts as bad usage like a malformed option.
             throw UsageError(std::string("--board: ") + e.what());
           }
         }},
    {.name = "--print-level",
     .group = Group::BoardState,
     .valueName = "LEVEL",
     .help = "The debug print level in CMOS: bytes 0x7A (least significant) to 0x7D hold the 32-bit LEVEL, which "
             "the driver reads when neither its image nor a hand-off block gives one (e.g. 0x40, DEBUG_INFO: "
             "the reset message goes out); --cmos applies after it",
     .apply =
         [](Options& o, const std::string& v) {
           const auto level = ParseNumber(v, 0xFFFFFFFFull, "--print-level LEVEL");
           for (unsigned i = 0; i < 4; ++i) {
             o.setup.cmos[sim::board::kCmosDebugLevel + i] = static_cast<std::uint8_t>(level >> (8 * i));
           }
         }},
    {.name = "--pm",
     .group = Group::BoardState,
     .valueName = "INDEX=VALUE",
     .repeatable = true,
     .help = "Set PM register INDEX (0..255) to the byte VALUE before the load; repeatable",
     .apply =
         [](Options& o, const std::string& a) {
           const auto [index, value] = ParseAssignment("--pm", a, 0xFF, "INDEX");
           // A plain overwrite: an index given twice keeps the later value, and one the board file
           // had set is replaced.
           o.setup.pm[index] = value;
         }},
    {.name = "--cmos",
     .group = Group::BoardState,
     .valueName = "OFFSET=VALUE",
     .repeatable = true,
     .help = "Set CMOS byte OFFSET (0..127) to VALUE before the load; repeatable",
     .apply =
         [](Options& o, const std::string& a) {
           // The limit differs from that of --pm: 128 offsets, so 0x80 is already out of range.
           const auto [offset, value] = ParseAssignment("--cmos", a, 0x7F, "OFFSET");
           o.setup.cmos[offset] = value;
         }},
    {.name = "--variable",
     .group = Group::Firmware,
     .valueName = "VALUE",
     .help = "The variable \"ColdResetNeeded\" (vendor DB4B9AA9-459A-488C-A3E6-07E63CF20308) holds the byte "
             "VALUE (default: the variable does not exist)",
     .apply =
         [](Options& o, const std::string& v) {
           o.setup.coldResetNeeded = static_cast<std::uint8_t>(ParseNumber(v, 0xFF, "--variable VALUE"));
         }},
    {.name = "--no-variable-service",
     .group = Group::Firmware,
     .valueName = nullptr,
     .help = "No variable access protocol is installed",
     .apply = [](Options& o, const std::string&) { o.setup.variableService = false; }},
    {.name = "--variable-read-fails",
     .group = Group::Firmware,
     .valueName = nullptr,
     .help = "Reading a variable returns EFI_DEVICE_ERROR",
     .apply = [](Options& o, const std::string&) { o.setup.variableReadFails = true; }},
    {.name = "--full-reset",
     .group = Group::Firmware,
     .valueName = "true|false",
     .help = "Dynamic PCD token 313 (cold reset is a full reset); default false",
     .apply =
         [](Options& o, const std::string& v) {
           // Only these two spellings pass; "1" or "TRUE" is an error instead of quietly meaning
           // false.
           if (v != "true" && v != "false") throw UsageError("--full-reset '" + v + "': expected true or false");
           o.setup.coldResetFullReset = v == "true";
         }},
    {.name = "--no-pcd-service",
     .group = Group::Firmware,
     .valueName = nullptr,
     .help = "No PCD protocol is installed",
     .apply = [](Options& o, const std::string&) { o.setup.pcdService = false; }},
    {.name = "--reset-protocol-present",
     .group = Group::Firmware,
     .valueName = nullptr,
     .help = "Another driver has already installed the reset architectural protocol "
             "(27CFAC88-46CC-11D4-9A38-0090273FC14D, NULL interface, its own handle) and filled ResetSystem with "
             "its own entry: a reset it takes ends in provider-reset",
     .apply = [](Options& o, const std::string&) { o.setup.resetProtocolPresent = true; }},
    {.name = "--fail-install",
     .group = Group::Faults,
     .valueName = nullptr,
     .help = "Installing the reset architectural protocol returns EFI_OUT_OF_RESOURCES",
     .apply = [](Options& o, const std::string&) { o.setup.failResetProtocolInstall = true; }},
    {.name = "--superio",
     .group = Group::BoardState,
     .valueName = "LDN=VALUE",
     .repeatable = true,
     .help = "The activate register (0x30) of Super I/O logical device LDN, 2 (the UART at 0x2F8) or 3 (the "
             "UART at 0x3F8), holds the byte VALUE, as earlier firmware left it (default 0; a UART decodes "
             "while its device holds 1); repeatable",
     .apply =
         [](Options& o, const std::string& a) {
           const auto [ldn, value] = ParseAssignment("--superio", a, 0xFF, "LDN");
           // ParseAssignment can enforce an upper limit but not a set of values, so it lets
           // through 0 to 255 and this test narrows the result to the two UARTs' devices.
           if (ldn != sim::board::kCom1LogicalDevice && ldn != sim::board::kCom2LogicalDevice) {
             throw UsageError("--superio " + a + ": LDN must be 2 or 3 (the Super I/O's UARTs)");
           }
           o.setup.superIoActivate[ldn] = value;
         }},
    {.name = "--uart",
     .group = Group::BoardState,
     .valueName = "PORT=STATE",
     .repeatable = true,
     .help = "The UART at PORT, 0x3F8 or 0x2F8, is in STATE: " + sim::NameListWithHelp(sim::kUartStateNames) +
             "; default: power-on; repeatable",
     .apply =
         [](Options& o, const std::string& a) {
           const std::string what = "--uart " + a;
           const auto [portText, stateText] = Split("--uart", a, "PORT=STATE");
           const auto port = static_cast<std::uint16_t>(ParseNumber(portText, 0xFFFF, what + ": PORT"));
           if (port != sim::board::kCom1Base && port != sim::board::kCom2Base) {
             throw UsageError(what + ": PORT must be 0x3F8 or 0x2F8");
           }
           o.setup.uarts[port].state = ParseUartState(what, stateText);
         }},
    {.name = "--level-hob",
     .group = Group::Firmware,
     .valueName = "VALUE",
     .help = "The HOB list holds a level hand-off block (GUID extension HOB "
             "59D1C24F-50F1-401A-B101-F33E0DAED443) whose data is the 32-bit VALUE, little endian",
     .apply =
         [](Options& o, const std::string& v) {
           sim::GuidHob hob;
           hob.name = kLevelHob;
           // The data is exactly four bytes, low byte first: 0x80000040 is stored as 40 00 00 80.
           // ParseNumber's limit ensures that LittleEndian has no higher bits to drop.
           hob.data = LittleEndian(ParseNumber(v, 0xFFFFFFFFull, "--level-hob VALUE"), 4);
           o.setup.guidHobs.push_back(hob);
         }},
    {.name = "--no-config-table",
     .group = Group::Firmware,
     .valueName = nullptr,
     .help = "The system table lists no configuration table entries (so no HOB list)",
     .apply = [](Options& o, const std::string&) { o.setup.configurationTable = false; }},
    {.name = "--patch",
     .group = Group::Firmware,
     .valueName = "NAME=VALUE",
     .repeatable = true,
     .help = "Write VALUE over the image's patchable value NAME before the entry point runs: "
             "PcdDebugPrintErrorLevel (32-bit) or PcdDebugPrintErrorLevelNoTable (64-bit); repeatable",
     .apply =
         [](Options& o, const std::string& a) {
           const std::string what = "--patch " + a;
           const auto [name, valueText] = Split("--patch", a, "NAME=VALUE");
           // The width follows from the name and decides both the largest VALUE accepted and how
           // many bytes are written. A wrong width would overwrite what lies next to the value in
           // the image or leave part of it unpatched.
           unsigned bytes = 0;
           if (name == "PcdDebugPrintErrorLevel") {
             bytes = 4;
           } else if (name == "PcdDebugPrintErrorLevelNoTable") {
             bytes = 8;
           } else {
             throw UsageError(what + ": NAME '" + name +
                              "' is not PcdDebugPrintErrorLevel or PcdDebugPrintErrorLevelNoTable");
           }
           const unsigned long long max = bytes == 4 ? 0xFFFFFFFFull : std::numeric_limits<unsigned long long>::max();
           const auto value = ParseNumber(valueText, max, what + ": VALUE");
           // The stored name is the symbol that EDK II generates for a patchable PCD, which is the
           // given name behind a fixed prefix. Patches are appended, so giving a name twice
           // records two, in the order typed.
           o.setup.patches.push_back({"_gPcd_BinaryPatch_" + name, LittleEndian(value, bytes)});
         }},
    {.name = "--tpl",
     .group = Group::Firmware,
     .valueName = "N",
     .help = "The TPL at which the image entry point runs: 4 (TPL_APPLICATION, the default), 8 "
             "(TPL_CALLBACK), 16 (TPL_NOTIFY) or 31 (TPL_HIGH_LEVEL)",
     .apply = [](Options& o, const std::string& v) { o.setup.entryTpl = ParseTpl("--tpl", v); }},
    {.name = "--reset-tpl",
     .group = Group::Firmware,
     .valueName = "N",
     .help = "The TPL at which ResetSystem is called: 4 (TPL_APPLICATION, the default), 8 (TPL_CALLBACK), 16 "
             "(TPL_NOTIFY) or 31 (TPL_HIGH_LEVEL, interrupts disabled); a service called above its TPL limit is a "
             "fault",
     .apply = [](Options& o, const std::string& v) { o.setup.resetTpl = ParseTpl("--reset-tpl", v); }},
    {.name = "--interrupt",
     .valueName = "N:TYPE[:nmi|mce]",
     .help = "Once the Nth port access (from 1) of the ResetSystem call is done, the processor takes an NMI "
             "(default) or a machine check (mce) whose handler calls ResetSystem(TYPE) on the same processor with "
             "interrupts off; when that call returns, the interrupted one resumes. TYPE as for reset",
     .apply =
         [](Options& o, const std::string& v) {
           const Reentry r = ParseReentry("--interrupt", v, true);
           o.setup.interrupt = sim::Interruption{r.atAccess, static_cast<UINT32>(r.type), r.kind};
         }},
    {.name = "--second-processor",
     .valueName = "N:TYPE",
     .help = "Once the Nth port access (from 1) of the ResetSystem call is done, a second processor calls "
             "ResetSystem(TYPE), and the two make one port access each in turn, the second first, against the one "
             "board; when one call returns the other runs on alone. A boot service called from it is a fault. TYPE "
             "as for reset",
     .apply =
         [](Options& o, const std::string& v) {
           const Reentry r = ParseReentry("--second-processor", v, false);
           o.setup.secondProcessor = sim::SecondProcessor{r.atAccess, static_cast<UINT32>(r.type)};
         }},
    {.name = "--fail",
     .group = Group::Faults,
     .valueName = "NAME:N[=STATUS]",
     .repeatable = true,
     .help = "The Nth call (from 1) of the firmware service or protocol member NAME returns STATUS without doing "
             "its work (default EFI_OUT_OF_RESOURCES; a number or a name such as EFI_NOT_FOUND); NAME is one of "
             "the services listed below; repeatable",
     .apply =
         [](Options& o, const std::string& v) {
           const sim::FaultInjection f = ParseFailure(v);
           // One status for one call: a second --fail of the same call would
           // leave it to the order which one wins.
           for (const sim::FaultInjection& given : o.setup.faults) {
             if (given.service == f.service && given.nth == f.nth && !given.guid) {
               throw UsageError("--fail " + v + ": call " + std::to_string(f.nth) + " of " + f.service +
                                " is failed already (by an earlier --fail)");
             }
           }
           o.setup.faults.push_back(f);
         }},
    {.name = "--exit-boot-services",
     .group = Group::Scenario,
     .valueName = nullptr,
     .help = "After the load, the firmware signals exit from boot services",
     .apply = [](Options& o, const std::string&) { o.exitBootServices = true; }},
    {.name = "--virtual",
     .group = Group::Scenario,
     .valueName = nullptr,
     .help = "After the exit from boot services, the firmware switches to virtual addresses (implies "
             "--exit-boot-services)",
     .apply =
         [](Options& o, const std::string&) {
           o.virtualMode = true;
           // Sets both flags here, so --virtual alone is enough and code that tests
           // exitBootServices needs no second condition.
           o.exitBootServices = true;
         }},
    {.name = "--variant",
     .group = Group::Scenario,
     .valueName = "NAME",
     .help = "Run the host build of this build variant, <dir of brisel-sim>/host/Brisel-NAME.so (default "
             "\"default\", the image that ships); the variants are listed below",
     .apply =
         [](Options& o, const std::string& name) {
           bool known = false;
           for (const VariantInfo& v : kVariants) known = known || name == v.name;
           // Checked against the table because the name becomes part of a file name: a typing
           // mistake is answered with the valid names instead of a module that can't be found.
           if (!known) throw UsageError("--variant '" + name + "' is not a build variant (" + VariantNames() + ")");
           o.variant = name;
         }},
    {.name = "--module",
     .group = Group::Scenario,
     .valueName = "PATH",
     .excludes = "--variant",
     .help = "Run this host module (.so) instead of a variant's build",
     .apply =
         [](Options& o, const std::string& path) {
           CheckInputFile("--module", path, kMaxModuleBytes);
           // The variant keeps its default value beside this, so it is the presence of module, or
           // of image, that shows another source was chosen. The exclusions in the table prevent
           // two of the three from being given together.
           o.module = path;
         }},
    {.name = "--image",
     .group = Group::Scenario,
     .valueName = "FILE",
     .excludes = "--variant --module",
     .help = "Run this PE32+ image (.efi, e.g. <build>/bin/image/Brisel-default.efi) instead of a variant's "
             "host build: checked, mapped, relocated and entered as firmware does, its port accesses and "
             "processor instructions trapped onto the simulated board",
     .apply =
         [](Options& o, const std::string& path) {
           CheckInputFile("--image", path, kMaxImageBytes);
           o.image = path;
         }},
    {.name = "--watchdog",
     .group = Group::Scenario,
     .valueName = "MS",
     .help = "The real time the driver may run for in all, over the whole scenario, whatever it does: past it "
             "the scenario ends in a hang (default 60000); within it, 2000 ms (or MS, if shorter) without a port "
             "access is a hang too; 0: never, e.g. while a debugger holds the driver",
     .apply =
         [](Options& o, const std::string& v) {
           // The limit is one day, 86,400,000 ms, which fits easily in the signed count of
           // std::chrono::milliseconds. 0 is within range and is passed on as it is.
           o.setup.watchdog = std::chrono::milliseconds(ParseNumber(v, 24ull * 3600 * 1000, "--watchdog MS"));
         }},
    {.name = "--trace",
     .group = Group::Output,
     .valueName = nullptr,
     .help = "Also print every trace entry in order, as it happens (one line each, or the JSON object's "
             "\"trace\" array with --json)",
     .apply = [](Options& o, const std::string&) { o.trace = true; }},
    {.name = "--vcd",
     .group = Group::Output,
     .valueName = "FILE",
     .help = "Also write the scenario to FILE as a Value Change Dump (timescale 1 ns of virtual time; - for the "
             "standard output, the report then going to the standard error), for GTKWave or a logic analyser's "
             "software: each UART's serial and modem lines and characters, the interrupt flag and TPL, 0xCF9, the "
             "diagnostic ports, 0xCF8, the board's reset and the firmware's events, every signal one bit wide "
             "(a wider value as NAME[0] to NAME[N-1])",
     .apply = [](Options& o, const std::string& file) { o.vcd = file; }},
    {.name = "--gtkw",
     .group = Group::Output,
     .valueName = "FILE",
     .help = "With --vcd FILE: also write FILE, a GTKWave save file for it (gtkwave FILE): the signals grouped "
             "by device, each value joined from its bits, each UART's characters as text, the view on the reset",
     .apply = [](Options& o, const std::string& file) { o.gtkw = file; }},
    {.name = "--expect",
     .group = Group::Output,
     .valueName = "OUTCOME[,OUTCOME]",
     .repeatable = true,
     .help = "The outcomes the scenario may end in: one that ends otherwise exits with status 1 and one line on "
             "the standard error saying how it ended (the report is written as ever); OUTCOME: " +
             sim::NameListWithHelp(sim::kOutcomeNames) + "; repeatable",
     .apply =
         [](Options& o, const std::string& list) {
           std::size_t start = 0;
           while (true) {
             const std::size_t comma = list.find(',', start);
             const std::string name =
                 list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
             const std::optional<sim::Outcome> outcome = sim::OutcomeFromName(name);
             if (!outcome)
               throw UsageError("--expect " + list + ": '" + name + "' is not an outcome (" +
                                sim::NameList(sim::kOutcomeNames) + ")");
             o.expect.push_back(*outcome);
             if (comma == std::string::npos) break;
             start = comma + 1;
           }
         }},
    {.name = "--json",
     .group = Group::Output,
     .valueName = nullptr,
     .help = "Print one JSON object instead of the readable summary (with diff: the comparison's result)",
     .apply = [](Options& o, const std::string&) { o.json = true; }},
};

// ---------------------------------------------------------------------------
// Help, usage and the shell completion, all from the table above.

constexpr const char* kAbout =
    "Puts the Brisel reset driver on a simulated board in a chosen state, runs a load or a reset, and reports the "
    "load status, what each UART transmitted, what the driver wrote to the reset and power registers and how the "
    "scenario ended (and, on request, every access in order, as text, JSON or a waveform). Numbers are decimal or "
    "0x hexadecimal. The default board is a board at power-on: every CMOS byte 0, PM registers at the board's "
    "defaults, ACPI status bits clear, Super I/O logical devices 2 and 3 inactive, both UARTs present and "
    "unprogrammed (LCR 0x00, divisor latch 0), no level hand-off block in the HOB list.";

std::string Usage() {
  std::string types;
  for (const auto& t : sim::kResetTypeNames) types += std::string(t.name) + " | ";
  return "Usage: brisel-sim [OPTIONS] load\n"
         "       brisel-sim [OPTIONS] reset TYPE\n"
         "       brisel-sim image-report [--json] FILE\n"
         "       brisel-sim diff [DIFF OPTIONS] A B\n"
         "       brisel-sim --help | --version | --completion bash\n"
         "TYPE: " +
         types + "a number\n";
}

struct Example {
  const char* command;
  const char* what;
};
constexpr Example kExamples[] = {
    {"brisel-sim --print-level 0x40 reset warm",
     "A warm reset on the default board: its message on both UARTs, "
     "the writes to 0xCF9."},
    {"brisel-sim --variable 1 --full-reset true reset cold --trace",
     "A cold reset that is a full reset, with every access in order."},
    {"brisel-sim --board boards/pci-uart-bridge2.json --print-level 0x40 reset warm",
     "A PCI UART behind two bridges, run on the build variant the board file names."},
    {"brisel-sim --print-level 0x40 --vcd out.vcd --gtkw out.gtkw reset warm",
     "The scenario as a waveform (gtkwave out.gtkw; sigrok-cli -i out.vcd -P uart:rx=uart_3f8_tx)."},
    {"brisel-sim --expect warm-reset reset warm", "Exit 1 unless the scenario ends in a warm reset."},
    {"brisel-sim --image build/default/bin/image/Brisel-default.efi reset warm",
     "The shipped PE32+ image instead of the host build."},
    {"brisel-sim diff warm.json cold.json", "Where two reports written by --json --trace part ways."},
};

constexpr const char* kExitStatuses[][2] = {
    {"0", "the scenario ran, whatever its outcome (diff: the reports agree)"},
    {"1", "the scenario ended in an outcome that --expect did not name (diff: the reports differ)"},
    {"2",
     "bad input: a bad option or argument, a board file, an image that does not check, a report that diff "
     "cannot read"},
    {"3", "it could not run (a build or the image's sandbox missing), or an output could not be written"},
};

// The width help is wrapped to: the terminal's, or 80 when the output is
// no terminal.
unsigned HelpWidth() {
  winsize size{};
  if (isatty(STDOUT_FILENO) && ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col >= 40) return size.ws_col;
  return 80;
}

// text wrapped at width into out, every line indented by indent; the first
// line goes on from column `at` of the line already in out.
void Wrap(std::string& out, const std::string& text, unsigned indent, unsigned at, unsigned width) {
  std::istringstream words(text);
  unsigned column = at;
  bool first = true;
  for (std::string word; words >> word;) {
    if (!first && column + 1 + word.size() > width) {
      out += "\n" + std::string(indent, ' ');
      column = indent;
    } else if (!first) {
      out += ' ';
      ++column;
    }
    out += word;
    column += static_cast<unsigned>(word.size());
    first = false;
  }
  out += "\n";
}

// "  NAME VALUE" and its help from column kHelpColumn (the next line when
// the name is longer).
constexpr unsigned kHelpColumn = 28;
void Entry(std::string& out, const std::string& name, const std::string& help, unsigned width,
           unsigned column = kHelpColumn) {
  std::string line = "  " + name;
  if (line.size() + 2 > column) {
    out += line + "\n" + std::string(column, ' ');
  } else {
    out += line + std::string(column - line.size(), ' ');
  }
  Wrap(out, help, column, column, width);
}

std::string OptionName(const ScenarioOption& o) {
  return std::string(o.name) + (o.valueName != nullptr ? std::string(" ") + o.valueName : std::string());
}

std::string HelpText(const CLI::App& diff, unsigned width) {
  std::string out = Usage();
  out += "\n";
  Wrap(out, kAbout, 0, 0, width);
  for (const sim::Name<Group>& group : kGroupNames) {
    out += "\n" + std::string(group.name) + ":\n";
    for (const ScenarioOption& o : kScenarioOptions) {
      if (o.group == group.value) Entry(out, OptionName(o), o.help, width);
    }
  }
  out += "\nComparing two reports (diff A B):\n";
  for (const CLI::Option* option : diff.get_options()) {
    if (option->get_name() == "--help" || option->get_name().empty()) continue;
    const std::string type = option->get_type_name().substr(0, option->get_type_name().find(':'));
    std::string name = option->get_name();
    if (!option->nonpositional()) continue;
    if (option->get_items_expected_max() > 0 && !type.empty()) name += " " + type;
    Entry(out, name, option->get_description(), width);
  }
  Entry(out, "--json", "Print the comparison as one JSON object", width);
  out += "\nOther:\n";
  Entry(out, "--help", "Print this help", width);
  Entry(out, "--version", "Print the version", width);
  Entry(out, "--completion bash", "Print a bash completion script for brisel-sim (installed by cmake --install)",
        width);
  out += "\nExamples:\n";
  for (const Example& e : kExamples) {
    out += "  " + std::string(e.command) + "\n      ";
    Wrap(out, e.what, 6, 6, width);
  }
  out += "\nExit status:\n";
  for (const auto& [code, what] : kExitStatuses) Entry(out, code, what, width, 6);
  out += "\n";
  out += "Services --fail can fail (--fail NAME:N):\n  ";
  Wrap(out, FailableNames(), 6, 2, width);
  // The variants come last: Tools/record-reports.sh reads their names from
  // the lines after "Build variants" to the end.
  out += "\nBuild variants (--variant NAME):\n";
  for (const VariantInfo& v : kVariants) Entry(out, v.name, v.description, width);
  return out;
}

// A bash completion function: options and commands, and the values the
// tables name (variants, outcomes, reset types, UART states, TPLs) or files.
std::string BashCompletion() {
  std::string options, files, lists;
  for (const ScenarioOption& o : kScenarioOptions) {
    options += std::string(options.empty() ? "" : " ") + o.name;
    if (o.valueName != nullptr && (std::string(o.valueName) == "FILE" || std::string(o.valueName) == "PATH")) {
      files += std::string(files.empty() ? "" : "|") + o.name;
    }
  }
  const auto words = [](const auto& table) {
    std::string w;
    for (const auto& n : table) w += std::string(w.empty() ? "" : " ") + std::string(n.name);
    return w;
  };
  std::string variants;
  for (const VariantInfo& v : kVariants) variants += std::string(variants.empty() ? "" : " ") + v.name;
  std::string uartStates;
  for (const auto& n : sim::kUartStateNames) {
    uartStates +=
        std::string(uartStates.empty() ? "" : " ") + "0x3F8=" + std::string(n.name) + " 0x2F8=" + std::string(n.name);
  }
  std::string out =
      "# bash completion for brisel-sim, generated from its options table (brisel-sim --completion bash)\n"
      "_brisel_sim() {\n"
      "  local cur=\"${COMP_WORDS[COMP_CWORD]}\" prev=\"${COMP_WORDS[COMP_CWORD-1]}\" w\n"
      "  case \"$prev\" in\n"
      "    " +
      files +
      ") COMPREPLY=($(compgen -f -- \"$cur\")); return ;;\n"
      "    --variant) COMPREPLY=($(compgen -W \"" +
      variants +
      "\" -- \"$cur\")); return ;;\n"
      "    --expect) COMPREPLY=($(compgen -W \"" +
      words(sim::kOutcomeNames) +
      "\" -- \"$cur\")); return ;;\n"
      "    --uart) COMPREPLY=($(compgen -W \"" +
      uartStates +
      "\" -- \"$cur\")); return ;;\n"
      "    --tpl|--reset-tpl) COMPREPLY=($(compgen -W \"4 8 16 31\" -- \"$cur\")); return ;;\n"
      "    --full-reset) COMPREPLY=($(compgen -W \"true false\" -- \"$cur\")); return ;;\n"
      "    --completion) COMPREPLY=($(compgen -W \"bash\" -- \"$cur\")); return ;;\n"
      "    reset) COMPREPLY=($(compgen -W \"" +
      words(sim::kResetTypeNames) +
      "\" -- \"$cur\")); return ;;\n"
      "  esac\n"
      "  for w in \"${COMP_WORDS[@]:1:COMP_CWORD-1}\"; do\n"
      "    case \"$w\" in\n"
      "      diff) COMPREPLY=($(compgen -W \"--context --first --strict-time --ignore --json\" -- \"$cur\")); "
      "[[ \"$cur\" == -* ]] || COMPREPLY=($(compgen -f -- \"$cur\")); return ;;\n"
      "      image-report) [[ \"$cur\" == -* ]] && COMPREPLY=(--json) || COMPREPLY=($(compgen -f -- \"$cur\")); "
      "return ;;\n"
      "    esac\n"
      "  done\n"
      "  if [[ \"$cur\" == -* ]]; then\n"
      "    COMPREPLY=($(compgen -W \"" +
      options +
      " --help --version --completion\" -- \"$cur\"))\n"
      "  else\n"
      "    COMPREPLY=($(compgen -W \"load reset image-report diff\" -- \"$cur\"))\n"
      "  fi\n"
      "}\n"
      "complete -F _brisel_sim brisel-sim\n";
  return out;
}

// What CLI11 collected for one option of the table.
struct Given {
  // Filled for an option that takes a single value; a repeatable one uses values, and a flag uses
  // neither, so that only its count matters.
  std::string value;
  std::vector<std::string> values;  // a repeatable option's
  // Owned by the CLI::App, and valid only as long as that lives.
  CLI::Option* option = nullptr;
};

// Declares the table's options on app; given receives their values.
void Declare(CLI::App& app, std::vector<Given>& given) {
  // Sized once, before any address is taken: CLI11 keeps references to the strings and vectors in
  // these elements and writes to them during the parse. Growing the vector afterwards would leave
  // those references dangling, so the caller must not touch its size either.
  given.resize(std::size(kScenarioOptions));
  for (std::size_t i = 0; i < std::size(kScenarioOptions); ++i) {
    const ScenarioOption& entry = kScenarioOptions[i];
    CLI::Option*& option = given[i].option;
    if (entry.valueName == nullptr) {
      option = app.add_flag(entry.name)->description(entry.help);
    } else if (entry.repeatable) {
      option = app.add_option(entry.name, given[i].values, entry.help)->type_name(entry.valueName);
    } else {
      option = app.add_option(entry.name, given[i].value, entry.help)->type_name(entry.valueName);
    }
    if (entry.excludes == nullptr) continue;
    std::istringstream names(entry.excludes);
    // Splits the list at blanks. CLI11 records an exclusion on both options, so the earlier entry
    // needs no mention of the later one.
    for (std::string name; names >> name;) option->excludes(name);
  }
}

// Applies the options that were given, in the table's order.
void Apply(const std::vector<Given>& given, Options& o) {
  for (std::size_t i = 0; i < std::size(kScenarioOptions); ++i) {
    const ScenarioOption& entry = kScenarioOptions[i];
    // Skips what was not typed, which leaves the default or the board file's value in place.
    // Without this an absent option would be applied with an empty string and fail in its parser.
    if (given[i].option->count() == 0) continue;
    if (entry.valueName == nullptr) {
      entry.apply(o, "");
    } else if (entry.repeatable) {
      for (const std::string& v : given[i].values) entry.apply(o, v);
    } else {
      entry.apply(o, given[i].value);
    }
  }
}

// Must agree with the subcommands that Parse declares: EndOfOptions uses these words to tell
// whether the command came before the "--".
constexpr const char* kCommands[] = {"load", "reset", "image-report", "diff"};

// "--" ends the options: what follows is the command (when it did not come
// before) and the command's arguments, never an option. CLI11 does not
// settle "--" before the command word, nor after a command that takes no
// arguments, so the words after it are put in place here: "--trace --
// reset warm" parses as "--trace reset -- warm".
std::vector<std::string> EndOfOptions(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const auto end = std::find(args.begin(), args.end(), "--");
  if (end == args.end()) return args;
  // Copied before the erase, which removes these words and the "--" itself and invalidates end.
  std::vector<std::string> words(end + 1, args.end());
  args.erase(end, args.end());
  const auto isCommand = [](const std::string& a) {
    return std::find(std::begin(kCommands), std::end(kCommands), a) != std::end(kCommands);
  };
  auto command = std::find_if(args.begin(), args.end(), isCommand);
  if (command == args.end()) {
    if (words.empty()) throw UsageError("'--' ends the options: a command must follow it");
    args.push_back(words.front());
    words.erase(words.begin());
    // Taken again because push_back may have moved the elements. With "-- reset warm", args is now
    // {reset} and words is {warm}.
    command = args.end() - 1;
  }
  // Nothing is left for after the command, so no "--" is put back: "load --" becomes plain "load".
  if (words.empty()) return args;
  // Reported here because CLI11 doesn't handle "--" after a command without arguments.
  if (*command == "load") throw UsageError("unexpected argument '" + words.front() + "' (load takes none)");
  args.push_back("--");
  args.insert(args.end(), words.begin(), words.end());
  return args;
}

}  // namespace

bool Parse(int argc, char** argv, Options& o) {
  // No arguments: how to call it.
  if (argc <= 1) {
    std::cerr << Usage();
    throw UsageError("a command is needed (brisel-sim --help says more)");
  }
  const std::string first = argv[1];
  if (argc == 2 && first == "--version") {
    std::cout << "brisel-sim " << BRISEL_SIM_VERSION << "\n";
    return false;
  }
  if (first == "--completion") {
    if (argc != 3 || std::string(argv[2]) != "bash") throw UsageError("--completion: expected bash");
    std::cout << BashCompletion();
    return false;
  }
  CLI::App app{kAbout, "brisel-sim"};
  app.require_subcommand(1);
  app.fallthrough();
  std::vector<Given> given;
  Declare(app, given);

  auto* load = app.add_subcommand("load", "Load the driver on the simulated board and report");
  auto* reset = app.add_subcommand(
      "reset",
      "Load, then call ResetSystem(TYPE) through the runtime services table; TYPE: cold | warm | shutdown | a "
      "number");
  reset
      ->add_option("TYPE", o.resetTypeText,
                   sim::NameList(sim::kResetTypeNames) + ", or a number (the EFI_RESET_TYPE value)")
      ->required();
  auto* report = app.add_subcommand(
      "image-report",
      "Check a PE32+ image and print its size, its sections with their sizes and attributes, and its "
      "relocation count (no scenario runs)");
  std::string reportFile;
  report->add_option("FILE", reportFile, "The image (.efi)")->required();
  auto* diff = app.add_subcommand(
      "diff",
      "Compare two reports written by --json --trace: the summary fields that differ, then every place where "
      "the traces part ways, with entries around each, and how many entries differ in all (exit status 0: they "
      "agree, 1: they differ, 2: bad input)");
  std::vector<std::string> reports;
  diff->add_option("A B", reports, "The two reports (JSON)")->required()->expected(2);
  bool strictTime = false;
  auto* ignoreTime = diff->add_flag("--ignore-time")
                         ->description("Do not compare the entries' virtual times (the default: times may shift)");
  diff->add_flag("--strict-time", strictTime, "Compare the entries' virtual times too")->excludes(ignoreTime);
  diff->add_option("--context", o.diff.context,
                   "Show N entries of the trace around each place that differs (default 3)")
      ->type_name("N")
      ->check(CLI::Range(0u, 1000000u));
  diff->add_flag("--first", o.diff.firstOnly, "Show only the first place where the traces part ways");
  diff->add_option("--ignore", o.diff.ignore,
                   "Do not compare FIELD: a summary field or a key of every trace entry (e.g. serial), or "
                   "NAME.KEY, the key of the entries of that kind or name (e.g. ConvertPointer.value); repeatable")
      ->type_name("FIELD");
  (void)load;

  const std::vector<std::string> args = EndOfOptions(argc, argv);
  std::vector<std::string> reversed(args.rbegin(), args.rend());  // CLI11 takes them last first
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    std::cout << HelpText(*diff, HelpWidth());
    return false;
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) {
      app.exit(e);
      return false;
    }
    // An argument nobody took (e.g. an unknown command) says more than the
    // missing subcommand it caused.
    const std::vector<std::string> extra = app.remaining();
    if (!extra.empty()) {
      throw UsageError(extra.front().starts_with("-")
                           ? "unknown option '" + extra.front() + "'"
                           : "unexpected argument '" + extra.front() +
                                 "' (commands: load, reset TYPE, image-report FILE, diff A B)");
    }
    std::string what = e.what();
    for (char& c : what) {
      if (c == '\n') c = ' ';
    }
    throw UsageError(what);
  }

  o.command = reset->parsed()    ? Options::Command::Reset
              : report->parsed() ? Options::Command::ImageReport
              : diff->parsed()   ? Options::Command::Diff
                                 : Options::Command::Load;
  if (o.command == Options::Command::Reset) o.resetType = ParseResetType(o.resetTypeText);
  if (o.command == Options::Command::ImageReport) {
    CheckInputFile("image-report", reportFile, kMaxImageBytes);
    o.reportFile = reportFile;
  }
  if (o.command == Options::Command::Diff) {
    for (const std::string& r : reports) CheckInputFile("diff", r, kMaxReportBytes);
    o.diff.a = reports[0];
    o.diff.b = reports[1];
    o.diff.strictTime = strictTime;
  }
  Apply(given, o);
  // A board file that names its variant picks the build, unless one is named.
  const auto givenOption = [&](const char* name) {
    for (std::size_t i = 0; i < std::size(kScenarioOptions); ++i) {
      if (std::string(kScenarioOptions[i].name) == name) return given[i].option->count() > 0;
    }
    return false;
  };
  const bool buildNamed = givenOption("--variant") || givenOption("--module") || givenOption("--image");
  if (!buildNamed && !o.setup.variant.empty()) {
    if (FindVariant(o.setup.variant) == nullptr) {
      throw UsageError("--board: variant '" + o.setup.variant + "' is not a build variant (" + VariantNames() + ")");
    }
    o.variant = o.setup.variant;
  }
  if (!o.module && !o.image) {
    if (std::optional<std::string> w = BoardBuildMismatch(o.setup.pci, *FindVariant(o.variant))) {
      o.warnings.push_back(*w);
    }
  }
  if (o.gtkw && !o.vcd) throw UsageError("--gtkw FILE: a save file for a waveform, which --vcd FILE writes");
  if (o.gtkw && *o.vcd == "-") throw UsageError("--gtkw FILE: needs the waveform in a file (--vcd FILE, not -)");
  return true;
}

}  // namespace brisel_sim

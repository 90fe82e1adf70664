#include <CLI/CLI.hpp>

#include "Tools/brisel-sim/Options.h"

#include <algorithm>
#include <iostream>
#include <limits>
#include <vector>

#include "BriselVariants.h"
#include "Sim/BoardFacts.h"
#include "Sim/BoardFile.h"

namespace brisel_sim {

namespace {

// "INDEX=VALUE" with INDEX at most maxIndex and VALUE a byte.
std::pair<std::uint8_t, std::uint8_t> ParseAssignment(const std::string& option, const std::string& text,
                                                      unsigned long long maxIndex, const char* indexName) {
  const std::string what = option + " " + text;
  const auto eq = text.find('=');
  if (eq == std::string::npos) throw UsageError(what + ": expected " + indexName + "=VALUE");
  const auto index = ParseNumber(text.substr(0, eq), maxIndex, what + ": " + indexName);
  const auto value = ParseNumber(text.substr(eq + 1), 0xFF, what + ": VALUE");
  return {static_cast<std::uint8_t>(index), static_cast<std::uint8_t>(value)};
}

UINT32 ParseResetType(const std::string& text) {
  if (text == "cold") return 0;      // EfiResetCold
  if (text == "warm") return 1;      // EfiResetWarm
  if (text == "shutdown") return 2;  // EfiResetShutdown
  try {
    return static_cast<UINT32>(ParseNumber(text, 0xFFFFFFFFull, "reset TYPE"));
  } catch (const UsageError&) {
    throw UsageError("reset TYPE '" + text + "': expected cold, warm, shutdown or a number");
  }
}

// The level hand-off block: a GUID extension HOB whose first four data
// bytes are the 32-bit level, little endian.
constexpr sim::Guid kLevelHob = sim::Guid::Parse("59D1C24F-50F1-401A-B101-F33E0DAED443");

std::vector<std::uint8_t> LittleEndian(unsigned long long value, unsigned bytes) {
  std::vector<std::uint8_t> out;
  for (unsigned i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  return out;
}

// "NAME=VALUE" split at the first '='.
std::pair<std::string, std::string> Split(const std::string& option, const std::string& text, const char* form) {
  const auto eq = text.find('=');
  if (eq == std::string::npos) throw UsageError(option + " " + text + ": expected " + form);
  return {text.substr(0, eq), text.substr(eq + 1)};
}

sim::UartState ParseUartState(const std::string& what, const std::string& text) {
  if (text == "absent") return sim::UartState::Absent;
  if (text == "ready") return sim::UartState::Ready;
  if (text == "stuck") return sim::UartState::Stuck;
  if (text == "fifo-off") return sim::UartState::FifoOff;
  throw UsageError(what + ": STATE '" + text + "' is not absent, ready, stuck or fifo-off");
}

std::string VariantNames() {
  std::string names;
  for (const VariantInfo& v : kVariants) names += std::string(names.empty() ? "" : ", ") + v.name;
  return names;
}

std::string VariantList() {
  std::string list = "Build variants (--variant NAME):\n";
  for (const VariantInfo& v : kVariants) {
    std::string name = v.name;
    name.resize(std::max<std::size_t>(name.size() + 2, 20), ' ');
    list += "  " + name + v.description + "\n";
  }
  return list;
}

}  // namespace

unsigned long long ParseNumber(const std::string& text, unsigned long long max, const std::string& what) {
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::string digits = hex ? text.substr(2) : text;
  if (digits.empty()) throw UsageError(what + " '" + text + "' is not a number");
  unsigned long long v = 0;
  for (char c : digits) {
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0) throw UsageError(what + " '" + text + "' is not a number");
    const unsigned base = hex ? 16 : 10;
    if (v > (max - static_cast<unsigned>(d)) / base) {
      throw UsageError(what + " '" + text + "' is out of range (at most " + std::to_string(max) + ")");
    }
    v = v * base + static_cast<unsigned>(d);
  }
  return v;
}

bool Parse(int argc, char** argv, Options& o) {
  CLI::App app{
      "Puts the Brisel reset driver on a simulated board in a chosen state, runs a load or a reset, and reports "
      "the load status, what each UART transmitted and how the scenario ended (and, on request, every access in "
      "order).\nNumbers are decimal or 0x hexadecimal. The default board is a board at power-on: every CMOS "
      "byte 0, PM registers at the board's defaults, ACPI status bits clear, Super I/O logical devices 2 and 3 "
      "inactive, both UARTs present and unprogrammed (LCR 0x00, divisor latch 0), no level hand-off block in the "
      "HOB list.",
      "brisel-sim"};
  app.require_subcommand(1);
  app.fallthrough();

  std::vector<std::string> pm, cmos;
  std::string variable, fullReset;
  bool noVariableService = false, noPcdService = false;
  app.add_option("--pm", pm, "Set PM register INDEX (0..255) to the byte VALUE before the load; repeatable")
      ->type_name("INDEX=VALUE");
  app.add_option("--cmos", cmos, "Set CMOS byte OFFSET (0..127) to VALUE before the load; repeatable")
      ->type_name("OFFSET=VALUE");
  app.add_option("--variable", variable,
                 "The variable \"ColdResetNeeded\" (vendor DB4B9AA9-459A-488C-A3E6-07E63CF20308) holds the byte "
                 "VALUE (default: the variable does not exist)")
      ->type_name("VALUE");
  app.add_flag("--no-variable-service", noVariableService, "No variable access protocol is installed");
  app.add_flag("--variable-read-fails", o.setup.variableReadFails, "Reading a variable returns EFI_DEVICE_ERROR");
  app.add_option("--full-reset", fullReset, "Dynamic PCD token 313 (cold reset is a full reset); default false")
      ->type_name("true|false");
  app.add_flag("--no-pcd-service", noPcdService, "No PCD protocol is installed");
  app.add_flag("--reset-protocol-present", o.setup.resetProtocolPresent,
               "Another driver has already installed the reset architectural protocol "
               "(27CFAC88-46CC-11D4-9A38-0090273FC14D, NULL interface, its own handle)");
  app.add_flag("--fail-install", o.setup.failResetProtocolInstall,
               "Installing the reset architectural protocol returns EFI_OUT_OF_RESOURCES");
  std::vector<std::string> superIo, uarts, patches;
  std::string levelHob, tpl;
  bool noConfigTable = false;
  std::string boardFile;
  app.add_option("--board", boardFile,
                 "Describe the board with FILE, a board description (JSON; boards/README.md): its PCI topology and "
                 "device states, the initial APIC ID, CMOS, PM and Super I/O settings; the other options apply on "
                 "top of it")
      ->type_name("FILE");
  app.add_option("--superio", superIo,
                 "The activate register (0x30) of Super I/O logical device LDN, 2 (the UART at 0x2F8) or 3 (the "
                 "UART at 0x3F8), holds the byte VALUE, as earlier firmware left it (default 0; a UART decodes "
                 "while its device holds 1); repeatable")
      ->type_name("LDN=VALUE");
  app.add_option("--uart", uarts,
                 "The UART at PORT, 0x3F8 or 0x2F8, is absent (never decodes), ready (already programmed 8N1 at "
                 "the speed CMOS byte 0x6F selects, FIFOs on, its logical device active), stuck (never reports an "
                 "empty transmitter) or fifo-off (FIFOs off, and FCR writes cannot enable them); default: present "
                 "and at power-on; repeatable")
      ->type_name("PORT=STATE");
  app.add_option("--level-hob", levelHob,
                 "The HOB list holds a level hand-off block (GUID extension HOB "
                 "59D1C24F-50F1-401A-B101-F33E0DAED443) whose data is the 32-bit VALUE, little endian")
      ->type_name("VALUE");
  app.add_flag("--no-config-table", noConfigTable,
               "The system table lists no configuration table entries (so no HOB list)");
  app.add_option("--patch", patches,
                 "Write VALUE over the image's patchable value NAME before the entry point runs: "
                 "PcdDebugPrintErrorLevel (32-bit) or PcdDebugPrintErrorLevelNoTable (64-bit); repeatable")
      ->type_name("NAME=VALUE");
  app.add_option("--tpl", tpl,
                 "The TPL at which the image entry point runs: 4 (TPL_APPLICATION, the default), 8 "
                 "(TPL_CALLBACK), 16 (TPL_NOTIFY) or 31 (TPL_HIGH_LEVEL); ResetSystem is always called at 4")
      ->type_name("N");
  app.add_flag("--exit-boot-services", o.exitBootServices,
               "After the load, the firmware signals exit from boot services");
  app.add_flag("--virtual", o.virtualMode,
               "After the exit from boot services, the firmware switches to virtual addresses (implies "
               "--exit-boot-services)");
  auto* variantOption = app.add_option("--variant", o.variant,
                                       "Run the host build of this build variant, <dir of brisel-sim>/host/"
                                       "Brisel-NAME.so (default \"default\", the image that ships); the "
                                       "variants are listed below")
                            ->type_name("NAME");
  std::string module;
  auto* moduleOption = app.add_option("--module", module, "Run this host module (.so) instead of a variant's build")
                           ->type_name("PATH")
                           ->excludes(variantOption);
  std::string imageFile;
  app.add_option("--image", imageFile,
                 "Run this PE32+ image (.efi, e.g. <build>/bin/image/Brisel-default.efi) instead of a variant's "
                 "host build: checked, mapped, relocated and entered as firmware does, its port accesses and "
                 "processor instructions trapped onto the simulated board")
      ->type_name("FILE")
      ->excludes(variantOption)
      ->excludes(moduleOption);
  std::string watchdog;
  app.add_option("--watchdog", watchdog,
                 "Stop a driver that makes no port access for MS milliseconds of real time and report a hang "
                 "(default 2000; 0: never, e.g. while a debugger holds the driver)")
      ->type_name("MS");
  app.add_flag("--trace", o.trace, "Also print every trace entry in order, one per line");
  app.add_flag("--json", o.json, "Print one JSON object instead of the readable summary");
  std::string vcdFile;
  app.add_option("--vcd", vcdFile,
                 "Also write the scenario to FILE as a Value Change Dump (timescale 1 ns of virtual time), for "
                 "GTKWave or a logic analyser's software: each UART's serial and modem lines, the interrupt flag "
                 "and TPL, 0xCF9, the diagnostic ports, 0xCF8, the board's reset and the firmware's events")
      ->type_name("FILE");

  auto* load = app.add_subcommand("load", "Load the driver on the simulated board and report");
  auto* reset = app.add_subcommand(
      "reset",
      "Load, then call ResetSystem(TYPE) through the runtime services table; TYPE: cold | warm | shutdown | a "
      "number");
  reset->add_option("TYPE", o.resetTypeText, "cold | warm | shutdown | a number (the EFI_RESET_TYPE value)")
      ->required();
  auto* report = app.add_subcommand(
      "image-report", "Check a PE32+ image and print its size, its sections with their sizes and attributes, and its "
                      "relocation count (no scenario runs)");
  report->add_option("FILE", o.reportFile, "The image (.efi)")->required();
  (void)load;
  app.footer(VariantList());

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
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
      throw UsageError(extra.front().starts_with("-") ? "unknown option '" + extra.front() + "'"
                                                       : "unexpected argument '" + extra.front() +
                                                             "' (commands: load, reset TYPE, image-report FILE)");
    }
    std::string what = e.what();
    for (char& c : what) {
      if (c == '\n') c = ' ';
    }
    throw UsageError(what);
  }

  o.command = reset->parsed()    ? Options::Command::Reset
              : report->parsed() ? Options::Command::ImageReport
                                 : Options::Command::Load;
  if (o.command == Options::Command::Reset) o.resetType = ParseResetType(o.resetTypeText);
  if (app.count("--board") > 0) {
    try {
      sim::ReadBoardFile(boardFile, o.setup);
    } catch (const sim::BoardFileError& e) {
      throw UsageError(std::string("--board: ") + e.what());
    }
  }
  for (const std::string& a : pm) {
    const auto [index, value] = ParseAssignment("--pm", a, 0xFF, "INDEX");
    o.setup.pm[index] = value;
  }
  for (const std::string& a : cmos) {
    const auto [offset, value] = ParseAssignment("--cmos", a, 0x7F, "OFFSET");
    o.setup.cmos[offset] = value;
  }
  if (app.count("--variable") > 0) {
    o.setup.coldResetNeeded = static_cast<std::uint8_t>(ParseNumber(variable, 0xFF, "--variable VALUE"));
  }
  o.setup.variableService = !noVariableService;
  if (app.count("--full-reset") > 0) {
    if (fullReset == "true") {
      o.setup.coldResetFullReset = true;
    } else if (fullReset == "false") {
      o.setup.coldResetFullReset = false;
    } else {
      throw UsageError("--full-reset '" + fullReset + "': expected true or false");
    }
  }
  o.setup.pcdService = !noPcdService;
  if (app.count("--watchdog") > 0) {
    o.setup.watchdog = std::chrono::milliseconds(ParseNumber(watchdog, 24ull * 3600 * 1000, "--watchdog MS"));
  }
  for (const std::string& a : superIo) {
    const auto [ldn, value] = ParseAssignment("--superio", a, 0xFF, "LDN");
    if (ldn != sim::board::kCom1LogicalDevice && ldn != sim::board::kCom2LogicalDevice) {
      throw UsageError("--superio " + a + ": LDN must be 2 or 3 (the Super I/O's UARTs)");
    }
    o.setup.superIoActivate[ldn] = value;
  }
  for (const std::string& a : uarts) {
    const std::string what = "--uart " + a;
    const auto [portText, stateText] = Split("--uart", a, "PORT=STATE");
    const auto port = static_cast<std::uint16_t>(ParseNumber(portText, 0xFFFF, what + ": PORT"));
    if (port != sim::board::kCom1Base && port != sim::board::kCom2Base) {
      throw UsageError(what + ": PORT must be 0x3F8 or 0x2F8");
    }
    o.setup.uarts[port].state = ParseUartState(what, stateText);
  }
  if (app.count("--level-hob") > 0) {
    const auto level = ParseNumber(levelHob, 0xFFFFFFFFull, "--level-hob VALUE");
    sim::GuidHob hob;
    hob.name = kLevelHob;
    hob.data = LittleEndian(level, 4);
    o.setup.guidHobs.push_back(hob);
  }
  o.setup.configurationTable = !noConfigTable;
  for (const std::string& a : patches) {
    const std::string what = "--patch " + a;
    const auto [name, valueText] = Split("--patch", a, "NAME=VALUE");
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
    o.setup.patches.push_back({"_gPcd_BinaryPatch_" + name, LittleEndian(value, bytes)});
  }
  if (app.count("--tpl") > 0) {
    const auto level = ParseNumber(tpl, 0xFF, "--tpl N");
    if (level != TPL_APPLICATION && level != TPL_CALLBACK && level != TPL_NOTIFY && level != TPL_HIGH_LEVEL) {
      throw UsageError("--tpl " + tpl + ": expected 4, 8, 16 or 31");
    }
    o.setup.entryTpl = static_cast<EFI_TPL>(level);
  }
  if (app.count("--variant") > 0) {
    bool known = false;
    for (const VariantInfo& v : kVariants) known = known || o.variant == v.name;
    if (!known) throw UsageError("--variant '" + o.variant + "' is not a build variant (" + VariantNames() + ")");
  }
  if (o.virtualMode) o.exitBootServices = true;
  if (app.count("--module") > 0) o.module = module;
  if (app.count("--image") > 0) o.image = imageFile;
  if (app.count("--vcd") > 0) o.vcd = vcdFile;
  return true;
}

}  // namespace brisel_sim

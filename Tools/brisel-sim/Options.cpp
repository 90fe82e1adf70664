#include <CLI/CLI.hpp>

#include "Tools/brisel-sim/Options.h"

#include <iostream>
#include <vector>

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
      "byte 0, PM registers at the board's defaults, ACPI status bits clear.",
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
  app.add_flag("--exit-boot-services", o.exitBootServices,
               "After the load, the firmware signals exit from boot services");
  app.add_flag("--virtual", o.virtualMode,
               "After the exit from boot services, the firmware switches to virtual addresses (implies "
               "--exit-boot-services)");
  auto* variantOption = app.add_option("--variant", o.variant,
                                       "Run the host build of this build variant, <dir of brisel-sim>/host/"
                                       "Brisel-NAME.so (default \"default\", the image that ships)")
                            ->type_name("NAME");
  std::string module;
  app.add_option("--module", module, "Run this host module (.so) instead of a variant's build")
      ->type_name("PATH")
      ->excludes(variantOption);
  app.add_flag("--trace", o.trace, "Also print every trace entry in order, one per line");
  app.add_flag("--json", o.json, "Print one JSON object instead of the readable summary");

  auto* load = app.add_subcommand("load", "Load the driver on the simulated board and report");
  auto* reset = app.add_subcommand(
      "reset",
      "Load, then call ResetSystem(TYPE) through the runtime services table; TYPE: cold | warm | shutdown | a "
      "number");
  reset->add_option("TYPE", o.resetTypeText, "cold | warm | shutdown | a number (the EFI_RESET_TYPE value)")
      ->required();
  (void)load;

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
                                                             "' (commands: load, reset TYPE)");
    }
    std::string what = e.what();
    for (char& c : what) {
      if (c == '\n') c = ' ';
    }
    throw UsageError(what);
  }

  o.command = reset->parsed() ? Options::Command::Reset : Options::Command::Load;
  if (o.command == Options::Command::Reset) o.resetType = ParseResetType(o.resetTypeText);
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
  if (o.virtualMode) o.exitBootServices = true;
  if (app.count("--module") > 0) o.module = module;
  return true;
}

}  // namespace brisel_sim

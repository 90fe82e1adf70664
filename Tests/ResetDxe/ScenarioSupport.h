// Scenario helpers for the reset driver's tests: the protocol and variable
// GUIDs as the firmware documents write them, and a machine that loads the
// default variant: its host build, or its PE32+ image when the environment
// says BRISEL_SIM_LOADER=image (each scenario program runs under CTest both
// ways, the image's tests prefixed "image.").
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Sim/Machine/Loader.h"
#include "Sim/Machine/Machine.h"

namespace resettest {

inline constexpr const char* kResetArchProtocol = "27CFAC88-46CC-11D4-9A38-0090273FC14D";
inline constexpr const char* kVariableAccessProtocol = "85A3C2A8-0B8A-41D9-9153-1447AC375EFF";
inline constexpr const char* kPcdProtocol = "11B34006-D85B-4D0A-A290-D5A571310EF7";
inline constexpr const char* kDebugMaskProtocol = "4C8A2451-C207-405B-9694-99EA13251341";
inline constexpr const char* kColdResetNeeded = "DB4B9AA9-459A-488C-A3E6-07E63CF20308";

// The reset service's message for a warm reset, as both UARTs send it
// (49 bytes: bursts of 16, 16, 16 and 1).
inline constexpr const char* kResetMessage = "[ZelBrisel] ResetSystem invoked:  ResetType = 1\r\n";
inline constexpr std::size_t kResetMessageLength = 49;

inline constexpr EFI_STATUS kSuccess = 0;
inline constexpr EFI_STATUS kInvalidParameter = 0x8000000000000002ull;
inline constexpr EFI_STATUS kUnsupported = 0x8000000000000003ull;
inline constexpr EFI_STATUS kDeviceError = 0x8000000000000007ull;
inline constexpr EFI_STATUS kOutOfResources = 0x8000000000000009ull;
inline constexpr EFI_STATUS kNotFound = 0x800000000000000Eull;

// A machine with the driver of this build variant loaded (the host build or
// the image, as the test run chooses).
inline std::unique_ptr<sim::Machine> LoadVariant(const std::string& variant, sim::ScenarioSetup setup) {
  auto machine = std::make_unique<sim::Machine>(sim::DriverImageForVariant(variant), std::move(setup));
  machine->Load();
  return machine;
}

inline std::unique_ptr<sim::Machine> LoadedMachine(sim::ScenarioSetup setup = {}) {
  return LoadVariant("default", std::move(setup));
}

// The helpers below that copy long stretches of a trace (a stuck UART's
// wait is 200 000 status reads) are compiled once, optimised, in the
// BriselScenarioSupport library (ScenarioSupport.cpp), not in each test
// program.

// The entries from index first on.
std::vector<sim::TraceEntry> Tail(const std::vector<sim::TraceEntry>& entries, std::size_t first);

// The trace entries from the first one for which pred holds.
template <typename Pred>
std::vector<sim::TraceEntry> From(const std::vector<sim::TraceEntry>& entries, Pred pred) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (pred(entries[i])) {
      return Tail(entries, i);
    }
  }
  return {};
}

// The entries after the firmware event named name.
std::vector<sim::TraceEntry> After(const sim::Trace& trace, const std::string& event);

std::vector<sim::TraceEntry> OnlyKind(const std::vector<sim::TraceEntry>& entries, sim::TraceKind kind);

// The service calls among entries with everything they passed and got back
// (GUIDs, status, value, details such as sizes, flags and TPLs, and the
// variable name): compare them with Service(...) literals completed with
// With(...) and Variable(...).
inline std::vector<sim::TraceEntry> Calls(const std::vector<sim::TraceEntry>& entries) {
  return OnlyKind(entries, sim::TraceKind::Service);
}

// An expected variable access: the call with the variable name it passed.
inline sim::TraceEntry Variable(sim::TraceEntry call, std::string name) {
  call.variable = std::move(name);
  return call;
}

// Port accesses to the reset hardware: reset control, the PM index/data
// pair and the ACPI blocks at this board's default bases (PM1 event 0x800,
// PM1 control 0x804, GPE0 0x820).
std::vector<sim::TraceEntry> ResetHardware(const std::vector<sim::TraceEntry>& entries);

}  // namespace resettest

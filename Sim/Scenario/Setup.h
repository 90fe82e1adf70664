// The state of the board and firmware before a load, and the bounds of each
// call into the driver, as a scenario sets them. The defaults are a board at power-on: CMOS all 0, PM registers at the
// board's defaults, ACPI status bits clear, the Super I/O's UARTs inactive
// and unprogrammed, every firmware service present.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <Uefi.h>
#include <Pi/PiDxeCis.h>

#include "Sim/Common/Guid.h"
#include "Sim/Scenario/PciSetup.h"
#include "Sim/Scenario/UartSetup.h"

namespace sim {

class Machine;

// Makes a service return Status without doing its work: every call of the
// service, or only calls that pass Guid, and only the nth such call (1-based)
// when nth is not 0. The services that return a status can be made to fail
// (kFailableServices); the others (RaiseTPL, RestoreTPL, GetBool) cannot.
inline constexpr const char* kFailableServices[] = {"LocateProtocol",
                                                    "InstallMultipleProtocolInterfaces",
                                                    "UninstallMultipleProtocolInterfaces",
                                                    "CreateEvent",
                                                    "CloseEvent",
                                                    "ConvertPointer",
                                                    "VariableRead",
                                                    "VariableWrite"};

struct FaultInjection {
  std::string service;
  std::optional<Guid> guid;
  unsigned nth = 0;
  EFI_STATUS status = EFI_DEVICE_ERROR;
};

// Runs inside InstallMultipleProtocolInterfaces right after Guid has been
// installed, with the handle and the interface. The callback may call into
// the driver (e.g. a protocol member of the interface): if that ends the
// scenario, the machine unwinds out of the callback, so keep objects with
// destructors out of the callback's own frame.
struct InstallNotification {
  Guid guid;
  std::function<void(Machine& machine, EFI_HANDLE handle, void* interface)> callback;
};

// A variable in the store of the variable access protocol.
struct Variable {
  Guid vendor;
  std::u16string name;
  std::vector<std::uint8_t> data;
  std::uint32_t attributes = 0;  // as the store records them
};

// A GUID extension hand-off block in the HOB list, before the end HOB
// unless afterEnd. length, when given, is written into the HOB's length
// field in place of its real length (a malformed list, e.g. 0).
struct GuidHob {
  Guid name;
  std::vector<std::uint8_t> data;
  std::optional<std::uint16_t> length;
  bool afterEnd = false;
};

// A range of the memory space map as earlier boot phases and other drivers
// added it (a PCI host bridge adds its memory window as memory-mapped I/O).
struct MemorySpaceRange {
  EFI_GCD_MEMORY_TYPE type = EfiGcdMemoryTypeMemoryMappedIo;
  std::uint64_t base = 0;
  std::uint64_t length = 0;
  std::uint64_t capabilities = 0;
  std::uint64_t attributes = 0;
};

// Bytes written over an exported symbol of the image after attaching and
// before the entry point runs (the patchable configuration values).
struct Patch {
  std::string symbol;
  std::vector<std::uint8_t> bytes;
};

// The board as it stands when the driver loads: what the devices hold at
// power-on or as earlier firmware or an OS left them.
struct BoardSettings {
  // The build variant a board file says it describes ("" when it names
  // none): the one whose PCI serial device list finds its UART.
  std::string variant;
  std::map<std::uint8_t, std::uint8_t> pm;    // PM register overrides (index -> value)
  std::map<std::uint8_t, std::uint8_t> cmos;  // CMOS bytes (offset -> value)
  std::uint8_t apicId = 0;                    // initial APIC ID (CPUID leaf 1, EBX 31:24)
  std::uint16_t pm1Status = 0;                // PM1_STS bits set at power-on
  // PM1_EN and PM1_CNT as they stand when the driver loads: 0 on this board
  // at power-on; an OS that ran leaves SCI_EN (PM1_CNT bit 0) set. SLP_EN
  // (PM1_CNT bit 13) never reads back and is dropped.
  std::uint16_t pm1Enable = 0;
  std::uint16_t pm1Control = 0;
  std::uint32_t gpe0Status = 0;  // GPE0_STS bits set at power-on
  // Super I/O activate registers (index 0x30) as earlier firmware left them,
  // by logical device: 2 (the UART at 0x2F8) or 3 (0x3F8); default 0.
  std::map<std::uint8_t, std::uint8_t> superIoActivate;
  // The UARTs by legacy base, 0x3F8 or 0x2F8; one not listed is present and
  // at power-on, with CTS and DSR set.
  std::map<std::uint16_t, UartSetup> uarts;
  // The PCI topology and its state (Sim/Scenario/PciSetup.h); default: no function
  // but the processor fabric's, every access-control register 0.
  PciSetup pci;
};

// The firmware the driver loads into: which services it has, what its stores
// and hand-off blocks hold, the TPLs at which it calls the driver, the
// faults it injects and the patches its loader writes over the image.
struct FirmwareSettings {
  EFI_TPL entryTpl = TPL_APPLICATION;  // TPL at which the image entry point runs
  EFI_TPL resetTpl = TPL_APPLICATION;  // TPL at which ResetSystem is called
  // ResetSystem's caller has interrupts off at resetTpl, as one that ran
  // cli, or an interrupt handler, has them.
  bool resetInterruptsOff = false;
  bool pcdService = true;           // the PCD protocol is installed
  bool coldResetFullReset = false;  // dynamic PCD token 313 (boolean)
  bool variableService = true;      // the variable access protocol is installed
  // "ColdResetNeeded" (vendor DB4B9AA9-459A-488C-A3E6-07E63CF20308): one
  // byte, or absent; stored with attributes 0.
  std::optional<std::uint8_t> coldResetNeeded;
  bool variableReadFails = false;   // every VariableRead returns EFI_DEVICE_ERROR
  std::vector<Variable> variables;  // further variables in the store
  // Another driver has already installed the reset architectural protocol
  // (NULL interface, on its own handle).
  bool resetProtocolPresent = false;
  // Installing the reset architectural protocol returns EFI_OUT_OF_RESOURCES.
  bool failResetProtocolInstall = false;
  bool configurationTable = true;  // the system table lists the HOB list
  std::vector<GuidHob> guidHobs;   // HOBs before the end HOB
  // The memory space map's ranges before the load; default none (all of it
  // non-existent).
  std::vector<MemorySpaceRange> memorySpace;
  std::vector<FaultInjection> faults;
  std::vector<InstallNotification> installNotifications;
  std::vector<Patch> patches;
};

// Bounds of one call into the driver (load, a notification, ResetSystem):
// past them the scenario ends as a hang.
struct RunLimits {
  // Virtual time after the call began, checked before each port or memory access.
  std::uint64_t hangAfterNs = 2'000'000'000;  // 2 s
  // The watchdog: the wall-clock time the driver may run in all, over every
  // call of the scenario, whatever it does (accesses and service calls do
  // not buy time); and within it, at most idle (or the budget, if shorter)
  // without a port or memory register access. 0 turns both off.
  std::chrono::milliseconds watchdog{60000};
  std::chrono::milliseconds idle{2000};
};

// What interrupts a ResetSystem call (the outermost one, called by the
// scenario), counted in port accesses from its entry (1 is the first):
// - an interruption: once access atAccess is done, the processor takes an
//   NMI or a machine check, whose handler calls ResetSystem(type) on the
//   same processor with interrupts off, as the interrupt gate leaves them;
//   when that call returns, the interrupted one resumes with its interrupt
//   flag as it was.
// - a second processor: once access atAccess of the first is done, the
//   second processor calls ResetSystem(type), and from then on the two make
//   one port access each in turn (the second first), deterministically,
//   against the one board, until one of them returns; the other then runs
//   on alone.
enum class InterruptKind : std::uint8_t { Nmi, MachineCheck };
struct Interruption {
  std::uint64_t atAccess = 1;
  UINT32 type = 0;
  InterruptKind kind = InterruptKind::Nmi;
};
struct SecondProcessor {
  std::uint64_t atAccess = 1;
  UINT32 type = 0;
};
struct ReentrySettings {
  std::optional<Interruption> interrupt;
  std::optional<SecondProcessor> secondProcessor;
};

// Everything a scenario sets before a load. Each part goes to the piece of
// the machine that it describes (the board, the firmware, the machine's
// watch over each call), which takes only that part.
struct ScenarioSetup : BoardSettings, FirmwareSettings, RunLimits, ReentrySettings {};

}  // namespace sim

// The simulator's host of the firmware core (Firmware/Core.h): the core
// holds the system table, the boot services and runtime services tables,
// the configuration table with a HOB list, the protocol database, the
// events, the TPL and the PCD and variable access protocols, and keeps
// their rules; this class builds it from the board setup and gives it what
// the simulator provides: every service call becomes a trace entry, the
// setup's fault injections fail calls, notification functions and install
// notifications run as driver code through the machine, a fault ends the
// scenario, Stall advances the board's virtual clock, and ConvertPointer
// gives an address in a driver image that moves at the switch (the PE32+
// image) its new address, and an address a device decodes in memory space
// the virtual address the machine maps it at (Sim/Machine/Machine.h) when
// it lies in runtime memory space (refused with EFI_NOT_FOUND otherwise);
// every other address, the host build's included, keeps its value.
//
// The core lives in a place of the images' arena (Sim/Sandbox/ImageArena.h), so that
// an image's process can hold a mirror of what a driver sees of it at the
// same addresses: the tables, the HOB list, the protocol records and the
// vendor string (DriverVisible()). The rest of the core (the protocol
// database, the events, the stores, the TPL) never leaves this process.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <Uefi.h>

#include "Firmware/Core.h"
#include "Sim/Common/DriverPort.h"
#include "Sim/Common/Guid.h"
#include "Sim/Scenario/Setup.h"

namespace sim {

class Machine;

class FirmwareHost : private fwcore::Host {
 public:
  struct ProtocolInstance {
    Guid guid;
    void* interface = nullptr;
  };
  struct HandleInfo {
    EFI_HANDLE handle = nullptr;
    unsigned id = 0;  // 1, 2, ... in creation order; the image handle is 1
    std::vector<ProtocolInstance> protocols;
  };
  struct EventInfo {
    EFI_EVENT event = nullptr;
    unsigned id = 0;
    UINT32 type = 0;
    EFI_TPL notifyTpl = 0;
    EFI_EVENT_NOTIFY notify = nullptr;
    void* context = nullptr;
  };

  explicit FirmwareHost(Machine& machine);
  ~FirmwareHost();
  FirmwareHost(const FirmwareHost&) = delete;
  FirmwareHost& operator=(const FirmwareHost&) = delete;

  // Tables, protocol database and stores as the setup describes them.
  // SimError when the setup holds more than the core's tables do.
  void Build(const FirmwareSettings& setup);

  EFI_SYSTEM_TABLE* SystemTable() { return &core_->SystemTable; }
  EFI_BOOT_SERVICES* BootServices() { return &core_->BootServices; }
  EFI_RUNTIME_SERVICES* RuntimeServices() { return &core_->RuntimeServices; }
  EFI_HANDLE ImageHandle() const { return core_->ImageHandle(); }

  // The protocol database: handles in creation order with their protocols in
  // install order; open events in creation order.
  std::vector<HandleInfo> Handles() const;
  std::optional<HandleInfo> FindHandle(EFI_HANDLE handle) const;
  std::vector<EventInfo> Events() const;
  // The interface of the first instance of guid, if installed.
  std::optional<void*> Locate(const Guid& guid) const;

  EFI_TPL Tpl() const { return core_->Tpl; }
  // Sets the TPL in the firmware's place, the board's interrupt flag with it.
  void SetTpl(EFI_TPL tpl) { core_->SetTpl(tpl); }
  // A call into the driver at tpl (Core::EnterCall): the floor before.
  EFI_TPL EnterCall(EFI_TPL tpl) { return core_->EnterCall(tpl); }
  void LeaveCall(EFI_TPL previousFloor) { core_->LeaveCall(previousFloor); }
  bool BootServicesExited() const { return core_->Exited; }
  bool VirtualMode() const { return core_->VirtualMode; }

  // Another component sets the dynamic boolean PCD token 313 during boot.
  void SetColdResetFullReset(bool value) { core_->Config.ColdResetFullReset = value ? TRUE : FALSE; }

  // The variable store.
  std::optional<std::vector<std::uint8_t>> GetVariable(const Guid& vendor, std::u16string_view name) const;
  // The attributes a variable was stored with: the flags of the write that
  // stored it, or the setup's.
  std::optional<UINTN> VariableAttributes(const Guid& vendor, std::u16string_view name) const;

  // The firmware's own ResetSystem entry (what the table holds until a driver
  // replaces it).
  EFI_RESET_SYSTEM ResetSystemStub() const { return core_->FirmwareResetSystem(); }
  // The other reset provider's entry (setup.resetProtocolPresent): the
  // table holds it from the start.
  EFI_RESET_SYSTEM ProviderResetSystem() const { return core_->ProviderResetSystem(); }

  // Signals, run by the machine (the OS loader's role), which records the
  // event entry first.
  void SignalExitBootServices() { core_->SignalExitBootServices(); }
  EFI_STATUS SetVirtualAddressMap() { return core_->SetVirtualAddressMap(); }

  fwcore::Core& Core() { return *core_; }

  // The parts of the core's memory a driver reads and may write (the system
  // table and what it leads to), and the pages that hold them.
  using Span = DriverHost::Span;
  std::vector<Span> DriverVisible() const;
  Span Pages() const;

 private:
  // fwcore::Host
  int Enter() override;
  void Leave(int previous) override;
  UINTN Begin(const fwcore::ServiceCall& call) override;
  void End(UINTN token, const fwcore::ServiceCall& call) override;
  BOOLEAN Inject(const fwcore::ServiceCall& call, EFI_STATUS& status) override;
  void Fail(const char* reason) override;
  void ProviderReset(EFI_RESET_TYPE type) override;
  BOOLEAN Ended() override;
  void Interrupts(BOOLEAN enable) override;
  void Wait(UINTN microseconds) override;
  BOOLEAN Notify(const fwcore::EventRecord& event) override;
  BOOLEAN CallReset(EFI_RESET_SYSTEM function, EFI_RESET_TYPE type, EFI_STATUS status, UINTN size, VOID* data) override;
  BOOLEAN Installed(EFI_HANDLE handle, const EFI_GUID& guid, void* interface) override;
  void PrepareMove() override;
  void* Translate(void* address) override;
  void Move() override;

  Machine& machine_;
  FirmwareSettings setup_;
  struct Block;
  struct BlockDeleter {
    void operator()(Block* block) const;
  };
  std::unique_ptr<Block, BlockDeleter> block_;
  fwcore::Core* core_ = nullptr;
  std::vector<unsigned> injectionCounts_;
};

// CRC-32 (IEEE 802.3, reflected, as the table headers use it).
std::uint32_t Crc32(const void* data, std::size_t size);

}  // namespace sim

// The firmware the driver runs on: the system table, the boot services and
// runtime services tables, the configuration table with a HOB list, a
// protocol database with handles, events and their signals, the TPL, and the
// PCD and variable access protocols over their stores. All tables live in
// memory this object owns.
//
// Boot services the driver uses are modelled faithfully (LocateProtocol,
// InstallMultipleProtocolInterfaces, UninstallMultipleProtocolInterfaces,
// CreateEvent, CloseEvent, RaiseTPL, RestoreTPL); every other slot of the
// table points at a stub that records the fault "unsupported boot service
// <name>" and ends the scenario. After ExitBootServices every boot service is
// a fault. Runtime services: ResetSystem starts as a firmware stub that is a
// fault if ever reached (so a scenario shows whether the driver replaced it),
// ConvertPointer (an address in a driver image that moves at the switch, the
// PE32+ image, becomes its new address; every other address, the host
// build's included, keeps its value) and SetVirtualAddressMap; the other
// slots are fault stubs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <Uefi.h>
#include <Protocol/Pcd.h>
#include <Protocol/VariableAccess.h>

#include "Sim/Guid.h"
#include "Sim/Setup.h"

namespace sim {

class Machine;

class Firmware {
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

  explicit Firmware(Machine& machine);
  ~Firmware();
  Firmware(const Firmware&) = delete;
  Firmware& operator=(const Firmware&) = delete;

  // Tables, protocol database and stores as the setup describes them.
  void Build(const BoardSetup& setup);

  EFI_SYSTEM_TABLE* SystemTable() { return &systemTable_; }
  EFI_BOOT_SERVICES* BootServices() { return &bootServices_; }
  EFI_RUNTIME_SERVICES* RuntimeServices() { return &runtimeServices_; }
  EFI_HANDLE ImageHandle() const;

  // The protocol database: handles in creation order with their protocols in
  // install order; open events in creation order.
  std::vector<HandleInfo> Handles() const;
  std::optional<HandleInfo> FindHandle(EFI_HANDLE handle) const;
  std::vector<EventInfo> Events() const;
  // The interface of the first instance of guid, if installed.
  std::optional<void*> Locate(const Guid& guid) const;

  EFI_TPL Tpl() const { return tpl_; }
  void SetTpl(EFI_TPL tpl) { tpl_ = tpl; }
  bool BootServicesExited() const { return exited_; }
  bool VirtualMode() const { return virtualMode_; }

  // Another component sets the dynamic boolean PCD token 313 during boot.
  void SetColdResetFullReset(bool value) { setup_.coldResetFullReset = value; }

  // The variable store.
  std::optional<std::vector<std::uint8_t>> GetVariable(const Guid& vendor, std::u16string_view name) const;

  // The firmware's own ResetSystem stub (what the table holds until a driver
  // replaces it).
  EFI_RESET_SYSTEM ResetSystemStub() const;

  // Signals, run by the machine (the OS loader's role). Each runs the notify
  // functions of the events of the group at their TPL; the machine records
  // the event entry.
  void SignalExitBootServices();
  EFI_STATUS SetVirtualAddressMap();

  // --- Service implementations, reached through the tables. ---
  EFI_STATUS LocateProtocol(EFI_GUID* protocol, VOID* registration, VOID** interface);
  // The (GUID, interface) pairs of the variadic services, up to the NULL GUID.
  struct GuidInterfacePair {
    EFI_GUID* guid;
    VOID* interface;
  };
  static constexpr std::size_t kMaxPairs = 32;
  EFI_STATUS InstallMultiple(EFI_HANDLE* handle, const GuidInterfacePair* pairs, std::size_t count);
  EFI_STATUS UninstallMultiple(EFI_HANDLE handle, const GuidInterfacePair* pairs, std::size_t count);
  EFI_STATUS CreateEvent(UINT32 type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY notify, VOID* context, EFI_EVENT* event);
  EFI_STATUS CloseEvent(EFI_EVENT event);
  EFI_TPL RaiseTpl(EFI_TPL newTpl);
  VOID RestoreTpl(EFI_TPL oldTpl);
  EFI_STATUS ConvertPointer(UINTN disposition, VOID** address);
  EFI_STATUS SetVirtualAddressMapService(UINTN mapSize, UINTN descriptorSize, UINT32 version,
                                         EFI_MEMORY_DESCRIPTOR* map);
  VOID FirmwareResetSystem(EFI_RESET_TYPE type, EFI_STATUS status, UINTN size, VOID* data);
  BOOLEAN PcdGetBool(UINTN token);
  EFI_STATUS VariableRead(VARIABLE_ACCESS_PROTOCOL* self, EFI_GUID* vendor, CHAR16* name, UINTN flags,
                          UINT16* dataSize, VOID* data);
  EFI_STATUS VariableWrite(VARIABLE_ACCESS_PROTOCOL* self, EFI_GUID* vendor, CHAR16* name, UINTN flags,
                           UINT16 dataSize, VOID* data);
  // A slot nobody implements: records the fault and ends the scenario.
  VOID Unsupported(std::string_view table, std::string_view member);

  Machine& Owner() { return machine_; }

 private:
  struct HandleRecord;
  struct EventRecord;
  struct StoredVariable {
    Guid vendor;
    std::u16string name;
    std::vector<std::uint8_t> data;
  };

  // A service entry in the trace; Finish fills in the status.
  std::size_t Begin(std::string_view name, std::vector<Guid> guids = {});
  void Finish(std::size_t entry, EFI_STATUS status);
  unsigned HandleId(EFI_HANDLE handle) const;  // 0 for NULL or an unknown handle
  HandleRecord* LookupHandle(EFI_HANDLE handle) const;
  EventRecord* LookupEvent(EFI_EVENT event) const;
  HandleRecord& NewHandle(bool image = false);
  void DeleteHandle(HandleRecord* h);
  void InstallRaw(HandleRecord& h, const Guid& guid, void* interface);
  // A boot service called after exit: records the fault; returns false.
  // Boot services, and the members of the boot-time protocols (the PCD and
  // variable access protocols, whose drivers are gone at runtime), fault
  // once boot services have been exited.
  static constexpr std::string_view kBootService = "boot service";
  static constexpr std::string_view kBootTimeProtocol = "boot-time protocol member";
  bool BootServiceAllowed(std::string_view name, std::string_view kind = kBootService);
  // The injected status for this call, if a fault injection matches.
  std::optional<EFI_STATUS> Injected(std::string_view service, const std::vector<Guid>& guids);
  void RunNotifications(UINT32 type);
  void FinishTables();

  Machine& machine_;
  BoardSetup setup_;

  EFI_SYSTEM_TABLE systemTable_{};
  EFI_BOOT_SERVICES bootServices_{};
  EFI_RUNTIME_SERVICES runtimeServices_{};
  std::vector<EFI_CONFIGURATION_TABLE> configurationTable_;
  std::vector<std::uint64_t> hobList_;  // 8-byte aligned HOB list
  std::u16string vendor_;

  // Protocol records: the typed members the platform uses, then spare
  // slots, all pointing at services or fault stubs.
  struct PcdInterface {
    PCD_PROTOCOL head;
    EFI_UNUSED_SERVICE more[40];
  } pcd_{};
  struct VariableInterface {
    VARIABLE_ACCESS_PROTOCOL head;
    EFI_UNUSED_SERVICE more[11];
  } variables_{};

  std::vector<std::unique_ptr<HandleRecord>> handles_;
  std::vector<std::unique_ptr<EventRecord>> events_;
  unsigned nextHandleId_ = 1;
  unsigned nextEventId_ = 1;
  std::uint64_t nextInstallSeq_ = 1;
  EFI_TPL tpl_ = TPL_APPLICATION;
  bool exited_ = false;
  bool virtualMode_ = false;
  bool inVirtualAddressChange_ = false;

  std::vector<StoredVariable> store_;
  std::vector<unsigned> injectionCounts_;
};

// CRC-32 (IEEE 802.3, reflected, as the table headers use it).
std::uint32_t Crc32(const void* data, std::size_t size);

}  // namespace sim

// The firmware the driver runs on, written once for the simulator (Sim/)
// and for the QEMU firmware (Qemu/): the system table; the boot services
// table with a protocol database (handles, protocol instances in install
// order), events with their signal groups, the TPL and Stall; the runtime services
// table (ResetSystem starts at the firmware's own entry, which is a fault if
// ever reached, so a run shows whether a driver replaced it;
// SetVirtualAddressMap; ConvertPointer); the configuration table with a HOB
// list and the DXE services table with the memory space map (Firmware/
// MemorySpace.cpp); the PCD protocol (dynamic boolean token 313) and the
// variable access protocol over a small store.
//
// Every table slot the core does not implement holds an entry that faults
// naming the slot ("unsupported boot service AllocatePages"). Once exit from
// boot services has been signalled, every boot service and every member of
// the boot-time protocols (PCD, variable access, whose drivers are gone at
// runtime) is a fault.
//
// Every boot service and protocol member has a highest TPL at which it may
// be called; a call above it is a fault ("boot service LocateProtocol called
// at TPL 31, above its limit TPL_NOTIFY (16)"). The limits are those of the
// UEFI table of TPL restrictions (kTplLimit... below). RaiseTPL to a TPL
// below the current one and RestoreTPL to one above it are faults too. The
// processor's interrupts follow the TPL as firmware keeps them: enabled
// below TPL_HIGH_LEVEL, disabled at it (the host carries that out).
//
// Freestanding: plain data in fixed tables, no allocation, nothing from a
// standard library. A table that is full makes the call return
// EFI_OUT_OF_RESOURCES, as real firmware does when it runs out of pool.
// The host (Firmware/Host.h) records the calls and runs driver code.
#pragma once

#include <Uefi.h>
#include <Pi/PiDxeCis.h>
#include <Protocol/Pcd.h>
#include <Protocol/VariableAccess.h>

#include "Firmware/Bytes.h"
#include "Firmware/Host.h"

namespace fwcore {

constexpr UINTN kMaxHandles = 64;
constexpr UINTN kMaxProtocols = 128;  // instances, across all handles
constexpr UINTN kMaxEvents = 64;
constexpr UINTN kMaxVariables = 16;
constexpr UINTN kMaxVariableName = 64;   // CHAR16s, the terminating NUL included
constexpr UINTN kMaxVariableData = 256;  // bytes
constexpr UINTN kHobListBytes = 8192;
constexpr UINTN kMaxMemorySpaces = 32;  // added ranges of the memory space map
// The processor's physical address space: 48 bits.
constexpr UINT64 kMaxPhysicalAddress = 1ull << 48;

// The token of the dynamic boolean PCD the platform defines for "a cold
// reset is to be a full reset" (PcdColdResetFullReset).
constexpr UINTN kColdResetFullResetToken = 313;

// The highest TPL of each service the core implements.
//   RaiseTPL, RestoreTPL: any TPL up to TPL_HIGH_LEVEL.
//   CreateEvent, CloseEvent: TPL_NOTIFY.
//   LocateProtocol, InstallMultipleProtocolInterfaces,
//   UninstallMultipleProtocolInterfaces (the protocol interface services):
//   TPL_NOTIFY.
//   PCD protocol GetBool: TPL_NOTIFY. The PCD protocol is a protocol
//   interface, which UEFI limits to TPL_NOTIFY, and the PI PCD protocol
//   sets no lower limit for a dynamic value held in the PCD database, as
//   token 313 is here. (A dynamic PCD kept in a UEFI variable would stand
//   on GetVariable and so be limited to TPL_CALLBACK; this store has none.)
//   Variable access protocol VariableRead, VariableWrite: TPL_CALLBACK. The
//   protocol stands on the UEFI variable services, GetVariable and
//   SetVariable, which UEFI limits to TPL_CALLBACK.
//   Stall: TPL_HIGH_LEVEL.
//   The DXE memory space services (AddMemorySpace, GetMemorySpaceDescriptor,
//   SetMemorySpaceAttributes, SetMemorySpaceCapabilities): TPL_NOTIFY. The
//   memory space map is firmware state that the DXE core guards at
//   TPL_NOTIFY, as it does its memory map, whose allocation services UEFI
//   limits to TPL_NOTIFY. They are boot services: gone after exit.
// ConvertPointer is called only inside SetVirtualAddressMap, after exit
// from boot services, and is not limited by the TPL here.
constexpr EFI_TPL kTplLimitTpl = TPL_HIGH_LEVEL;
constexpr EFI_TPL kTplLimitStall = TPL_HIGH_LEVEL;
constexpr EFI_TPL kTplLimitEvents = TPL_NOTIFY;
constexpr EFI_TPL kTplLimitProtocols = TPL_NOTIFY;
constexpr EFI_TPL kTplLimitPcd = TPL_NOTIFY;
constexpr EFI_TPL kTplLimitVariableAccess = TPL_CALLBACK;
constexpr EFI_TPL kTplLimitMemorySpace = TPL_NOTIFY;

constexpr UINT32 kUefiRevision = (2u << 16) | 100u;  // 2.10
constexpr UINT32 kFirmwareRevision = 0x00010000;
constexpr UINT32 kDxeServicesRevision = (1u << 16) | 80u;  // PI 1.8

struct HandleRecord {
  BOOLEAN InUse;
  BOOLEAN Image;  // the image handle stays even with no protocol on it
  unsigned Id;    // 1, 2, ... in creation order; the image handle is 1
};

struct ProtocolRecord {
  BOOLEAN InUse;
  HandleRecord* Handle;
  EFI_GUID Guid;
  void* Interface;
  UINT64 Sequence;  // install order across the database
};

struct EventRecord {
  BOOLEAN InUse;
  unsigned Id;  // 1, 2, ... in creation order
  UINT32 Type;
  EFI_TPL NotifyTpl;
  EFI_EVENT_NOTIFY Notify;
  void* Context;
  UINT64 Sequence;
};

// An added range of the memory space map.
struct MemorySpaceRecord {
  BOOLEAN InUse;
  UINT64 Base;
  UINT64 Length;
  UINT64 Capabilities;
  UINT64 Attributes;
  EFI_GCD_MEMORY_TYPE Type;
};

struct VariableRecord {
  BOOLEAN InUse;
  EFI_GUID Vendor;
  CHAR16 Name[kMaxVariableName];
  UINT16 Size;
  UINT8 Data[kMaxVariableData];
  UINTN Attributes;  // the flags of the write that stored it
};

// The protocol records: the typed members the platform uses, then spare
// slots as the platform's full protocols have them, all holding entries.
struct PcdRecord {
  PCD_PROTOCOL Head;
  EFI_UNUSED_SERVICE More[40];
};

struct VariableAccessRecord {
  VARIABLE_ACCESS_PROTOCOL Head;
  EFI_UNUSED_SERVICE More[11];
};

// What earlier boot phases and other drivers left before the load.
struct Settings {
  const CHAR16* FirmwareVendor;
  BOOLEAN PcdService;            // the PCD protocol is installed
  BOOLEAN VariableService;       // the variable access protocol is installed
  BOOLEAN ResetProtocolPresent;  // another driver installed the reset architectural protocol
                                 // and filled ResetSystem with its own entry
  BOOLEAN ConfigurationTable;    // the system table lists the HOB list
  BOOLEAN ColdResetFullReset;    // PCD token 313
};

struct Core {
  // --- For the host. ---

  // Tables, protocol database and stores as Settings describe them: the
  // image handle (1) first, then the PCD, variable access and reset
  // protocols each on a handle of its own, an empty store and an empty HOB
  // list (the host adds its HOBs and variables next).
  void Build(Host& H, const Settings& S);

  // The HOB list, built in order: the PI hand-off information table HOB, a
  // GUID extension HOB (Length, when not null, is written into its length
  // field in place of its real length: a malformed list), the end HOB.
  // FALSE when the list is full.
  BOOLEAN AddHandoffHob();
  BOOLEAN AddGuidHob(const EFI_GUID& Name, const void* Data, UINTN Size, const UINT16* Length);
  BOOLEAN AddEndHob();

  // Stores a variable with the attributes it is written with (no data
  // deletes it); FALSE when it does not fit.
  BOOLEAN SetVariable(const EFI_GUID& Vendor, const CHAR16* Name, const void* Data, UINTN Size, UINTN Attributes);
  const VariableRecord* FindVariable(const EFI_GUID& Vendor, const CHAR16* Name) const;

  // Adds a range to the memory space map as earlier boot phases and other
  // drivers left it (no call is recorded); FALSE when the map is full.
  BOOLEAN InsertMemorySpace(EFI_GCD_MEMORY_TYPE Type, UINT64 Base, UINT64 Length, UINT64 Capabilities,
                            UINT64 Attributes);
  // The added range that holds Address, or NULL (non-existent space).
  const MemorySpaceRecord* FindMemorySpace(UINT64 Address) const;
  // Whether Address lies in runtime memory space (EFI_MEMORY_RUNTIME in
  // force): what ConvertPointer converts.
  BOOLEAN RuntimeMemorySpace(UINT64 Address) const;

  EFI_HANDLE ImageHandle() const;
  HandleRecord* LookupHandle(EFI_HANDLE Handle) const;
  // The first instance of Guid in install order, at or after Sequence
  // (0: any; BuildSequence: one a driver installed).
  const ProtocolRecord* FindFirst(const EFI_GUID& Guid, UINT64 Sequence = 0) const;
  const ProtocolRecord* FindOnHandle(EFI_HANDLE Handle, const EFI_GUID& Guid) const;
  EventRecord* LookupEvent(EFI_EVENT Event) const;
  UINTN OpenEvents() const;

  // The firmware's own ResetSystem entry (what the table holds until a
  // driver replaces it), and the other reset provider's, which the table
  // holds instead when that provider is present.
  EFI_RESET_SYSTEM FirmwareResetSystem() const;
  EFI_RESET_SYSTEM ProviderResetSystem() const;
  // Another component's reset notification functions, for a scenario to
  // register through the reset notification protocol. Each records its call
  // as "ResetNotify" (which one, and the type, status and data size it was
  // called with); the reentering one then calls the runtime services
  // table's ResetSystem with the same arguments, as a function that resets
  // the platform itself would.
  static constexpr UINTN kPeerResetNotifications = 3;
  EFI_RESET_SYSTEM PeerResetNotify(UINTN Which) const;  // Which < kPeerResetNotifications
  EFI_RESET_SYSTEM PeerResetNotifyReentering() const;

  // Sets the TPL in the firmware's place (a load, a call of ResetSystem at
  // a chosen TPL), with the interrupts that go with it.
  void SetTpl(EFI_TPL NewTpl);
  // Calls the driver at a TPL: sets it, and makes it the floor that
  // RestoreTPL may not go below while that call runs (code restores only
  // what it raised). Returns the floor before, for LeaveCall.
  EFI_TPL EnterCall(EFI_TPL CallTpl);
  void LeaveCall(EFI_TPL PreviousFloor) { TplFloor = PreviousFloor; }

  // Signals, in the OS loader's place. Each runs the notification functions
  // of its group's events (highest notify TPL first, one TPL's events in
  // creation order, each at its notify TPL) and returns how many ran.
  // After exit the system table no longer offers boot services or consoles.
  UINTN SignalExitBootServices();
  // Only after exit, once: ConvertPointer works while the group's
  // notifications run; then the runtime services table's entries that point
  // into the driver image are converted and the image moves.
  EFI_STATUS SetVirtualAddressMap(UINTN* Notifications = nullptr);

  // --- The services, reached through the tables' entries. ---
  struct GuidInterfacePair {
    EFI_GUID* Guid;
    void* Interface;
  };

  EFI_TPL RaiseTpl(EFI_TPL NewTpl);
  // Returns once the host has let Microseconds pass (Host::Wait).
  EFI_STATUS Stall(UINTN Microseconds);
  VOID RestoreTpl(EFI_TPL OldTpl);
  EFI_STATUS CreateEvent(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY Notify, VOID* Context, EFI_EVENT* Event);
  EFI_STATUS CloseEvent(EFI_EVENT Event);
  EFI_STATUS LocateProtocol(EFI_GUID* Protocol, VOID* Registration, VOID** Interface);
  // Count is the number of pairs up to the NULL GUID, or kMaxPairs + 1 for
  // a longer list.
  EFI_STATUS InstallMultiple(EFI_HANDLE* Handle, const GuidInterfacePair* Pairs, UINTN Count);
  EFI_STATUS UninstallMultiple(EFI_HANDLE Handle, const GuidInterfacePair* Pairs, UINTN Count);
  EFI_STATUS SetVirtualAddressMapService(UINTN MapSize, UINTN DescriptorSize, UINT32 Version,
                                         EFI_MEMORY_DESCRIPTOR* Map);
  EFI_STATUS ConvertPointer(UINTN Disposition, VOID** Address);
  EFI_STATUS AddMemorySpace(EFI_GCD_MEMORY_TYPE Type, EFI_PHYSICAL_ADDRESS Base, UINT64 Length, UINT64 Capabilities);
  EFI_STATUS GetMemorySpaceDescriptor(EFI_PHYSICAL_ADDRESS Base, EFI_GCD_MEMORY_SPACE_DESCRIPTOR* Descriptor);
  EFI_STATUS SetMemorySpaceAttributes(EFI_PHYSICAL_ADDRESS Base, UINT64 Length, UINT64 Attributes);
  EFI_STATUS SetMemorySpaceCapabilities(EFI_PHYSICAL_ADDRESS Base, UINT64 Length, UINT64 Capabilities);
  VOID ResetSystemStub(EFI_RESET_TYPE Type, EFI_STATUS Status, UINTN DataSize, VOID* Data);
  VOID ProviderReset(EFI_RESET_TYPE Type, EFI_STATUS Status, UINTN DataSize, VOID* Data);
  template <UINTN Which>
  VOID PeerNotified(EFI_RESET_TYPE Type, EFI_STATUS Status, UINTN DataSize, VOID* Data);
  VOID PeerNotifiedReentering(EFI_RESET_TYPE Type, EFI_STATUS Status, UINTN DataSize, VOID* Data);
  BOOLEAN PcdGetBool(UINTN Token);
  EFI_STATUS VariableRead(VARIABLE_ACCESS_PROTOCOL* This, EFI_GUID* Vendor, CHAR16* Name, UINTN Flags, UINT16* DataSize,
                          VOID* Data);
  EFI_STATUS VariableWrite(VARIABLE_ACCESS_PROTOCOL* This, EFI_GUID* Vendor, CHAR16* Name, UINTN Flags, UINT16 DataSize,
                           VOID* Data);
  // A slot nobody implements: Table is "boot service", "runtime service",
  // "DXE service", "PCD protocol" or "variable access protocol".
  VOID Unsupported(const char* Table, const char* Member, UINTN Offset);

  // --- State: plain data. ---
  Host* TheHost;
  Settings Config;
  EFI_SYSTEM_TABLE SystemTable;
  EFI_BOOT_SERVICES BootServices;
  EFI_RUNTIME_SERVICES RuntimeServices;
  EFI_DXE_SERVICES DxeServices;
  // The HOB list, then the DXE services table.
  EFI_CONFIGURATION_TABLE ConfigurationTable[2];
  UINT64 HobList[kHobListBytes / 8];  // 8-byte aligned
  UINTN HobBytes;
  PcdRecord Pcd;
  VariableAccessRecord VariableAccess;
  HandleRecord Handles[kMaxHandles];
  ProtocolRecord Protocols[kMaxProtocols];
  EventRecord Events[kMaxEvents];
  VariableRecord Variables[kMaxVariables];
  MemorySpaceRecord MemorySpace[kMaxMemorySpaces];  // in address order
  unsigned NextHandleId;
  unsigned NextEventId;
  UINT64 NextSequence;
  UINT64 BuildSequence;  // the first sequence after Build
  EFI_TPL Tpl;
  EFI_TPL TplFloor;  // the TPL the running call into the driver was made at
  BOOLEAN Exited;
  BOOLEAN VirtualMode;
  BOOLEAN InVirtualAddressChange;

 private:
  // Records a call's start under Name; returns the host's token.
  UINTN Begin(ServiceCall& Call, const char* Name);
  // After exit from boot services, or above Limit: faults ("<Kind> <Name>
  // called after ExitBootServices", "... called at TPL <N>, above its limit
  // ...") and returns FALSE.
  BOOLEAN Allowed(UINTN Token, const ServiceCall& Call, const char* Kind, EFI_TPL Limit);
  void Finish(UINTN Token, ServiceCall& Call, EFI_STATUS Status);
  // Ends the run with Reason after recording the call as it stands.
  void Fail(UINTN Token, const ServiceCall& Call, const char* Reason);
  BOOLEAN Injected(ServiceCall& Call, EFI_STATUS& Status);
  HandleRecord* NewHandle();
  void DeleteHandle(HandleRecord* H);
  BOOLEAN AddProtocol(HandleRecord* H, const EFI_GUID& Guid, void* Interface);
  void RemoveProtocol(HandleRecord* H, const EFI_GUID& Guid);
  BOOLEAN HandleEmpty(const HandleRecord* H) const;
  BOOLEAN AppendHob(const void* Bytes, UINTN Size);
  UINTN RunNotifications(UINT32 Type);
  MemorySpaceRecord* IsolateMemorySpace(UINT64 Base, UINT64 Length, EFI_STATUS& Status);
  EFI_STATUS SetMemorySpaceField(const char* Name, const char* Key, EFI_PHYSICAL_ADDRESS Base, UINT64 Length,
                                 UINT64 Value, UINT64 MemorySpaceRecord::*Field);
  void FillTables();
  void BuildDatabase();
};

// CRC-32 (IEEE 802.3, reflected), as the table headers use it, and the
// header's seal: its size, then the CRC of the whole table with the CRC
// field 0.
UINT32 Crc32(const void* Data, UINTN Size);
void Seal(EFI_TABLE_HEADER& Header, const void* Table, UINTN Size);

}  // namespace fwcore

/** @file
  The UEFI system table, boot services and runtime services tables, and the
  event and TPL definitions that go with them (UEFI 2.10, chapters 4, 7 and 8).

  Every member is listed so that the tables have the layout UEFI 2.10
  gives; the members this platform does not call carry a generic function
  pointer type. The layouts are pinned below by their byte offsets.
**/
#ifndef BRISEL_UEFI_SPEC_H_
#define BRISEL_UEFI_SPEC_H_

#include <Uefi/UefiBaseType.h>

//
// Task priority levels.
//
#define TPL_APPLICATION 4
// Higher numbers preempt lower ones: a notification at TPL_NOTIFY can interrupt code running at
// TPL_CALLBACK, but not the reverse.
#define TPL_CALLBACK    8
#define TPL_NOTIFY      16
// Interrupts are masked at this level, so code should stay here only briefly.
#define TPL_HIGH_LEVEL  31

//
// Event types.
//
#define EVT_TIMER                         0x80000000
#define EVT_RUNTIME                       0x40000000
#define EVT_NOTIFY_WAIT                   0x00000100
#define EVT_NOTIFY_SIGNAL                 0x00000200
// Already contains the EVT_NOTIFY_SIGNAL bit (0x200), so it is passed to CreateEvent as it stands.
#define EVT_SIGNAL_EXIT_BOOT_SERVICES     0x00000201
// Contains both EVT_RUNTIME and EVT_NOTIFY_SIGNAL: 0x40000000 and 0x200 are set in 0x60000202. The
// event has to outlive boot services, because the address switch comes after them.
#define EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE 0x60000202

// Runs at the NotifyTpl given to CreateEvent; Context is the NotifyContext pointer given there, so
// what it points to must live as long as the event.
typedef VOID (EFIAPI *EFI_EVENT_NOTIFY) (
  IN EFI_EVENT Event,
  IN VOID     *Context
);

//
// Reset types of ResetSystem.
//
typedef enum : UINT32 {
  // The values count up from 0 in this order and are passed to the firmware as numbers, so entries
  // must not be reordered.
  EfiResetCold,
  EfiResetWarm,
  EfiResetShutdown,
  EfiResetPlatformSpecific
} EFI_RESET_TYPE;

static_assert (sizeof (EFI_RESET_TYPE) == 4, "EFI_RESET_TYPE is a 32-bit enumeration");

typedef enum {
  EFI_NATIVE_INTERFACE
} EFI_INTERFACE_TYPE;

// HeaderSize covers the whole table, not just this header. CRC32 is computed over that many bytes
// with the CRC32 field itself taken as zero, so code that replaces a service pointer has to
// recompute it.
typedef struct {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 CRC32;
  UINT32 Reserved;
} EFI_TABLE_HEADER;

static_assert (sizeof (EFI_TABLE_HEADER) == 24, "EFI_TABLE_HEADER is 24 bytes");

// The text reads from the lowest byte up, as it lies in little-endian memory: 0x49 'I', 0x42 'B',
// 0x49 'I', 0x20 space, then "SYST".
#define EFI_SYSTEM_TABLE_SIGNATURE     0x5453595320494249ull // "IBI SYST"
#define EFI_BOOT_SERVICES_SIGNATURE    0x56524553544f4f42ull // "BOOTSERV"
#define EFI_RUNTIME_SERVICES_SIGNATURE 0x56524553544e5552ull // "RUNTSERV"

//
// A service this platform never calls: kept as a plain function pointer so
// that the table keeps its layout.
//
typedef VOID (EFIAPI *EFI_UNUSED_SERVICE) (VOID);

//
// Boot services used by the driver.
//
typedef EFI_TPL (EFIAPI *EFI_RAISE_TPL) (IN EFI_TPL NewTpl);
// Takes the level that the matching RaiseTPL returned; nested raises are undone in reverse order.
typedef VOID (EFIAPI *EFI_RESTORE_TPL) (IN EFI_TPL OldTpl);
// For the notify types, NotifyFunction must be given and NotifyTpl must lie above TPL_APPLICATION.
// The handle stored in Event is what SignalEvent and CloseEvent take.
typedef EFI_STATUS (EFIAPI *EFI_CREATE_EVENT) (
  IN UINT32                          Type,
  IN EFI_TPL                         NotifyTpl,
  IN EFI_EVENT_NOTIFY NotifyFunction OPTIONAL,
  IN VOID *NotifyContext             OPTIONAL,
  OUT EFI_EVENT                     *Event
);
typedef EFI_STATUS (EFIAPI *EFI_CLOSE_EVENT) (IN EFI_EVENT Event);
// Yields the first interface found for the GUID, whichever handle carries it; use HandleProtocol
// when the handle matters.
typedef EFI_STATUS (EFIAPI *EFI_LOCATE_PROTOCOL) (
  IN EFI_GUID          *Protocol,
  IN VOID *Registration OPTIONAL,
  OUT VOID            **Interface
);
// The variable arguments are pairs of GUID pointer and interface pointer, ended by a NULL in place
// of a GUID. That terminator must be pointer-sized: a plain int 0 may leave the upper half
// undefined. A handle that is NULL on entry is created, and if one pair fails, those already
// installed are removed again.
typedef EFI_STATUS (EFIAPI *EFI_INSTALL_MULTIPLE_PROTOCOL_INTERFACES) (
  IN OUT EFI_HANDLE *Handle,
  ...
);
// Takes the handle by value and the same pairs as the install; the interface pointers must be the
// ones installed.
typedef EFI_STATUS (EFIAPI *EFI_UNINSTALL_MULTIPLE_PROTOCOL_INTERFACES) (
  IN EFI_HANDLE Handle,
  ...
);
// Interface may be NULL for a protocol that has no structure, as the reset architectural protocol
// does.
typedef EFI_STATUS (EFIAPI *EFI_INSTALL_PROTOCOL_INTERFACE) (
  IN OUT EFI_HANDLE    *Handle,
  IN EFI_GUID          *Protocol,
  IN EFI_INTERFACE_TYPE InterfaceType,
  IN VOID              *Interface
);
typedef EFI_STATUS (EFIAPI *EFI_UNINSTALL_PROTOCOL_INTERFACE) (
  IN EFI_HANDLE Handle,
  IN EFI_GUID  *Protocol,
  IN VOID      *Interface
);
typedef EFI_STATUS (EFIAPI *EFI_HANDLE_PROTOCOL) (
  IN EFI_HANDLE Handle,
  IN EFI_GUID  *Protocol,
  OUT VOID    **Interface
);
typedef EFI_STATUS (EFIAPI *EFI_SIGNAL_EVENT) (IN EFI_EVENT Event);
// MapKey comes from the latest GetMemoryMap call. If the map has changed since, the call fails and
// the caller must fetch the map again before retrying.
typedef EFI_STATUS (EFIAPI *EFI_EXIT_BOOT_SERVICES) (IN EFI_HANDLE ImageHandle, IN UINTN MapKey);
typedef EFI_STATUS (EFIAPI *EFI_STALL) (IN UINTN Microseconds);

// Slots are found by position: the offset is 24 for the header plus 8 for each earlier slot.
// CreateEvent has seven before it, so 24 + 56 = 80 = 0x50. Removing an unused member would make
// later calls reach the wrong service.
typedef struct {
  EFI_TABLE_HEADER                           Hdr;
  EFI_RAISE_TPL                              RaiseTPL;
  EFI_RESTORE_TPL                            RestoreTPL;
  EFI_UNUSED_SERVICE                         AllocatePages;
  EFI_UNUSED_SERVICE                         FreePages;
  EFI_UNUSED_SERVICE                         GetMemoryMap;
  EFI_UNUSED_SERVICE                         AllocatePool;
  EFI_UNUSED_SERVICE                         FreePool;
  EFI_CREATE_EVENT                           CreateEvent;
  EFI_UNUSED_SERVICE                         SetTimer;
  EFI_UNUSED_SERVICE                         WaitForEvent;
  EFI_SIGNAL_EVENT                           SignalEvent;
  EFI_CLOSE_EVENT                            CloseEvent;
  EFI_UNUSED_SERVICE                         CheckEvent;
  EFI_INSTALL_PROTOCOL_INTERFACE             InstallProtocolInterface;
  EFI_UNUSED_SERVICE                         ReinstallProtocolInterface;
  EFI_UNINSTALL_PROTOCOL_INTERFACE           UninstallProtocolInterface;
  EFI_HANDLE_PROTOCOL                        HandleProtocol;
  // A data pointer, not a service, but it still takes up its 8-byte slot.
  VOID                                      *Reserved;
  EFI_UNUSED_SERVICE                         RegisterProtocolNotify;
  EFI_UNUSED_SERVICE                         LocateHandle;
  EFI_UNUSED_SERVICE                         LocateDevicePath;
  EFI_UNUSED_SERVICE                         InstallConfigurationTable;
  EFI_UNUSED_SERVICE                         LoadImage;
  EFI_UNUSED_SERVICE                         StartImage;
  EFI_UNUSED_SERVICE                         Exit;
  EFI_UNUSED_SERVICE                         UnloadImage;
  EFI_EXIT_BOOT_SERVICES                     ExitBootServices;
  EFI_UNUSED_SERVICE                         GetNextMonotonicCount;
  EFI_STALL                                  Stall;
  EFI_UNUSED_SERVICE                         SetWatchdogTimer;
  EFI_UNUSED_SERVICE                         ConnectController;
  EFI_UNUSED_SERVICE                         DisconnectController;
  EFI_UNUSED_SERVICE                         OpenProtocol;
  EFI_UNUSED_SERVICE                         CloseProtocol;
  EFI_UNUSED_SERVICE                         OpenProtocolInformation;
  EFI_UNUSED_SERVICE                         ProtocolsPerHandle;
  EFI_UNUSED_SERVICE                         LocateHandleBuffer;
  EFI_LOCATE_PROTOCOL                        LocateProtocol;
  EFI_INSTALL_MULTIPLE_PROTOCOL_INTERFACES   InstallMultipleProtocolInterfaces;
  EFI_UNINSTALL_MULTIPLE_PROTOCOL_INTERFACES UninstallMultipleProtocolInterfaces;
  EFI_UNUSED_SERVICE                         CalculateCrc32;
  EFI_UNUSED_SERVICE                         CopyMem;
  EFI_UNUSED_SERVICE                         SetMem;
  EFI_UNUSED_SERVICE                         CreateEventEx;
} EFI_BOOT_SERVICES;

// A shifted member would still compile and then call a different service; these checks turn that
// into a build error.
static_assert (OFFSET_OF (EFI_BOOT_SERVICES, RaiseTPL) == 0x18, "RaiseTPL");
static_assert (OFFSET_OF (EFI_BOOT_SERVICES, RestoreTPL) == 0x20, "RestoreTPL");
static_assert (OFFSET_OF (EFI_BOOT_SERVICES, CreateEvent) == 0x50, "CreateEvent");
static_assert (OFFSET_OF (EFI_BOOT_SERVICES, CloseEvent) == 0x70, "CloseEvent");
static_assert (OFFSET_OF (EFI_BOOT_SERVICES, ExitBootServices) == 0xE8, "ExitBootServices");
static_assert (OFFSET_OF (EFI_BOOT_SERVICES, Stall) == 0xF8, "Stall");
static_assert (OFFSET_OF (EFI_BOOT_SERVICES, LocateProtocol) == 0x140, "LocateProtocol");
static_assert (OFFSET_OF (EFI_BOOT_SERVICES, InstallMultipleProtocolInterfaces) == 0x148, "InstallMultipleProtocolInterfaces");
static_assert (OFFSET_OF (EFI_BOOT_SERVICES, UninstallMultipleProtocolInterfaces) == 0x150, "UninstallMultipleProtocolInterfaces");
// 24 bytes of header and 44 slots of 8 bytes: 376 = 0x178.
static_assert (sizeof (EFI_BOOT_SERVICES) == 0x178, "EFI_BOOT_SERVICES size");

//
// Runtime services used by the driver.
//
#define EFI_OPTIONAL_PTR 0x00000001

// Address points to the pointer variable, which is rewritten in place. Usable only while the
// virtual address change is being signalled; a NULL pointer is an error unless DebugDisposition
// has EFI_OPTIONAL_PTR.
typedef EFI_STATUS (EFIAPI *EFI_CONVERT_POINTER) (IN UINTN DebugDisposition, IN OUT VOID **Address);
// Has no status to return, since a successful reset does not come back to the caller.
typedef VOID (EFIAPI *EFI_RESET_SYSTEM) (
  IN EFI_RESET_TYPE  ResetType,
  IN EFI_STATUS      ResetStatus,
  IN UINTN           DataSize,
  IN VOID *ResetData OPTIONAL
);

// Pad spells out the gap that aligns PhysicalStart to byte 8. Pages are 4 KiB, so 3 pages cover
// 0x3000 bytes. Step through a memory map by the DescriptorSize reported with it, not by sizeof,
// because firmware may use larger entries.
typedef struct {
  UINT32 Type;
  UINT32 Pad;
  UINT64 PhysicalStart;
  UINT64 VirtualStart;
  UINT64 NumberOfPages;
  UINT64 Attribute;
} EFI_MEMORY_DESCRIPTOR;

// Called once by the operating system after ExitBootServices; it signals the virtual address
// change events. MemoryMapSize is in bytes, not entries.
typedef EFI_STATUS (EFIAPI *EFI_SET_VIRTUAL_ADDRESS_MAP) (
  IN UINTN                  MemoryMapSize,
  IN UINTN                  DescriptorSize,
  IN UINT32                 DescriptorVersion,
  IN EFI_MEMORY_DESCRIPTOR *VirtualMap
);

typedef struct {
  EFI_TABLE_HEADER            Hdr;
  EFI_UNUSED_SERVICE          GetTime;
  EFI_UNUSED_SERVICE          SetTime;
  EFI_UNUSED_SERVICE          GetWakeupTime;
  EFI_UNUSED_SERVICE          SetWakeupTime;
  EFI_SET_VIRTUAL_ADDRESS_MAP SetVirtualAddressMap;
  EFI_CONVERT_POINTER         ConvertPointer;
  EFI_UNUSED_SERVICE          GetVariable;
  EFI_UNUSED_SERVICE          GetNextVariableName;
  EFI_UNUSED_SERVICE          SetVariable;
  EFI_UNUSED_SERVICE          GetNextHighMonotonicCount;
  // A driver fills this slot first and then installs the reset architectural protocol to announce
  // it.
  EFI_RESET_SYSTEM            ResetSystem;
  EFI_UNUSED_SERVICE          UpdateCapsule;
  EFI_UNUSED_SERVICE          QueryCapsuleCapabilities;
  EFI_UNUSED_SERVICE          QueryVariableInfo;
} EFI_RUNTIME_SERVICES;

static_assert (OFFSET_OF (EFI_RUNTIME_SERVICES, SetVirtualAddressMap) == 0x38, "SetVirtualAddressMap");
static_assert (OFFSET_OF (EFI_RUNTIME_SERVICES, ConvertPointer) == 0x40, "ConvertPointer");
static_assert (OFFSET_OF (EFI_RUNTIME_SERVICES, ResetSystem) == 0x68, "ResetSystem");
static_assert (sizeof (EFI_RUNTIME_SERVICES) == 0x88, "EFI_RUNTIME_SERVICES size");

//
// The configuration table: vendor GUID and table pointer pairs.
//
typedef struct {
  // Entries are looked up by comparing this GUID across NumberOfTableEntries entries; the order
  // carries no meaning.
  EFI_GUID VendorGuid;
  VOID    *VendorTable;
} EFI_CONFIGURATION_TABLE;

static_assert (sizeof (EFI_CONFIGURATION_TABLE) == 24, "configuration table entry is 24 bytes");
static_assert (OFFSET_OF (EFI_CONFIGURATION_TABLE, VendorTable) == 16, "table pointer follows the GUID");

// After ExitBootServices, BootServices and the console members must no longer be used;
// RuntimeServices stays valid.
typedef struct {
  EFI_TABLE_HEADER         Hdr;
  CHAR16                  *FirmwareVendor;
  UINT32                   FirmwareRevision;
  EFI_HANDLE               ConsoleInHandle;
  VOID                    *ConIn;
  EFI_HANDLE               ConsoleOutHandle;
  // Untyped here because the console protocol's header itself includes this one; callers convert
  // it to EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL.
  VOID                    *ConOut;
  EFI_HANDLE               StandardErrorHandle;
  VOID                    *StdErr;
  EFI_RUNTIME_SERVICES    *RuntimeServices;
  EFI_BOOT_SERVICES       *BootServices;
  UINTN                    NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE *ConfigurationTable;
} EFI_SYSTEM_TABLE;

// Depends on the 4 bytes of padding after FirmwareRevision: ConsoleInHandle starts at 40, and six
// 8-byte members later comes 88 = 0x58.
static_assert (OFFSET_OF (EFI_SYSTEM_TABLE, RuntimeServices) == 0x58, "RuntimeServices");
static_assert (OFFSET_OF (EFI_SYSTEM_TABLE, BootServices) == 0x60, "BootServices");
static_assert (OFFSET_OF (EFI_SYSTEM_TABLE, NumberOfTableEntries) == 0x68, "NumberOfTableEntries");
static_assert (OFFSET_OF (EFI_SYSTEM_TABLE, ConfigurationTable) == 0x70, "ConfigurationTable");
static_assert (sizeof (EFI_SYSTEM_TABLE) == 0x78, "EFI_SYSTEM_TABLE size");

//
// The image entry point every UEFI driver exports.
//
typedef EFI_STATUS (EFIAPI *EFI_IMAGE_ENTRY_POINT) (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);

#endif

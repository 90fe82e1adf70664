// The tables: the system table, the boot services, runtime services and DXE
// services tables and the protocol records, each slot filled here, either with the
// entry of a service the core implements or with an entry that faults
// naming the slot; their headers sealed with their CRC.
#include "Firmware/Core.h"
#include "Firmware/Text.h"

#include <Guid/DxeServices.h>
#include <Guid/HobList.h>
#include <Protocol/Reset.h>

namespace fwcore {

namespace {

constexpr EFI_GUID kHobListGuid = HOB_LIST_GUID;
constexpr EFI_GUID kDxeServicesTableGuid = DXE_SERVICES_TABLE_GUID;
constexpr EFI_GUID kPcdProtocolGuid = PCD_PROTOCOL_GUID;
constexpr EFI_GUID kVariableAccessGuid = VARIABLE_ACCESS_PROTOCOL_GUID;
constexpr EFI_GUID kResetArchProtocolGuid = EFI_RESET_ARCH_PROTOCOL_GUID;

// Lets Entry::Call choose at compile time between a service that returns a value and one that does
// not, as a void result cannot be held in a variable.
template <typename T>
struct IsVoid {
  static constexpr bool kValue = false;
};
template <>
struct IsVoid<void> {
  static constexpr bool kValue = true;
};

// The functions the tables hold. Each is the outermost firmware frame of a
// call from the driver: it enters the firmware, runs the service and hands
// back to the driver through the host, which may unwind out of the driver
// if the run ended inside the call.
template <auto Method>
struct Entry;

// The return and argument types are deduced from the member pointer, so each service gets a static
// function of its own with the matching EFIAPI signature. A table slot carries no object pointer,
// which is why the core comes from ActiveCore.
template <typename R, typename... A, R (Core::*Method)(A...)>
struct Entry<Method> {
  static R EFIAPI Call(A... Arguments) {
    Core& C = ActiveCore();
    // The value Enter returns has to go back to the matching Leave. Calls can nest, as when a
    // notification run by one service calls another, and each level hands back its own value.
    const int Previous = C.TheHost->Enter();
    if constexpr (IsVoid<R>::kValue) {
      (C.*Method)(Arguments...);
      C.TheHost->Leave(Previous);
    } else {
      // The result is taken before Leave, so the service has finished its work by the time the
      // host may unwind.
      const R Result = (C.*Method)(Arguments...);
      C.TheHost->Leave(Previous);
      return Result;
    }
  }
};

// The variadic services collect their (GUID, interface) pairs up to the
// NULL GUID into an array in their own frame: one more than the core takes,
// so that it can refuse a list that is too long.
UINTN CollectPairs(VA_LIST Arguments, Core::GuidInterfacePair* Pairs) {
  UINTN Count = 0;
  // The bound admits index kMaxPairs, the last element of the callers' arrays of kMaxPairs + 1. A
  // returned count of kMaxPairs + 1 therefore means the list was too long, and the rest of it is
  // left unread.
  while (Count <= kMaxPairs) {
    EFI_GUID* Guid = VA_ARG(Arguments, EFI_GUID*);
    // The interface is read only after a GUID that is not NULL: the terminator stands alone, with
    // no interface argument behind it.
    if (Guid == nullptr) {
      break;
    }
    Pairs[Count].Guid = Guid;
    Pairs[Count].Interface = VA_ARG(Arguments, VOID*);
    ++Count;
  }
  return Count;
}

// Entry cannot wrap a variadic function, so this one does the Enter and Leave itself and passes
// the core a plain array with its count. The array lives in this frame and is valid only until
// InstallMultiple returns.
EFI_STATUS EFIAPI InstallMultipleEntry(EFI_HANDLE* Handle, ...) {
  Core& C = ActiveCore();
  const int Previous = C.TheHost->Enter();
  Core::GuidInterfacePair Pairs[kMaxPairs + 1];
  VA_LIST Arguments;
  VA_START(Arguments, Handle);
  const UINTN Count = CollectPairs(Arguments, Pairs);
  VA_END(Arguments);
  const EFI_STATUS Status = C.InstallMultiple(Handle, Pairs, Count);
  C.TheHost->Leave(Previous);
  return Status;
}

// Works as InstallMultipleEntry does, except that the handle is passed by value, since
// uninstalling has no new handle to give back.
EFI_STATUS EFIAPI UninstallMultipleEntry(EFI_HANDLE Handle, ...) {
  Core& C = ActiveCore();
  const int Previous = C.TheHost->Enter();
  Core::GuidInterfacePair Pairs[kMaxPairs + 1];
  VA_LIST Arguments;
  VA_START(Arguments, Handle);
  const UINTN Count = CollectPairs(Arguments, Pairs);
  VA_END(Arguments);
  const EFI_STATUS Status = C.UninstallMultiple(Handle, Pairs, Count);
  C.TheHost->Leave(Previous);
  return Status;
}

// Member names of the tables, slot by slot (after the header), for the
// entries that fault.
const char* const kBootServiceNames[] = {"RaiseTPL",
                                         "RestoreTPL",
                                         "AllocatePages",
                                         "FreePages",
                                         "GetMemoryMap",
                                         "AllocatePool",
                                         "FreePool",
                                         "CreateEvent",
                                         "SetTimer",
                                         "WaitForEvent",
                                         "SignalEvent",
                                         "CloseEvent",
                                         "CheckEvent",
                                         "InstallProtocolInterface",
                                         "ReinstallProtocolInterface",
                                         "UninstallProtocolInterface",
                                         "HandleProtocol",
                                         "Reserved",
                                         "RegisterProtocolNotify",
                                         "LocateHandle",
                                         "LocateDevicePath",
                                         "InstallConfigurationTable",
                                         "LoadImage",
                                         "StartImage",
                                         "Exit",
                                         "UnloadImage",
                                         "ExitBootServices",
                                         "GetNextMonotonicCount",
                                         "Stall",
                                         "SetWatchdogTimer",
                                         "ConnectController",
                                         "DisconnectController",
                                         "OpenProtocol",
                                         "CloseProtocol",
                                         "OpenProtocolInformation",
                                         "ProtocolsPerHandle",
                                         "LocateHandleBuffer",
                                         "LocateProtocol",
                                         "InstallMultipleProtocolInterfaces",
                                         "UninstallMultipleProtocolInterfaces",
                                         "CalculateCrc32",
                                         "CopyMem",
                                         "SetMem",
                                         "CreateEventEx"};
// With 8-byte pointers the 24-byte header is followed by 44 slots. The assertion ties the name
// list to the structure, so that a slot number picks the right name only as long as the names keep
// the order of the members.
constexpr UINTN kBootSlots = (sizeof(EFI_BOOT_SERVICES) - sizeof(EFI_TABLE_HEADER)) / sizeof(void*);
static_assert(ARRAY_SIZE(kBootServiceNames) == kBootSlots, "a name for every boot service slot");
// Counted from 0 after the header: 24 + 17 * 8 puts the reserved member at byte 160. FillTables
// sets this slot to NULL after the stubs are in.
constexpr UINTN kReservedBootSlot = 17;
static_assert(sizeof(EFI_TABLE_HEADER) + kReservedBootSlot * sizeof(void*) == OFFSET_OF(EFI_BOOT_SERVICES, Reserved),
              "the reserved slot");

const char* const kRuntimeServiceNames[] = {"GetTime",
                                            "SetTime",
                                            "GetWakeupTime",
                                            "SetWakeupTime",
                                            "SetVirtualAddressMap",
                                            "ConvertPointer",
                                            "GetVariable",
                                            "GetNextVariableName",
                                            "SetVariable",
                                            "GetNextHighMonotonicCount",
                                            "ResetSystem",
                                            "UpdateCapsule",
                                            "QueryCapsuleCapabilities",
                                            "QueryVariableInfo"};
constexpr UINTN kRuntimeSlots = (sizeof(EFI_RUNTIME_SERVICES) - sizeof(EFI_TABLE_HEADER)) / sizeof(void*);
static_assert(ARRAY_SIZE(kRuntimeServiceNames) == kRuntimeSlots, "a name for every runtime service slot");

const char* const kDxeServiceNames[] = {"AddMemorySpace",
                                        "AllocateMemorySpace",
                                        "FreeMemorySpace",
                                        "RemoveMemorySpace",
                                        "GetMemorySpaceDescriptor",
                                        "SetMemorySpaceAttributes",
                                        "GetMemorySpaceMap",
                                        "AddIoSpace",
                                        "AllocateIoSpace",
                                        "FreeIoSpace",
                                        "RemoveIoSpace",
                                        "GetIoSpaceDescriptor",
                                        "GetIoSpaceMap",
                                        "Dispatch",
                                        "Schedule",
                                        "Trust",
                                        "ProcessFirmwareVolume",
                                        "SetMemorySpaceCapabilities"};
constexpr UINTN kDxeSlots = (sizeof(EFI_DXE_SERVICES) - sizeof(EFI_TABLE_HEADER)) / sizeof(void*);
static_assert(ARRAY_SIZE(kDxeServiceNames) == kDxeSlots, "a name for every DXE service slot");

const char* const kPcdMemberNames[] = {"SetSku", "Get8", "Get16", "Get32", "Get64", "GetPtr", "GetBool", "GetSize"};
// These two records are measured in pointers from byte 0, as they have no table header. A record
// may have more slots than there are member names, so UnsupportedEntry checks the index before it
// uses a name.
constexpr UINTN kPcdSlots = sizeof(PcdRecord) / sizeof(void*);
constexpr UINTN kVariableSlots = sizeof(VariableAccessRecord) / sizeof(void*);

enum TableKind : int { kBootTable, kRuntimeTable, kDxeTable, kPcdTable, kVariableTable };

// Each pair of table and slot is a separate function, so the address stored in a slot is enough to
// tell which member was called. It takes no parameters because it stands in for members of many
// signatures and reads none of their arguments.
template <int Table, UINTN Slot>
VOID EFIAPI UnsupportedEntry() {
  Core& C = ActiveCore();
  const int Previous = C.TheHost->Enter();
  switch (Table) {
    case kBootTable: C.Unsupported("boot service", kBootServiceNames[Slot], 0); break;
    case kRuntimeTable: C.Unsupported("runtime service", kRuntimeServiceNames[Slot], 0); break;
    case kDxeTable: C.Unsupported("DXE service", kDxeServiceNames[Slot], 0); break;
    case kPcdTable:
      C.Unsupported("PCD protocol", Slot < ARRAY_SIZE(kPcdMemberNames) ? kPcdMemberNames[Slot] : nullptr,
                    Slot * sizeof(void*));
      break;
    default: C.Unsupported("variable access protocol", nullptr, Slot * sizeof(void*)); break;
  }
  C.TheHost->Leave(Previous);
}

template <UINTN... I>
struct Indices {};
// Counts down while putting each number in front of the pack: MakeIndices<3> derives from <2, 2>,
// then <1, 1, 2>, then <0, 0, 1, 2>, whose Type is Indices<0, 1, 2>.
template <UINTN N, UINTN... I>
struct MakeIndices : MakeIndices<N - 1, N - 1, I...> {};
template <UINTN... I>
struct MakeIndices<0, I...> {
  using Type = Indices<I...>;
};

// Fills the pointer slots of a table, starting at byte First, with the
// table's faulting entries.
template <int Table, UINTN... I>
void FillWithStubs(void* Record, UINTN First, Indices<I...>) {
  // The pack expands to one entry per index, in slot order. The copy overwrites every slot in its
  // range, so implemented services have to be stored after it.
  const EFI_UNUSED_SERVICE Stubs[] = {&UnsupportedEntry<Table, I>...};
  CopyBytes(static_cast<UINT8*>(Record) + First, Stubs, sizeof(Stubs));
}

template <int Table, UINTN Count>
void FillWithStubs(void* Record, UINTN First) {
  // Turns the slot count into the index pack that the overload above expands. First is the header
  // size for the service tables and 0 for the protocol records.
  FillWithStubs<Table>(Record, First, typename MakeIndices<Count>::Type{});
}

}  // namespace

// ---------------------------------------------------------------------------

UINT32 Crc32(const void* Data, UINTN Size) {
  // The CRC-32 that UEFI prescribes for table headers, computed bit by bit in the reflected form:
  // start from all ones, shift right, invert at the end. The nine bytes "123456789" give
  // 0xCBF43926, and a Size of 0 gives 0.
  const auto* P = static_cast<const UINT8*>(Data);
  UINT32 Crc = 0xFFFFFFFFu;
  for (UINTN I = 0; I < Size; ++I) {
    Crc ^= P[I];
    for (unsigned B = 0; B < 8; ++B) {
      // 0 - (Crc & 1) is a mask of all ones when the low bit is set and 0 otherwise, so the
      // polynomial is applied without a branch. A Crc of 1 becomes 0xEDB88320; a Crc of 2 becomes
      // 1.
      Crc = (Crc >> 1) ^ (0xEDB88320u & (0u - (Crc & 1u)));
    }
  }
  return ~Crc;
}

// Header has to lie inside Table. The CRC is computed over the whole table with its own field at
// 0, and HeaderSize is set first because the CRC covers it. Any later change to a sealed table
// needs another call.
void Seal(EFI_TABLE_HEADER& Header, const void* Table, UINTN Size) {
  Header.HeaderSize = static_cast<UINT32>(Size);
  Header.CRC32 = 0;
  Header.CRC32 = Crc32(Table, Size);
}

// ---------------------------------------------------------------------------

void Core::Build(Host& H, const Settings& S) {
  // Clears every store of the core, the variables, HOBs and memory spaces included, so these can
  // be filled only after Build. Config must be set before FillTables and BuildDatabase, which both
  // choose by it.
  ZeroBytes(this, sizeof(*this));
  TheHost = &H;
  Config = S;
  NextHandleId = 1;
  NextEventId = 1;
  NextSequence = 1;
  Tpl = TPL_APPLICATION;
  TplFloor = TPL_APPLICATION;
  TheHost->Interrupts(TRUE);
  FillTables();
  BuildDatabase();
}

// Each table is built in the same order: faulting entries in all slots, then the implemented
// services over them, then the seal for tables with a header. Filling later would wipe out the
// real entries, and sealing earlier would leave the CRC stale.
void Core::FillTables() {
  FillWithStubs<kPcdTable, kPcdSlots>(&Pcd, 0);
  Pcd.Head.GetBool = &Entry<&Core::PcdGetBool>::Call;
  FillWithStubs<kVariableTable, kVariableSlots>(&VariableAccess, 0);
  VariableAccess.Head.VariableRead = &Entry<&Core::VariableRead>::Call;
  VariableAccess.Head.VariableWrite = &Entry<&Core::VariableWrite>::Call;

  FillWithStubs<kBootTable, kBootSlots>(&BootServices, sizeof(EFI_TABLE_HEADER));
  BootServices.Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
  BootServices.Hdr.Revision = kUefiRevision;
  // The stub fill covered this slot as well; it holds no service, so it goes back to NULL before
  // the table is sealed.
  BootServices.Reserved = nullptr;
  BootServices.RaiseTPL = &Entry<&Core::RaiseTpl>::Call;
  BootServices.RestoreTPL = &Entry<&Core::RestoreTpl>::Call;
  BootServices.CreateEvent = &Entry<&Core::CreateEvent>::Call;
  BootServices.CloseEvent = &Entry<&Core::CloseEvent>::Call;
  BootServices.Stall = &Entry<&Core::Stall>::Call;
  BootServices.LocateProtocol = &Entry<&Core::LocateProtocol>::Call;
  BootServices.InstallMultipleProtocolInterfaces = &InstallMultipleEntry;
  BootServices.UninstallMultipleProtocolInterfaces = &UninstallMultipleEntry;
  Seal(BootServices.Hdr, &BootServices, sizeof(BootServices));

  FillWithStubs<kRuntimeTable, kRuntimeSlots>(&RuntimeServices, sizeof(EFI_TABLE_HEADER));
  RuntimeServices.Hdr.Signature = EFI_RUNTIME_SERVICES_SIGNATURE;
  RuntimeServices.Hdr.Revision = kUefiRevision;
  RuntimeServices.SetVirtualAddressMap = &Entry<&Core::SetVirtualAddressMapService>::Call;
  RuntimeServices.ConvertPointer = &Entry<&Core::ConvertPointer>::Call;
  // Another reset provider fills the entry before it announces itself with
  // the reset architectural protocol.
  RuntimeServices.ResetSystem = Config.ResetProtocolPresent ? ProviderResetSystem() : FirmwareResetSystem();
  Seal(RuntimeServices.Hdr, &RuntimeServices, sizeof(RuntimeServices));

  FillWithStubs<kDxeTable, kDxeSlots>(&DxeServices, sizeof(EFI_TABLE_HEADER));
  DxeServices.Hdr.Signature = DXE_SERVICES_SIGNATURE;
  DxeServices.Hdr.Revision = kDxeServicesRevision;
  DxeServices.AddMemorySpace = &Entry<&Core::AddMemorySpace>::Call;
  DxeServices.GetMemorySpaceDescriptor = &Entry<&Core::GetMemorySpaceDescriptor>::Call;
  DxeServices.SetMemorySpaceAttributes = &Entry<&Core::SetMemorySpaceAttributes>::Call;
  DxeServices.SetMemorySpaceCapabilities = &Entry<&Core::SetMemorySpaceCapabilities>::Call;
  Seal(DxeServices.Hdr, &DxeServices, sizeof(DxeServices));

  // The entry points at the core's own HobList array, so HOBs appended after this are found
  // without touching the table or its CRC.
  ConfigurationTable[0] = {kHobListGuid, HobList};
  ConfigurationTable[1] = {kDxeServicesTableGuid, &DxeServices};

  SystemTable.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  SystemTable.Hdr.Revision = kUefiRevision;
  SystemTable.FirmwareVendor = const_cast<CHAR16*>(Config.FirmwareVendor);
  SystemTable.FirmwareRevision = kFirmwareRevision;
  SystemTable.RuntimeServices = &RuntimeServices;
  SystemTable.BootServices = &BootServices;
  // The count and the pointer change together: with the setting off, a driver sees 0 entries and
  // NULL, although the array itself is filled.
  SystemTable.NumberOfTableEntries = Config.ConfigurationTable ? ARRAY_SIZE(ConfigurationTable) : 0;
  SystemTable.ConfigurationTable = Config.ConfigurationTable ? ConfigurationTable : nullptr;
  // The CRC covers the pointers to the other tables and not their contents, so resealing the
  // runtime services table later leaves this one valid.
  Seal(SystemTable.Hdr, &SystemTable, sizeof(SystemTable));
}

// The image gets the first handle, and each configured protocol gets one of its own. A service
// switched off in Config is missing only here; FillTables has filled its record all the same.
void Core::BuildDatabase() {
  HandleRecord* Image = NewHandle();
  Image->Image = TRUE;
  if (Config.PcdService) {
    AddProtocol(NewHandle(), kPcdProtocolGuid, &Pcd.Head);
  }
  if (Config.VariableService) {
    AddProtocol(NewHandle(), kVariableAccessGuid, &VariableAccess.Head);
  }
  if (Config.ResetProtocolPresent) {
    // The reset architectural protocol has no interface structure: its presence alone says that
    // ResetSystem is in place, hence the NULL.
    AddProtocol(NewHandle(), kResetArchProtocolGuid, nullptr);
  }
  // Read last, so that it marks the point in the sequence where the initial database is complete.
  BuildSequence = NextSequence;
}

// Gives the same address on every call, the one FillTables stores when no other provider is
// configured, so it can be compared with the table's entry.
EFI_RESET_SYSTEM Core::FirmwareResetSystem() const { return &Entry<&Core::ResetSystemStub>::Call; }

EFI_RESET_SYSTEM Core::ProviderResetSystem() const { return &Entry<&Core::ProviderReset>::Call; }

// Only the reset type reaches the host; the status, size and data are dropped.
VOID Core::ProviderReset(EFI_RESET_TYPE Type, EFI_STATUS, UINTN, VOID*) { TheHost->ProviderReset(Type); }

// Entry needs its method at compile time, so the run-time index is mapped to one of three
// instances here. An index of 2 or more gets the last one; the assertion stops the build if the
// number of notifications changes without this switch.
EFI_RESET_SYSTEM Core::PeerResetNotify(UINTN Which) const {
  static_assert(kPeerResetNotifications == 3, "one entry each");
  switch (Which) {
    case 0: return &Entry<&Core::PeerNotified<0>>::Call;
    case 1: return &Entry<&Core::PeerNotified<1>>::Call;
    default: return &Entry<&Core::PeerNotified<2>>::Call;
  }
}

EFI_RESET_SYSTEM Core::PeerResetNotifyReentering() const { return &Entry<&Core::PeerNotifiedReentering>::Call; }

namespace {

// Makes a ServiceCall of the notification and passes it to the host directly, without the Allowed
// and Injected steps of the services. It records the size of the reset data and does not read the
// data.
void RecordPeerNotification(Core& C, UINTN Which, EFI_RESET_TYPE Type, EFI_STATUS Status, UINTN DataSize) {
  ServiceCall Call{};
  Call.Name = "ResetNotify";
  Call.AddDetail("function", Which);
  Call.AddDetail("type", static_cast<UINT32>(Type));
  Call.AddDetail("status", Status);
  Call.AddDetail("size", DataSize);
  const UINTN Token = C.TheHost->Begin(Call);
  C.TheHost->End(Token, Call);
}

}  // namespace

// Which is part of the type, so the recorded "function" detail tells the otherwise equal functions
// apart.
template <UINTN Which>
VOID Core::PeerNotified(EFI_RESET_TYPE Type, EFI_STATUS Status, UINTN DataSize, VOID*) {
  RecordPeerNotification(*this, Which, Type, Status, DataSize);
}

// Recorded under index 3, one past the plain notifications 0 to 2. The record is complete before
// the nested reset starts, and the entry is read from the table at that moment, so a driver's
// replacement is the one called.
VOID Core::PeerNotifiedReentering(EFI_RESET_TYPE Type, EFI_STATUS Status, UINTN DataSize, VOID* Data) {
  RecordPeerNotification(*this, kPeerResetNotifications, Type, Status, DataSize);
  TheHost->CallReset(RuntimeServices.ResetSystem, Type, Status, DataSize, Data);
}

// Reaching this ends in the host's Fail, since the slot still holds the firmware's own entry. The
// message gives the reset type as a number.
VOID Core::ResetSystemStub(EFI_RESET_TYPE Type, EFI_STATUS, UINTN, VOID*) {
  Text Reason;
  Reason.Add("ResetSystem (type ")
      .Dec(static_cast<UINT32>(Type))
      .Add(") reached the firmware's stub: no driver replaced it");
  TheHost->Fail(Reason.Get());
}

// Member is NULL for slots without a known name, which are then given by their byte offset in the
// record: index 9 would be past the eight PCD names and read as byte 72.
VOID Core::Unsupported(const char* Table, const char* Member, UINTN Offset) {
  Text Reason;
  Reason.Add("unsupported ").Add(Table).Char(' ');
  if (Member != nullptr) {
    Reason.Add(Member);
  } else {
    Reason.Add("member at byte ").Hex(Offset);
  }
  TheHost->Fail(Reason.Get());
}

// The notifications run while Exited is still FALSE and the system table still offers boot
// services. If the run ended in one of them, the state stays as it was and only the count is
// returned.
UINTN Core::SignalExitBootServices() {
  const UINTN Count = RunNotifications(EVT_SIGNAL_EXIT_BOOT_SERVICES);
  if (TheHost->Ended()) {
    return Count;
  }
  // SetVirtualAddressMap refuses to work until this is set.
  Exited = TRUE;
  // The system table no longer offers boot services or consoles.
  SystemTable.BootServices = nullptr;
  SystemTable.ConsoleInHandle = nullptr;
  SystemTable.ConIn = nullptr;
  SystemTable.ConsoleOutHandle = nullptr;
  SystemTable.ConOut = nullptr;
  SystemTable.StandardErrorHandle = nullptr;
  SystemTable.StdErr = nullptr;
  // The cleared pointers are covered by the CRC, so the table has to be sealed again.
  Seal(SystemTable.Hdr, &SystemTable, sizeof(SystemTable));
  return Count;
}

EFI_STATUS Core::SetVirtualAddressMap(UINTN* Notifications) {
  // The map can be set once, and only after boot services have ended. InVirtualAddressChange also
  // refuses a call made from inside one of the notifications, while VirtualMode is still FALSE.
  if (!Exited || VirtualMode || InVirtualAddressChange) {
    return EFI_UNSUPPORTED;
  }
  // The driver image learns where it will live, so that ConvertPointer can
  // give its addresses there while the notifications run; it moves after
  // them. The core's own tables and stores stay where they are (their
  // virtual addresses are their physical ones).
  TheHost->PrepareMove();
  InVirtualAddressChange = TRUE;
  const UINTN Count = RunNotifications(EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE);
  InVirtualAddressChange = FALSE;
  // The count is handed out before the check for an ended run, so the caller gets it with
  // EFI_ABORTED as well. Notifications may be NULL.
  if (Notifications != nullptr) {
    *Notifications = Count;
  }
  // Leaving here keeps the runtime table unconverted, the image where it was and VirtualMode
  // FALSE.
  if (TheHost->Ended()) {
    return EFI_ABORTED;
  }
  // The runtime services table is the firmware's: it converts the entries
  // that point into the image (the driver's ResetSystem) itself.
  auto* Table = reinterpret_cast<UINT8*>(&RuntimeServices);
  // Walks the table as bytes, one pointer at a time, so it needs no member names: with 8-byte
  // pointers the 14 slots lie at offsets 24 to 128. Every slot goes through Translate, faulting
  // entries included.
  for (UINTN At = sizeof(EFI_TABLE_HEADER); At + sizeof(void*) <= sizeof(RuntimeServices); At += sizeof(void*)) {
    void* Pointer = nullptr;
    CopyBytes(&Pointer, Table + At, sizeof(Pointer));
    Pointer = TheHost->Translate(Pointer);
    CopyBytes(Table + At, &Pointer, sizeof(Pointer));
  }
  // The entries may have changed, so the CRC is renewed before the image moves and the driver can
  // look at the table from its new address.
  Seal(RuntimeServices.Hdr, &RuntimeServices, sizeof(RuntimeServices));
  TheHost->Move();
  VirtualMode = TRUE;
  return EFI_SUCCESS;
}

}  // namespace fwcore

#include "Qemu/Services.h"

#include <Guid/ColdResetNeeded.h>
#include <Guid/GenericVariable.h>
#include <Guid/HobList.h>
#include <Pi/PiHob.h>
#include <Protocol/Pcd.h>
#include <Protocol/Reset.h>
#include <Protocol/VariableAccess.h>

#include "Qemu/Console.h"
#include "Qemu/Memory.h"

namespace fw {

namespace {

constexpr EFI_GUID  kPcdProtocolGuid       = PCD_PROTOCOL_GUID;
constexpr EFI_GUID  kVariableAccessGuid    = VARIABLE_ACCESS_PROTOCOL_GUID;
constexpr EFI_GUID  kColdResetNeededGuid   = COLD_RESET_NEEDED_GUID;
constexpr EFI_GUID  kLevelHobGuid          = EFI_GENERIC_VARIABLE_GUID;
constexpr EFI_GUID  kHobListGuid           = HOB_LIST_GUID;
constexpr EFI_GUID  kResetArchProtocolGuid = EFI_RESET_ARCH_PROTOCOL_GUID;

constexpr CHAR16  kColdResetNeededName[] = u"ColdResetNeeded";
constexpr UINTN   kColdResetFullResetToken = 313;

constexpr UINT32  kUefiRevision = (2u << 16) | 100u;   // 2.10

BOOLEAN SameGuid (const EFI_GUID &A, const EFI_GUID &B) { return SameBytes (&A, &B, sizeof (EFI_GUID)); }

// ---------------------------------------------------------------------------
// Tables.

EFI_SYSTEM_TABLE         mSystemTable;
EFI_BOOT_SERVICES        mBootServices;
EFI_RUNTIME_SERVICES     mRuntimeServices;
EFI_CONFIGURATION_TABLE  mConfigurationTable[1];
constexpr CHAR16         kFirmwareVendor[] = u"Brisel QEMU firmware";

// The HOB list: a hand-off information table HOB first, as the earlier
// boot phases leave it, then the optional level hand-off block, then the
// end HOB. 8-byte aligned.
UINT64  mHobList[32];

struct PcdRecord {
  PCD_PROTOCOL          Head;
  EFI_UNUSED_SERVICE    More[40];
} mPcd;

struct VariableRecord {
  VARIABLE_ACCESS_PROTOCOL  Head;
  EFI_UNUSED_SERVICE        More[11];
} mVariableAccess;

// ---------------------------------------------------------------------------
// Protocol database.

struct ProtocolRecord {
  EFI_GUID  Guid;
  void      *Interface;
  UINT64    Sequence;   // install order across the database
};

struct HandleRecord {
  BOOLEAN         InUse;
  BOOLEAN         Image;   // the image handle stays with no protocol on it
  unsigned        Id;
  UINTN           Count;
  ProtocolRecord  Protocols[8];
};

struct EventRecord {
  BOOLEAN           InUse;
  unsigned          Id;
  UINT32            Type;
  EFI_TPL           NotifyTpl;
  EFI_EVENT_NOTIFY  Notify;
  void              *Context;
  UINT64            Sequence;
};

HandleRecord  mHandles[16];
EventRecord   mEvents[16];
unsigned      mNextHandleId;
unsigned      mNextEventId;
UINT64        mNextSequence;
UINT64        mFirstDriverSequence;
EFI_HANDLE    mImageHandle;
EFI_TPL       mTpl;
BOOLEAN       mBootServicesGone;
BOOLEAN       mInVirtualAddressChange;
Settings      mSettings;

// The variable store.
struct StoredVariable {
  BOOLEAN   InUse;
  EFI_GUID  Vendor;
  CHAR16    Name[32];
  UINT8     Data[16];
  UINT16    Size;
};
StoredVariable  mStore[4];

HandleRecord *LookupHandle (EFI_HANDLE Handle) {
  for (HandleRecord &H : mHandles) {
    if (&H == Handle && H.InUse) {
      return &H;
    }
  }
  return nullptr;
}

HandleRecord *NewHandle () {
  for (HandleRecord &H : mHandles) {
    if (!H.InUse) {
      H = HandleRecord {};
      H.InUse = TRUE;
      H.Id    = ++mNextHandleId;
      return &H;
    }
  }
  return nullptr;
}

ProtocolRecord *FindOnHandle (HandleRecord &H, const EFI_GUID &Guid) {
  for (UINTN I = 0; I < H.Count; ++I) {
    if (SameGuid (H.Protocols[I].Guid, Guid)) {
      return &H.Protocols[I];
    }
  }
  return nullptr;
}

BOOLEAN AddToHandle (HandleRecord &H, const EFI_GUID &Guid, void *Interface) {
  if (H.Count == ARRAY_SIZE (H.Protocols)) {
    return FALSE;
  }
  H.Protocols[H.Count++] = { Guid, Interface, ++mNextSequence };
  return TRUE;
}

void RemoveFromHandle (HandleRecord &H, const EFI_GUID &Guid) {
  for (UINTN I = 0; I < H.Count; ++I) {
    if (SameGuid (H.Protocols[I].Guid, Guid)) {
      for (UINTN J = I + 1; J < H.Count; ++J) {
        H.Protocols[J - 1] = H.Protocols[J];
      }
      --H.Count;
      return;
    }
  }
}

// The first instance of Guid in install order, at or after Sequence.
ProtocolRecord *FindInstance (const EFI_GUID &Guid, UINT64 Sequence, HandleRecord **Owner) {
  ProtocolRecord  *Best = nullptr;
  for (HandleRecord &H : mHandles) {
    if (!H.InUse) {
      continue;
    }
    for (UINTN I = 0; I < H.Count; ++I) {
      ProtocolRecord  &P = H.Protocols[I];
      if (SameGuid (P.Guid, Guid) && P.Sequence >= Sequence && (Best == nullptr || P.Sequence < Best->Sequence)) {
        Best = &P;
        if (Owner != nullptr) {
          *Owner = &H;
        }
      }
    }
  }
  return Best;
}

unsigned HandleIdOf (EFI_HANDLE Handle) {
  HandleRecord  *H = LookupHandle (Handle);
  return H == nullptr ? 0 : H->Id;
}

EventRecord *LookupEvent (EFI_EVENT Event) {
  for (EventRecord &E : mEvents) {
    if (&E == Event && E.InUse) {
      return &E;
    }
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Service call log and the rules every boot service follows.

void LogStatus (Line &L, EFI_STATUS Status) {
  L.Text (" -> ").Hex (Status).Log ();
}

void RequireBootServices (const char *Kind, const char *Name) {
  if (mBootServicesGone) {
    Line  L;
    L.Text (Kind).Text (" ").Text (Name).Text (" called after ExitBootServices");
    Fault (L);
  }
}

// CRC-32 (IEEE 802.3, reflected), as the table headers use it.
UINT32 Crc32 (const void *Data, UINTN Size) {
  const auto  *P   = static_cast<const UINT8 *> (Data);
  UINT32      Crc  = 0xFFFFFFFFu;
  for (UINTN I = 0; I < Size; ++I) {
    Crc ^= P[I];
    for (unsigned B = 0; B < 8; ++B) {
      Crc = (Crc >> 1) ^ (0xEDB88320u & (0u - (Crc & 1u)));
    }
  }
  return ~Crc;
}

void Seal (EFI_TABLE_HEADER &Header, const void *Table, UINTN Size) {
  Header.HeaderSize = static_cast<UINT32> (Size);
  Header.CRC32      = 0;
  Header.CRC32      = Crc32 (Table, Size);
}

// ---------------------------------------------------------------------------
// Boot services.

EFI_TPL EFIAPI RaiseTplService (EFI_TPL NewTpl) {
  RequireBootServices ("boot service", "RaiseTPL");
  const EFI_TPL  Old = mTpl;
  Line           L;
  L.Text ("svc RaiseTPL tpl=").Dec (NewTpl).Text (" -> ").Dec (Old).Log ();
  if (NewTpl < mTpl || NewTpl > TPL_HIGH_LEVEL) {
    L.Text ("RaiseTPL to ").Dec (NewTpl).Text (" from ").Dec (mTpl);
    Fault (L);
  }
  mTpl = NewTpl;
  return Old;
}

VOID EFIAPI RestoreTplService (EFI_TPL OldTpl) {
  RequireBootServices ("boot service", "RestoreTPL");
  Line  L;
  L.Text ("svc RestoreTPL tpl=").Dec (OldTpl).Log ();
  if (OldTpl > mTpl) {
    L.Text ("RestoreTPL to ").Dec (OldTpl).Text (", above the current TPL ").Dec (mTpl);
    Fault (L);
  }
  mTpl = OldTpl;
}

EFI_STATUS EFIAPI CreateEventService (UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY Notify, VOID *Context,
                                      EFI_EVENT *Event) {
  RequireBootServices ("boot service", "CreateEvent");
  Line  L;
  L.Text ("svc CreateEvent type=").Hex (Type).Text (" tpl=").Dec (NotifyTpl);
  constexpr UINT32  kPlainBits = EVT_TIMER | EVT_RUNTIME | EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL;
  const BOOLEAN     Group      = Type == EVT_SIGNAL_EXIT_BOOT_SERVICES || Type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE;
  const BOOLEAN     Notifies   = (Type & (EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL)) != 0;
  EFI_STATUS        Status     = EFI_SUCCESS;
  if (Event == nullptr) {
    Status = EFI_INVALID_PARAMETER;
  } else if (!Group && ((Type & ~kPlainBits) != 0 ||
                        (Type & (EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL)) == (EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL))) {
    Status = EFI_INVALID_PARAMETER;
  } else if (Notifies && (Notify == nullptr || NotifyTpl <= TPL_APPLICATION || NotifyTpl > TPL_HIGH_LEVEL)) {
    Status = EFI_INVALID_PARAMETER;
  } else {
    Status = EFI_OUT_OF_RESOURCES;
    for (EventRecord &E : mEvents) {
      if (!E.InUse) {
        E = { TRUE, ++mNextEventId, Type, NotifyTpl, Notify, Context, ++mNextSequence };
        *Event = &E;
        L.Text (" event=").Dec (E.Id);
        Status = EFI_SUCCESS;
        break;
      }
    }
  }
  LogStatus (L, Status);
  return Status;
}

EFI_STATUS EFIAPI CloseEventService (EFI_EVENT Event) {
  RequireBootServices ("boot service", "CloseEvent");
  Line         L;
  EventRecord  *E = LookupEvent (Event);
  L.Text ("svc CloseEvent event=").Dec (E == nullptr ? 0 : E->Id);
  EFI_STATUS  Status = EFI_INVALID_PARAMETER;
  if (E != nullptr) {
    E->InUse = FALSE;
    Status   = EFI_SUCCESS;
  }
  LogStatus (L, Status);
  return Status;
}

EFI_STATUS EFIAPI LocateProtocolService (EFI_GUID *Protocol, VOID *Registration, VOID **Interface) {
  RequireBootServices ("boot service", "LocateProtocol");
  Line  L;
  L.Text ("svc LocateProtocol ");
  if (Protocol != nullptr) {
    L.Guid (*Protocol);
  }
  EFI_STATUS  Status;
  if (Protocol == nullptr || Interface == nullptr) {
    Status = EFI_INVALID_PARAMETER;
  } else if (Registration != nullptr) {
    // Only RegisterProtocolNotify hands out registrations, and this
    // firmware has none.
    L.Text (" with a registration key");
    Fault (L);
  } else if (ProtocolRecord *P = FindInstance (*Protocol, 0, nullptr)) {
    *Interface = P->Interface;
    Status     = EFI_SUCCESS;
  } else {
    *Interface = nullptr;
    Status     = EFI_NOT_FOUND;
  }
  LogStatus (L, Status);
  return Status;
}

struct GuidInterfacePair {
  EFI_GUID  *Guid;
  void      *Interface;
};
constexpr UINTN  kMaxPairs = 8;

// The (GUID, interface) pairs of a variable argument list, up to the NULL
// GUID that ends it.
UINTN CollectPairs (const char *Service, VA_LIST Args, GuidInterfacePair *Pairs) {
  UINTN  Count = 0;
  for (;;) {
    EFI_GUID  *Guid = VA_ARG (Args, EFI_GUID *);
    if (Guid == nullptr) {
      return Count;
    }
    void  *Interface = VA_ARG (Args, void *);
    if (Count == kMaxPairs) {
      Line  L;
      L.Text (Service).Text (" with more than 8 pairs");
      Fault (L);
    }
    Pairs[Count++] = { Guid, Interface };
  }
}

EFI_STATUS EFIAPI InstallMultipleService (EFI_HANDLE *Handle, ...) {
  RequireBootServices ("boot service", "InstallMultipleProtocolInterfaces");
  GuidInterfacePair  Pairs[kMaxPairs];
  VA_LIST            Args;
  VA_START (Args, Handle);
  const UINTN  Count = CollectPairs ("InstallMultipleProtocolInterfaces", Args, Pairs);
  VA_END (Args);

  Line  L;
  L.Text ("svc InstallMultipleProtocolInterfaces");
  for (UINTN I = 0; I < Count; ++I) {
    L.Char (' ').Guid (*Pairs[I].Guid).Char ('=').Hex (reinterpret_cast<UINTN> (Pairs[I].Interface));
  }
  if (Handle != nullptr) {
    L.Text (" handle_in=").Dec (HandleIdOf (*Handle));
  }

  EFI_STATUS  Status = EFI_SUCCESS;
  if (Handle == nullptr || Count == 0 || (*Handle != nullptr && LookupHandle (*Handle) == nullptr)) {
    Status = EFI_INVALID_PARAMETER;
  } else if (mSettings.FailInstall && SameGuid (*Pairs[0].Guid, kResetArchProtocolGuid)) {
    L.Text (" (made to fail)");
    Status = EFI_OUT_OF_RESOURCES;
  } else {
    const BOOLEAN  Created = *Handle == nullptr;
    HandleRecord   *H      = Created ? NewHandle () : LookupHandle (*Handle);
    UINTN          Done    = 0;
    Status = H == nullptr ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
    for (; H != nullptr && Done < Count; ++Done) {
      if (FindOnHandle (*H, *Pairs[Done].Guid) != nullptr) {
        Status = EFI_INVALID_PARAMETER;   // already on the handle
        break;
      }
      if (!AddToHandle (*H, *Pairs[Done].Guid, Pairs[Done].Interface)) {
        Status = EFI_OUT_OF_RESOURCES;
        break;
      }
    }
    if (EFI_ERROR (Status) && H != nullptr) {
      // Nothing half done: take back what this call installed.
      for (UINTN I = 0; I < Done; ++I) {
        RemoveFromHandle (*H, *Pairs[I].Guid);
      }
      if (Created) {
        H->InUse = FALSE;
      }
    } else if (H != nullptr) {
      *Handle = H;
      L.Text (" handle=").Dec (H->Id);
    }
  }
  LogStatus (L, Status);
  return Status;
}

EFI_STATUS EFIAPI UninstallMultipleService (EFI_HANDLE Handle, ...) {
  RequireBootServices ("boot service", "UninstallMultipleProtocolInterfaces");
  GuidInterfacePair  Pairs[kMaxPairs];
  VA_LIST            Args;
  VA_START (Args, Handle);
  const UINTN  Count = CollectPairs ("UninstallMultipleProtocolInterfaces", Args, Pairs);
  VA_END (Args);

  Line  L;
  L.Text ("svc UninstallMultipleProtocolInterfaces handle=").Dec (HandleIdOf (Handle));
  for (UINTN I = 0; I < Count; ++I) {
    L.Char (' ').Guid (*Pairs[I].Guid).Char ('=').Hex (reinterpret_cast<UINTN> (Pairs[I].Interface));
  }
  HandleRecord  *H     = LookupHandle (Handle);
  EFI_STATUS    Status = H == nullptr || Count == 0 ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
  // Every pair must be there, with the same interface, before any goes.
  for (UINTN I = 0; Status == EFI_SUCCESS && I < Count; ++I) {
    const ProtocolRecord  *P = FindOnHandle (*H, *Pairs[I].Guid);
    if (P == nullptr || P->Interface != Pairs[I].Interface) {
      Status = EFI_INVALID_PARAMETER;
    }
    for (UINTN J = 0; J < I; ++J) {
      if (SameGuid (*Pairs[J].Guid, *Pairs[I].Guid)) {
        Status = EFI_INVALID_PARAMETER;
      }
    }
  }
  if (Status == EFI_SUCCESS) {
    for (UINTN I = 0; I < Count; ++I) {
      RemoveFromHandle (*H, *Pairs[I].Guid);
    }
    if (H->Count == 0 && !H->Image) {
      H->InUse = FALSE;
    }
  }
  LogStatus (L, Status);
  return Status;
}

// ---------------------------------------------------------------------------
// Runtime services.

VOID EFIAPI FirmwareResetSystemService (EFI_RESET_TYPE Type, EFI_STATUS, UINTN, VOID *) {
  Line  L;
  L.Text ("ResetSystem (type ").Dec (static_cast<UINT32> (Type)).Text (") reached the firmware's stub: no driver replaced it");
  Fault (L);
}

EFI_STATUS EFIAPI ConvertPointerService (UINTN Disposition, VOID **Address) {
  Line  L;
  L.Text ("svc ConvertPointer disposition=").Dec (Disposition);
  if (Address != nullptr) {
    L.Text (" address=");
    AppendAddress (L, reinterpret_cast<UINTN> (*Address));
  }
  EFI_STATUS  Status = EFI_SUCCESS;
  if (!mInVirtualAddressChange) {
    Status = EFI_UNSUPPORTED;   // pointers are converted only while the map changes
  } else if (Address == nullptr) {
    Status = EFI_INVALID_PARAMETER;
  } else if (*Address == nullptr && (Disposition & EFI_OPTIONAL_PTR) == 0) {
    Status = EFI_INVALID_PARAMETER;
  }
  // The virtual map is the identity: a converted pointer keeps its value.
  LogStatus (L, Status);
  return Status;
}

// ---------------------------------------------------------------------------
// PCD protocol.

BOOLEAN EFIAPI PcdGetBoolService (UINTN Token) {
  RequireBootServices ("boot-time protocol member", "PCD GetBool");
  Line  L;
  L.Text ("svc GetBool token=").Dec (Token);
  if (Token != kColdResetFullResetToken) {
    L.Text (": a token the PCD database does not hold");
    Fault (L);
  }
  L.Text (" -> ").Dec (mSettings.FullReset ? 1 : 0).Log ();
  return mSettings.FullReset ? TRUE : FALSE;
}

// ---------------------------------------------------------------------------
// Variable access protocol.

StoredVariable *FindVariable (const EFI_GUID &Vendor, const CHAR16 *Name) {
  for (StoredVariable &V : mStore) {
    if (!V.InUse || !SameGuid (V.Vendor, Vendor)) {
      continue;
    }
    UINTN  I = 0;
    while (I < ARRAY_SIZE (V.Name) && V.Name[I] != 0 && V.Name[I] == Name[I]) {
      ++I;
    }
    if (I < ARRAY_SIZE (V.Name) && V.Name[I] == 0 && Name[I] == 0) {
      return &V;
    }
  }
  return nullptr;
}

void StoreVariable (const EFI_GUID &Vendor, const CHAR16 *Name, const UINT8 *Data, UINT16 Size) {
  StoredVariable  *V = FindVariable (Vendor, Name);
  if (Size == 0) {
    // A write of no data deletes the variable.
    if (V != nullptr) {
      V->InUse = FALSE;
    }
    return;
  }
  for (UINTN I = 0; V == nullptr && I < ARRAY_SIZE (mStore); ++I) {
    if (!mStore[I].InUse) {
      V = &mStore[I];
    }
  }
  if (V == nullptr || Size > sizeof (V->Data)) {
    Line  L;
    L.Text ("variable store full");
    Fault (L);
  }
  *V = StoredVariable {};
  V->InUse  = TRUE;
  V->Vendor = Vendor;
  for (UINTN I = 0; I + 1 < ARRAY_SIZE (V->Name) && Name[I] != 0; ++I) {
    V->Name[I] = Name[I];
  }
  CopyBytes (V->Data, Data, Size);
  V->Size = Size;
}

void CheckThis (VARIABLE_ACCESS_PROTOCOL *This, const char *Member) {
  if (This != &mVariableAccess.Head) {
    Line  L;
    L.Text (Member).Text (" with a This pointer ").Hex (reinterpret_cast<UINTN> (This)).Text (" that is not the protocol's interface");
    Fault (L);
  }
}

EFI_STATUS EFIAPI VariableReadService (VARIABLE_ACCESS_PROTOCOL *This, EFI_GUID *Vendor, CHAR16 *Name, UINTN Flags,
                                       UINT16 *DataSize, VOID *Data) {
  RequireBootServices ("boot-time protocol member", "VariableRead");
  CheckThis (This, "VariableRead");
  Line  L;
  L.Text ("svc VariableRead ");
  if (Vendor != nullptr) {
    L.Guid (*Vendor);
  }
  L.Char (' ').Utf16 (Name).Text (" flags=").Dec (Flags);
  if (DataSize != nullptr) {
    L.Text (" size=").Dec (*DataSize);
  }
  EFI_STATUS      Status = EFI_SUCCESS;
  StoredVariable  *V     = Vendor != nullptr && Name != nullptr ? FindVariable (*Vendor, Name) : nullptr;
  if (Vendor == nullptr || Name == nullptr || DataSize == nullptr) {
    Status = EFI_INVALID_PARAMETER;
  } else if (V == nullptr) {
    Status = EFI_NOT_FOUND;
  } else if (*DataSize < V->Size) {
    *DataSize = V->Size;
    Status    = EFI_BUFFER_TOO_SMALL;
  } else if (Data == nullptr) {
    Status = EFI_INVALID_PARAMETER;
  } else {
    CopyBytes (Data, V->Data, V->Size);
    *DataSize = V->Size;
    L.Text (" value=").Hex (V->Data[0], 2);
  }
  LogStatus (L, Status);
  return Status;
}

EFI_STATUS EFIAPI VariableWriteService (VARIABLE_ACCESS_PROTOCOL *This, EFI_GUID *Vendor, CHAR16 *Name, UINTN Flags,
                                        UINT16 DataSize, VOID *Data) {
  RequireBootServices ("boot-time protocol member", "VariableWrite");
  CheckThis (This, "VariableWrite");
  Line  L;
  L.Text ("svc VariableWrite ");
  if (Vendor != nullptr) {
    L.Guid (*Vendor);
  }
  L.Char (' ').Utf16 (Name).Text (" flags=").Dec (Flags).Text (" size=").Dec (DataSize);
  if (DataSize > 0 && Data != nullptr) {
    L.Text (" value=").Hex (*static_cast<const UINT8 *> (Data), 2);
  }
  EFI_STATUS  Status = EFI_SUCCESS;
  if (Vendor == nullptr || Name == nullptr || (DataSize > 0 && Data == nullptr)) {
    Status = EFI_INVALID_PARAMETER;
  } else {
    StoreVariable (*Vendor, Name, static_cast<const UINT8 *> (Data), DataSize);
  }
  LogStatus (L, Status);
  return Status;
}

// ---------------------------------------------------------------------------
// The fault stubs of the slots nobody implements.

enum : int { kBootTable, kRuntimeTable, kPcdTable, kVariableTable };

const char *const  kBootServiceNames[] = {
  "RaiseTPL", "RestoreTPL", "AllocatePages", "FreePages", "GetMemoryMap", "AllocatePool", "FreePool",
  "CreateEvent", "SetTimer", "WaitForEvent", "SignalEvent", "CloseEvent", "CheckEvent",
  "InstallProtocolInterface", "ReinstallProtocolInterface", "UninstallProtocolInterface", "HandleProtocol",
  "Reserved", "RegisterProtocolNotify", "LocateHandle", "LocateDevicePath", "InstallConfigurationTable",
  "LoadImage", "StartImage", "Exit", "UnloadImage", "ExitBootServices", "GetNextMonotonicCount", "Stall",
  "SetWatchdogTimer", "ConnectController", "DisconnectController", "OpenProtocol", "CloseProtocol",
  "OpenProtocolInformation", "ProtocolsPerHandle", "LocateHandleBuffer", "LocateProtocol",
  "InstallMultipleProtocolInterfaces", "UninstallMultipleProtocolInterfaces", "CalculateCrc32", "CopyMem",
  "SetMem", "CreateEventEx"
};
constexpr UINTN  kBootSlots = (sizeof (EFI_BOOT_SERVICES) - sizeof (EFI_TABLE_HEADER)) / sizeof (void *);
static_assert (ARRAY_SIZE (kBootServiceNames) == kBootSlots, "a name for every boot service slot");

const char *const  kRuntimeServiceNames[] = {
  "GetTime", "SetTime", "GetWakeupTime", "SetWakeupTime", "SetVirtualAddressMap", "ConvertPointer",
  "GetVariable", "GetNextVariableName", "SetVariable", "GetNextHighMonotonicCount", "ResetSystem",
  "UpdateCapsule", "QueryCapsuleCapabilities", "QueryVariableInfo"
};
constexpr UINTN  kRuntimeSlots = (sizeof (EFI_RUNTIME_SERVICES) - sizeof (EFI_TABLE_HEADER)) / sizeof (void *);
static_assert (ARRAY_SIZE (kRuntimeServiceNames) == kRuntimeSlots, "a name for every runtime service slot");

const char *const  kPcdMemberNames[] = { "SetSku", "Get8", "Get16", "Get32", "Get64", "GetPtr", "GetBool", "GetSize" };
constexpr UINTN    kPcdSlots      = sizeof (PcdRecord) / sizeof (void *);
constexpr UINTN    kVariableSlots = sizeof (VariableRecord) / sizeof (void *);

void UnsupportedSlot (int Table, UINTN Slot) {
  Line  L;
  L.Text ("unsupported ");
  switch (Table) {
    case kBootTable:
      L.Text ("boot service ").Text (kBootServiceNames[Slot]);
      break;
    case kRuntimeTable:
      L.Text ("runtime service ").Text (kRuntimeServiceNames[Slot]);
      break;
    case kPcdTable:
      L.Text ("PCD protocol member ");
      if (Slot < ARRAY_SIZE (kPcdMemberNames)) {
        L.Text (kPcdMemberNames[Slot]);
      } else {
        L.Text ("at byte ").Hex (Slot * sizeof (void *));
      }
      break;
    default:
      L.Text ("variable access protocol member at byte ").Hex (Slot * sizeof (void *));
      break;
  }
  Fault (L);
}

template <int Table, UINTN Slot>
VOID EFIAPI UnusedSlot () {
  UnsupportedSlot (Table, Slot);
}

template <typename T, T... I>
struct IndexList {};

// Fills the pointer slots of Table, starting at byte First, with its stubs.
template <int Table, UINTN... I>
void FillWithStubs (void *Record, UINTN First, IndexList<UINTN, I...>) {
  const EFI_UNUSED_SERVICE  Stubs[] = { &UnusedSlot<Table, I>... };
  for (UINTN N = 0; N < sizeof...(I); ++N) {
    CopyBytes (static_cast<UINT8 *> (Record) + First + N * sizeof (void *), &Stubs[N], sizeof (void *));
  }
}

// ---------------------------------------------------------------------------
// Signals.

UINTN RunNotifications (UINT32 Type) {
  UINTN    Count = 0;
  EFI_TPL  Tpl   = TPL_HIGH_LEVEL + 1;
  UINT64   After = 0;
  // Highest notify TPL first; one TPL's events in creation order. Each pass
  // picks the next event by (TPL descending, sequence ascending), so an
  // event closed by an earlier notification is never run.
  for (;;) {
    EventRecord  *Next = nullptr;
    for (EventRecord &E : mEvents) {
      if (!E.InUse || E.Type != Type) {
        continue;
      }
      const BOOLEAN  Later = E.NotifyTpl < Tpl || (E.NotifyTpl == Tpl && E.Sequence > After);
      if (!Later) {
        continue;
      }
      if (Next == nullptr || E.NotifyTpl > Next->NotifyTpl ||
          (E.NotifyTpl == Next->NotifyTpl && E.Sequence < Next->Sequence)) {
        Next = &E;
      }
    }
    if (Next == nullptr) {
      return Count;
    }
    Tpl   = Next->NotifyTpl;
    After = Next->Sequence;
    Line  L;
    L.Text ("notify event=").Dec (Next->Id).Text (" type=").Hex (Type).Text (" function=");
    AppendAddress (L, reinterpret_cast<UINTN> (Next->Notify)).Log ();
    const EFI_TPL  Previous = mTpl;
    mTpl = Next->NotifyTpl;
    Next->Notify (Next, Next->Context);
    mTpl = Previous;
    ++Count;
  }
}

}  // namespace

// ---------------------------------------------------------------------------

void BuildServices (const Settings &S, UINTN ImageBase, UINTN ImageSize) {
  (void)ImageBase;
  (void)ImageSize;
  mSettings = S;
  mTpl      = TPL_APPLICATION;

  // Boot services: every slot a stub, then the ones this firmware offers.
  mBootServices = EFI_BOOT_SERVICES {};
  FillWithStubs<kBootTable> (&mBootServices, sizeof (EFI_TABLE_HEADER), __make_integer_seq<IndexList, UINTN, kBootSlots> {});
  mBootServices.Hdr.Signature                       = EFI_BOOT_SERVICES_SIGNATURE;
  mBootServices.Hdr.Revision                        = kUefiRevision;
  mBootServices.RaiseTPL                            = RaiseTplService;
  mBootServices.RestoreTPL                          = RestoreTplService;
  mBootServices.CreateEvent                         = CreateEventService;
  mBootServices.CloseEvent                          = CloseEventService;
  mBootServices.LocateProtocol                      = LocateProtocolService;
  mBootServices.InstallMultipleProtocolInterfaces   = InstallMultipleService;
  mBootServices.UninstallMultipleProtocolInterfaces = UninstallMultipleService;
  Seal (mBootServices.Hdr, &mBootServices, sizeof (mBootServices));

  mRuntimeServices = EFI_RUNTIME_SERVICES {};
  FillWithStubs<kRuntimeTable> (&mRuntimeServices, sizeof (EFI_TABLE_HEADER), __make_integer_seq<IndexList, UINTN, kRuntimeSlots> {});
  mRuntimeServices.Hdr.Signature  = EFI_RUNTIME_SERVICES_SIGNATURE;
  mRuntimeServices.Hdr.Revision   = kUefiRevision;
  mRuntimeServices.ResetSystem    = FirmwareResetSystemService;
  mRuntimeServices.ConvertPointer = ConvertPointerService;
  Seal (mRuntimeServices.Hdr, &mRuntimeServices, sizeof (mRuntimeServices));

  FillWithStubs<kPcdTable> (&mPcd, 0, __make_integer_seq<IndexList, UINTN, kPcdSlots> {});
  mPcd.Head.GetBool = PcdGetBoolService;
  FillWithStubs<kVariableTable> (&mVariableAccess, 0, __make_integer_seq<IndexList, UINTN, kVariableSlots> {});
  mVariableAccess.Head.VariableRead  = VariableReadService;
  mVariableAccess.Head.VariableWrite = VariableWriteService;

  // The HOB list.
  SetBytes (mHobList, 0, sizeof (mHobList));
  auto  *Hob = reinterpret_cast<UINT8 *> (mHobList);
  constexpr UINT16  kHobTypeHandoff = 0x0001;
  constexpr UINT16  kHandoffLength  = 56;   // the PI hand-off information table HOB
  EFI_HOB_GENERIC_HEADER  Header   = { kHobTypeHandoff, kHandoffLength, 0 };
  CopyBytes (Hob, &Header, sizeof (Header));
  constexpr UINT32  kHandoffVersion = 9;
  CopyBytes (Hob + sizeof (Header), &kHandoffVersion, sizeof (kHandoffVersion));
  Hob += kHandoffLength;
  if (S.HasLevelHob) {
    EFI_HOB_GUID_TYPE  Guid = { { EFI_HOB_TYPE_GUID_EXTENSION, sizeof (EFI_HOB_GUID_TYPE) + 8, 0 }, kLevelHobGuid };
    CopyBytes (Hob, &Guid, sizeof (Guid));
    CopyBytes (Hob + sizeof (Guid), &S.LevelHob, sizeof (S.LevelHob));
    Hob += sizeof (EFI_HOB_GUID_TYPE) + 8;
  }
  Header = { EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof (EFI_HOB_GENERIC_HEADER), 0 };
  CopyBytes (Hob, &Header, sizeof (Header));
  mConfigurationTable[0] = { kHobListGuid, mHobList };

  mSystemTable = EFI_SYSTEM_TABLE {};
  mSystemTable.Hdr.Signature        = EFI_SYSTEM_TABLE_SIGNATURE;
  mSystemTable.Hdr.Revision         = kUefiRevision;
  mSystemTable.FirmwareVendor       = const_cast<CHAR16 *> (kFirmwareVendor);
  mSystemTable.FirmwareRevision     = 1;
  mSystemTable.RuntimeServices      = &mRuntimeServices;
  mSystemTable.BootServices         = &mBootServices;
  mSystemTable.NumberOfTableEntries = ARRAY_SIZE (mConfigurationTable);
  mSystemTable.ConfigurationTable   = mConfigurationTable;
  Seal (mSystemTable.Hdr, &mSystemTable, sizeof (mSystemTable));

  // The protocol database: the platform's PCD and variable drivers, each
  // on its own handle; optionally another reset provider; the image handle.
  HandleRecord  *H = NewHandle ();
  AddToHandle (*H, kPcdProtocolGuid, &mPcd);
  H = NewHandle ();
  AddToHandle (*H, kVariableAccessGuid, &mVariableAccess);
  if (S.ResetProtocolPresent) {
    H = NewHandle ();
    AddToHandle (*H, kResetArchProtocolGuid, nullptr);
  }
  H        = NewHandle ();
  H->Image = TRUE;
  mImageHandle         = H;
  mFirstDriverSequence = mNextSequence + 1;

  if (S.HasVariable) {
    StoreVariable (kColdResetNeededGuid, kColdResetNeededName, &S.Variable, 1);
  }
}

EFI_SYSTEM_TABLE *SystemTable () { return &mSystemTable; }
EFI_HANDLE ImageHandle () { return mImageHandle; }
EFI_RESET_SYSTEM FirmwareResetSystem () { return FirmwareResetSystemService; }
EFI_TPL CurrentTpl () { return mTpl; }

EFI_HANDLE FindInstalledByDriver (const EFI_GUID &Guid, void **Interface) {
  HandleRecord    *Owner = nullptr;
  ProtocolRecord  *P     = FindInstance (Guid, mFirstDriverSequence, &Owner);
  if (P == nullptr) {
    return nullptr;
  }
  if (Interface != nullptr) {
    *Interface = P->Interface;
  }
  return Owner;
}

BOOLEAN HandleHasProtocol (EFI_HANDLE Handle, const EFI_GUID &Guid, void **Interface) {
  HandleRecord  *H = LookupHandle (Handle);
  ProtocolRecord  *P = H == nullptr ? nullptr : FindOnHandle (*H, Guid);
  if (P == nullptr) {
    return FALSE;
  }
  if (Interface != nullptr) {
    *Interface = P->Interface;
  }
  return TRUE;
}

UINTN OpenEvents () {
  UINTN  Count = 0;
  for (const EventRecord &E : mEvents) {
    Count += E.InUse ? 1 : 0;
  }
  return Count;
}

UINTN SignalExitBootServices () {
  const UINTN  Count = RunNotifications (EVT_SIGNAL_EXIT_BOOT_SERVICES);
  mBootServicesGone = TRUE;
  // The system table no longer offers boot services or consoles.
  mSystemTable.BootServices        = nullptr;
  mSystemTable.ConsoleInHandle     = nullptr;
  mSystemTable.ConIn               = nullptr;
  mSystemTable.ConsoleOutHandle    = nullptr;
  mSystemTable.ConOut              = nullptr;
  mSystemTable.StandardErrorHandle = nullptr;
  mSystemTable.StdErr              = nullptr;
  Seal (mSystemTable.Hdr, &mSystemTable, sizeof (mSystemTable));
  return Count;
}

UINTN SignalVirtualAddressChange () {
  mInVirtualAddressChange = TRUE;
  const UINTN  Count = RunNotifications (EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE);
  mInVirtualAddressChange = FALSE;
  return Count;
}

BOOLEAN ColdResetNeeded (UINT8 &Value) {
  const StoredVariable  *V = FindVariable (kColdResetNeededGuid, kColdResetNeededName);
  if (V == nullptr) {
    return FALSE;
  }
  Value = V->Data[0];
  return TRUE;
}

}  // namespace fw

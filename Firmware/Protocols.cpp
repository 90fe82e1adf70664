// The protocol database: handles, the protocol instances on them in install
// order, and the boot services that find, install and remove them.
#include "Firmware/Core.h"
#include "Firmware/Text.h"

namespace fwcore {

// ---------------------------------------------------------------------------
// Records.

HandleRecord* Core::LookupHandle(EFI_HANDLE Handle) const {
  // A handle is the address of its record. It is compared with the table's addresses and never
  // dereferenced, so null, a foreign pointer or a removed handle just gives null.
  for (const HandleRecord& H : Handles) {
    if (&H == Handle && H.InUse) {
      return const_cast<HandleRecord*>(&H);
    }
  }
  return nullptr;
}

EFI_HANDLE Core::ImageHandle() const {
  for (const HandleRecord& H : Handles) {
    if (H.InUse && H.Image) {
      return const_cast<HandleRecord*>(&H);
    }
  }
  return nullptr;
}

// A record never used before if there is one, so that a handle that went
// away does not come back as a new handle while the table has room.
HandleRecord* Core::NewHandle() {
  // Id 0 marks a record never used. With records of Ids 1 (removed), 2 and 0, the third is taken
  // although the first is free; a removed record is the fallback, and null means the table is
  // full.
  HandleRecord* Free = nullptr;
  for (HandleRecord& H : Handles) {
    if (H.Id == 0) {
      Free = &H;
      break;
    }
    if (!H.InUse && Free == nullptr) {
      Free = &H;
    }
  }
  // A reused record gets a new Id, though its address, and so its handle value, is the same as
  // before.
  if (Free != nullptr) {
    *Free = {TRUE, FALSE, NextHandleId++};
  }
  return Free;
}

void Core::DeleteHandle(HandleRecord* H) {
  // The instances go with the handle; one left behind would appear on the next handle that reuses
  // this record.
  for (ProtocolRecord& P : Protocols) {
    if (P.InUse && P.Handle == H) {
      P.InUse = FALSE;
    }
  }
  H->InUse = FALSE;
}

// Does not look for a duplicate GUID on the handle; InstallMultiple does that first. FALSE means
// the table is full.
BOOLEAN Core::AddProtocol(HandleRecord* H, const EFI_GUID& Guid, void* Interface) {
  for (ProtocolRecord& P : Protocols) {
    if (!P.InUse) {
      // Slots are reused, so the rising sequence number, not the position in the table, records
      // install order.
      P = {TRUE, H, Guid, Interface, NextSequence++};
      return TRUE;
    }
  }
  return FALSE;
}

// Matches by GUID alone and does nothing when there is no match. UninstallMultiple compares the
// interface before it comes here.
void Core::RemoveProtocol(HandleRecord* H, const EFI_GUID& Guid) {
  for (ProtocolRecord& P : Protocols) {
    if (P.InUse && P.Handle == H && SameGuid(P.Guid, Guid)) {
      P.InUse = FALSE;
    }
  }
}

BOOLEAN Core::HandleEmpty(const HandleRecord* H) const {
  for (const ProtocolRecord& P : Protocols) {
    if (P.InUse && P.Handle == H) {
      return FALSE;
    }
  }
  return TRUE;
}

// Finds the oldest instance whose sequence is at least Sequence. With 7, 3 and 5 in the table, a
// start of 0 gives 3 and a start of 4 gives 5.
const ProtocolRecord* Core::FindFirst(const EFI_GUID& Guid, UINT64 Sequence) const {
  const ProtocolRecord* Best = nullptr;
  for (const ProtocolRecord& P : Protocols) {
    if (P.InUse && P.Sequence >= Sequence && SameGuid(P.Guid, Guid) &&
        (Best == nullptr || P.Sequence < Best->Sequence)) {
      Best = &P;
    }
  }
  return Best;
}

// The handle is looked up first, so a removed or unknown one gives null.
const ProtocolRecord* Core::FindOnHandle(EFI_HANDLE Handle, const EFI_GUID& Guid) const {
  const HandleRecord* H = LookupHandle(Handle);
  for (const ProtocolRecord& P : Protocols) {
    if (H != nullptr && P.InUse && P.Handle == H && SameGuid(P.Guid, Guid)) {
      return &P;
    }
  }
  return nullptr;
}

namespace {

unsigned IdOf(const HandleRecord* H) { return H == nullptr ? 0 : H->Id; }

}  // namespace

// ---------------------------------------------------------------------------
// Services.

EFI_STATUS Core::LocateProtocol(EFI_GUID* Protocol, VOID* Registration, VOID** Interface) {
  ServiceCall Call{};
  if (Protocol != nullptr) {
    Call.AddGuid(*Protocol);
  }
  const UINTN Token = Begin(Call, "LocateProtocol");
  if (!Allowed(Token, Call, "boot service", kTplLimitProtocols)) {
    return EFI_UNSUPPORTED;
  }
  EFI_STATUS Status;
  // Status has no value yet, so Injected must set it whenever it returns TRUE. The real lookup is
  // then skipped, but the output is still cleared.
  if (Injected(Call, Status)) {
    if (Interface != nullptr) {
      *Interface = nullptr;
    }
  } else if (Protocol == nullptr || Interface == nullptr) {
    Status = EFI_INVALID_PARAMETER;
  } else if (Registration != nullptr) {
    // Only RegisterProtocolNotify hands out registration keys, and it is
    // not part of this firmware.
    Fail(Token, Call, "LocateProtocol with a registration key");
    return EFI_UNSUPPORTED;
  } else if (const ProtocolRecord* P = FindFirst(*Protocol)) {
    *Interface = P->Interface;
    Status = EFI_SUCCESS;
  } else {
    *Interface = nullptr;
    Status = EFI_NOT_FOUND;
  }
  Finish(Token, Call, Status);
  return Status;
}

// The GUIDs are read before any check, so the caller must pass Count pairs with valid GUID
// pointers.
EFI_STATUS Core::InstallMultiple(EFI_HANDLE* Handle, const GuidInterfacePair* Pairs, UINTN Count) {
  ServiceCall Call{};
  for (UINTN I = 0; I < Count; ++I) {
    Call.AddGuid(*Pairs[I].Guid);
  }
  const UINTN Token = Begin(Call, "InstallMultipleProtocolInterfaces");
  if (Handle != nullptr) {
    // 0 stands for a request for a new handle, and also for a handle that is not in the table.
    Call.AddDetail("handle_in", *Handle == nullptr ? 0 : IdOf(LookupHandle(*Handle)));
  }
  if (!Allowed(Token, Call, "boot service", kTplLimitProtocols)) {
    return EFI_UNSUPPORTED;
  }
  if (Count > kMaxPairs) {
    Text Reason;
    Reason.Add(Call.Name).Add(" with more than ").Dec(kMaxPairs).Add(" pairs");
    Fail(Token, Call, Reason.Get());
    return EFI_UNSUPPORTED;
  }
  EFI_STATUS Status = EFI_SUCCESS;
  if (Injected(Call, Status)) {
  } else if (Handle == nullptr || Count == 0 || (*Handle != nullptr && LookupHandle(*Handle) == nullptr)) {
    Status = EFI_INVALID_PARAMETER;
  } else {
    // Remembered for the failure path: only a handle made by this call may be deleted there.
    const BOOLEAN Created = *Handle == nullptr;
    HandleRecord* H = Created ? NewHandle() : LookupHandle(*Handle);
    // Counts the pairs fully installed. If the third pair is already on the handle, Done is 2 and
    // only the first two are taken back; the existing instance stays.
    UINTN Done = 0;
    Status = H == nullptr ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
    for (; H != nullptr && Done < Count; ++Done) {
      const EFI_GUID& Guid = *Pairs[Done].Guid;
      // Also catches a GUID given twice in Pairs, since its first copy is on the handle by then.
      if (FindOnHandle(H, Guid) != nullptr) {
        Status = EFI_INVALID_PARAMETER;  // already on the handle
        break;
      }
      if (!AddProtocol(H, Guid, Pairs[Done].Interface)) {
        Status = EFI_OUT_OF_RESOURCES;
        break;
      }
      // The host is told after the record is in place, so the new protocol can already be found.
      // Leaving here skips both the rollback and Finish.
      if (!TheHost->Installed(H, Guid, Pairs[Done].Interface) || TheHost->Ended()) {
        return EFI_ABORTED;
      }
      // Services called during the notification can change the tables: uninstalling the handle's
      // last protocol frees its record, and H must not be used after that.
      if (LookupHandle(H) == nullptr) {
        Fail(Token, Call, "the handle being installed on was removed during an install notification");
        return EFI_ABORTED;
      }
    }
    if (EFI_ERROR(Status) && H != nullptr) {
      // Nothing half done: take back what this call installed.
      for (UINTN I = 0; I < Done; ++I) {
        RemoveProtocol(H, *Pairs[I].Guid);
      }
      if (Created) {
        DeleteHandle(H);
      }
    } else if (H != nullptr) {
      *Handle = H;
      Call.AddDetail("handle", H->Id);
    }
  }
  Finish(Token, Call, Status);
  return Status;
}

EFI_STATUS Core::UninstallMultiple(EFI_HANDLE Handle, const GuidInterfacePair* Pairs, UINTN Count) {
  ServiceCall Call{};
  for (UINTN I = 0; I < Count; ++I) {
    Call.AddGuid(*Pairs[I].Guid);
  }
  const UINTN Token = Begin(Call, "UninstallMultipleProtocolInterfaces");
  HandleRecord* H = LookupHandle(Handle);
  Call.AddDetail("handle", IdOf(H));
  if (!Allowed(Token, Call, "boot service", kTplLimitProtocols)) {
    return EFI_UNSUPPORTED;
  }
  if (Count > kMaxPairs) {
    Text Reason;
    Reason.Add(Call.Name).Add(" with more than ").Dec(kMaxPairs).Add(" pairs");
    Fail(Token, Call, Reason.Get());
    return EFI_UNSUPPORTED;
  }
  EFI_STATUS Status = EFI_SUCCESS;
  if (Injected(Call, Status)) {
  } else if (H == nullptr) {
    Status = EFI_INVALID_PARAMETER;
  } else {
    // Every pair must be there (same GUID and interface) before any goes,
    // and no GUID twice: the same instance cannot go twice.
    for (UINTN I = 0; I < Count && Status == EFI_SUCCESS; ++I) {
      // The interface must match as well as the GUID, so a caller cannot remove an instance by
      // naming a different interface.
      const ProtocolRecord* P = FindOnHandle(H, *Pairs[I].Guid);
      if (P == nullptr || P->Interface != Pairs[I].Interface) {
        Status = EFI_INVALID_PARAMETER;
      }
      // Nothing is removed during this pass, so a repeated GUID would be found both times;
      // comparing with the earlier pairs catches it.
      for (UINTN J = 0; J < I; ++J) {
        if (SameGuid(*Pairs[J].Guid, *Pairs[I].Guid)) {
          Status = EFI_INVALID_PARAMETER;
        }
      }
    }
    // With Count 0 on a known handle nothing is checked or removed and the result is success,
    // whereas InstallMultiple refuses an empty list.
    if (Status == EFI_SUCCESS) {
      for (UINTN I = 0; I < Count; ++I) {
        RemoveProtocol(H, *Pairs[I].Guid);
      }
      // An image handle stays even with no protocols left, so ImageHandle can still find it.
      if (HandleEmpty(H) && !H->Image) {
        DeleteHandle(H);
      }
    }
  }
  Finish(Token, Call, Status);
  return Status;
}

}  // namespace fwcore

// Events, their signal groups, the TPL and Stall; the runtime services that serve
// the switch to virtual addresses.
#include "Firmware/Core.h"
#include "Firmware/Text.h"

namespace fwcore {

EventRecord* Core::LookupEvent(EFI_EVENT Event) const {
  for (const EventRecord& E : Events) {
    if (&E == Event && E.InUse) {
      return const_cast<EventRecord*>(&E);
    }
  }
  return nullptr;
}

UINTN Core::OpenEvents() const {
  UINTN Count = 0;
  for (const EventRecord& E : Events) {
    Count += E.InUse ? 1 : 0;
  }
  return Count;
}

EFI_STATUS Core::CreateEvent(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY Notify, VOID* Context, EFI_EVENT* Event) {
  ServiceCall Call{};
  const UINTN Token = Begin(Call, "CreateEvent");
  Call.AddDetail("type", Type);
  Call.AddDetail("tpl", NotifyTpl);
  if (!Allowed(Token, Call, "boot service", kTplLimitEvents)) {
    return EFI_UNSUPPORTED;
  }
  constexpr UINT32 kPlainBits = EVT_TIMER | EVT_RUNTIME | EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL;
  constexpr UINT32 kNotifyBits = EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL;
  // The two signal groups are types of their own; any other type is made
  // of the plain bits, with at most one kind of notification.
  const BOOLEAN Group = Type == EVT_SIGNAL_EXIT_BOOT_SERVICES || Type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE;
  const BOOLEAN Notifies = (Type & kNotifyBits) != 0;
  EFI_STATUS Status = EFI_SUCCESS;
  if (Injected(Call, Status)) {
  } else if (Event == nullptr) {
    Status = EFI_INVALID_PARAMETER;
  } else if (!Group && ((Type & ~kPlainBits) != 0 || (Type & kNotifyBits) == kNotifyBits)) {
    Status = EFI_INVALID_PARAMETER;
  } else if (Notifies && (Notify == nullptr || NotifyTpl <= TPL_APPLICATION || NotifyTpl > TPL_HIGH_LEVEL)) {
    Status = EFI_INVALID_PARAMETER;
  } else {
    Status = EFI_OUT_OF_RESOURCES;
    for (EventRecord& E : Events) {
      if (!E.InUse) {
        E = {TRUE, NextEventId++, Type, NotifyTpl, Notify, Context, NextSequence++};
        *Event = &E;
        Call.AddDetail("event", E.Id);
        Status = EFI_SUCCESS;
        break;
      }
    }
  }
  Finish(Token, Call, Status);
  return Status;
}

EFI_STATUS Core::CloseEvent(EFI_EVENT Event) {
  ServiceCall Call{};
  const UINTN Token = Begin(Call, "CloseEvent");
  EventRecord* E = LookupEvent(Event);
  if (E != nullptr) {
    Call.AddDetail("event", E->Id);
  }
  if (!Allowed(Token, Call, "boot service", kTplLimitEvents)) {
    return EFI_UNSUPPORTED;
  }
  EFI_STATUS Status = EFI_SUCCESS;
  if (Injected(Call, Status)) {
  } else if (E == nullptr) {
    Status = EFI_INVALID_PARAMETER;
  } else {
    E->InUse = FALSE;
  }
  Finish(Token, Call, Status);
  return Status;
}

EFI_TPL Core::RaiseTpl(EFI_TPL NewTpl) {
  ServiceCall Call{};
  const UINTN Token = Begin(Call, "RaiseTPL");
  Call.AddDetail("tpl", NewTpl);
  if (!Allowed(Token, Call, "boot service", kTplLimitTpl)) {
    return Tpl;
  }
  const EFI_TPL Old = Tpl;
  Call.SetValue(Old);
  if (NewTpl < Tpl || NewTpl > TPL_HIGH_LEVEL) {
    Text Reason;
    Reason.Add("RaiseTPL to ").Dec(NewTpl);
    if (NewTpl < Tpl) {
      Reason.Add(", below the current TPL ").Dec(Tpl);
    } else {
      Reason.Add(", above TPL_HIGH_LEVEL");
    }
    Fail(Token, Call, Reason.Get());
    return Old;
  }
  SetTpl(NewTpl);
  TheHost->End(Token, Call);
  return Old;
}

VOID Core::RestoreTpl(EFI_TPL OldTpl) {
  ServiceCall Call{};
  const UINTN Token = Begin(Call, "RestoreTPL");
  Call.AddDetail("tpl", OldTpl);
  if (!Allowed(Token, Call, "boot service", kTplLimitTpl)) {
    return;
  }
  // Code restores what its own RaiseTPL returned: never above the current
  // TPL, and never below the TPL it was itself called at (TPL_APPLICATION
  // at the lowest).
  if (OldTpl > Tpl || OldTpl < TplFloor) {
    Text Reason;
    Reason.Add("RestoreTPL to ").Dec(OldTpl);
    if (OldTpl > Tpl) {
      Reason.Add(", above the current TPL ").Dec(Tpl);
    } else {
      Reason.Add(", below the TPL ").Dec(TplFloor).Add(" the running code was called at");
    }
    Fail(Token, Call, Reason.Get());
    return;
  }
  SetTpl(OldTpl);
  TheHost->End(Token, Call);
}

// Stall has no failure a caller could act on (its only status is
// EFI_SUCCESS), so it is not among the services a host fails on purpose.
EFI_STATUS Core::Stall(UINTN Microseconds) {
  ServiceCall Call{};
  const UINTN Token = Begin(Call, "Stall");
  Call.AddDetail("us", Microseconds);
  if (!Allowed(Token, Call, "boot service", kTplLimitStall)) {
    return EFI_UNSUPPORTED;
  }
  TheHost->Wait(Microseconds);
  Finish(Token, Call, EFI_SUCCESS);
  return EFI_SUCCESS;
}

UINTN Core::RunNotifications(UINT32 Type) {
  // The group as it stands now, highest notify TPL first and one TPL's
  // events in creation order (a stable insertion sort of creation order).
  EventRecord* Group[kMaxEvents];
  UINT64 Sequence[kMaxEvents];
  UINTN Count = 0;
  for (EventRecord& E : Events) {
    if (!E.InUse || E.Type != Type) {
      continue;
    }
    UINTN At = Count++;
    while (At > 0 && (Group[At - 1]->NotifyTpl < E.NotifyTpl ||
                      (Group[At - 1]->NotifyTpl == E.NotifyTpl && Group[At - 1]->Sequence > E.Sequence))) {
      Group[At] = Group[At - 1];
      Sequence[At] = Sequence[At - 1];
      --At;
    }
    Group[At] = &E;
    Sequence[At] = E.Sequence;
  }
  UINTN Ran = 0;
  for (UINTN I = 0; I < Count; ++I) {
    EventRecord& E = *Group[I];
    if (!E.InUse || E.Sequence != Sequence[I]) {
      continue;  // closed by an earlier notification function
    }
    const EFI_TPL Previous = Tpl;
    const EFI_TPL Floor = EnterCall(E.NotifyTpl);
    const BOOLEAN Completed = TheHost->Notify(E);
    LeaveCall(Floor);
    SetTpl(Previous);
    ++Ran;
    if (!Completed || TheHost->Ended()) {
      break;
    }
  }
  return Ran;
}

// ---------------------------------------------------------------------------
// Runtime services.

EFI_STATUS Core::SetVirtualAddressMapService(UINTN, UINTN, UINT32, EFI_MEMORY_DESCRIPTOR*) {
  ServiceCall Call{};
  const UINTN Token = Begin(Call, "SetVirtualAddressMap");
  EFI_STATUS Status = SetVirtualAddressMap();
  Finish(Token, Call, Status);
  return Status;
}

EFI_STATUS Core::ConvertPointer(UINTN Disposition, VOID** Address) {
  ServiceCall Call{};
  const UINTN Token = Begin(Call, "ConvertPointer");
  Call.AddDetail("disposition", Disposition);
  if (Address != nullptr) {
    Call.SetValue(reinterpret_cast<UINTN>(*Address));
  }
  EFI_STATUS Status = EFI_SUCCESS;
  if (Injected(Call, Status)) {
  } else if (!InVirtualAddressChange) {
    Status = EFI_UNSUPPORTED;  // pointers are converted only while the map changes
  } else if (Address == nullptr) {
    Status = EFI_INVALID_PARAMETER;
  } else if (*Address == nullptr) {
    Status = (Disposition & EFI_OPTIONAL_PTR) != 0 ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
  } else {
    // An address in the driver image becomes its address where the image
    // moves, device memory in runtime memory space its address in the
    // operating system's map; everything else the firmware owns keeps its
    // address. Device memory outside runtime memory space is not in the
    // operating system's map: not found, and the pointer is left alone.
    void* Converted = TheHost->Translate(*Address);
    if (Converted == nullptr) {
      Status = EFI_NOT_FOUND;
    } else {
      *Address = Converted;
    }
  }
  Finish(Token, Call, Status);
  return Status;
}

}  // namespace fwcore

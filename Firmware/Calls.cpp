// The record of a service call and the rules every call follows: recorded
// as it starts, refused after exit from boot services where the service
// belongs to boot time, refused above the highest TPL at which it may be
// called, failed on purpose when the host says so.
#include "Firmware/Core.h"
#include "Firmware/Text.h"

namespace fwcore {

void ServiceCall::AddGuid(const EFI_GUID& Guid) {
  if (GuidCount < ARRAY_SIZE(Guids)) {
    Guids[GuidCount++] = Guid;
  }
}

void ServiceCall::AddDetail(const char* Key, UINT64 V) {
  if (DetailCount < ARRAY_SIZE(Details)) {
    Details[DetailCount++] = {Key, V};
  }
}

void ServiceCall::SetValue(UINT64 V) {
  HasValue = TRUE;
  Value = V;
}

UINTN Core::Begin(ServiceCall& Call, const char* Name) {
  Call.Name = Name;
  return TheHost->Begin(Call);
}

namespace {

const char* TplName(EFI_TPL Tpl) {
  switch (Tpl) {
    case TPL_APPLICATION: return "TPL_APPLICATION";
    case TPL_CALLBACK: return "TPL_CALLBACK";
    case TPL_NOTIFY: return "TPL_NOTIFY";
    case TPL_HIGH_LEVEL: return "TPL_HIGH_LEVEL";
    default: return nullptr;
  }
}

}  // namespace

BOOLEAN Core::Allowed(UINTN Token, const ServiceCall& Call, const char* Kind, EFI_TPL Limit) {
  Text Reason;
  if (Exited) {
    Reason.Add(Kind).Char(' ').Add(Call.Name).Add(" called after ExitBootServices");
  } else if (Tpl > Limit) {
    Reason.Add(Kind).Char(' ').Add(Call.Name).Add(" called at TPL ").Dec(Tpl);
    Reason.Add(", above its limit ").Add(TplName(Limit)).Add(" (").Dec(Limit).Char(')');
  } else {
    return TRUE;
  }
  Fail(Token, Call, Reason.Get());
  return FALSE;
}

EFI_TPL Core::EnterCall(EFI_TPL CallTpl) {
  const EFI_TPL Previous = TplFloor;
  SetTpl(CallTpl);
  TplFloor = CallTpl;
  return Previous;
}

void Core::SetTpl(EFI_TPL NewTpl) {
  // The processor takes interrupts below TPL_HIGH_LEVEL and holds them off
  // at it.
  const BOOLEAN WasHigh = Tpl >= TPL_HIGH_LEVEL;
  const BOOLEAN IsHigh = NewTpl >= TPL_HIGH_LEVEL;
  Tpl = NewTpl;
  if (WasHigh != IsHigh) {
    TheHost->Interrupts(IsHigh ? FALSE : TRUE);
  }
}

void Core::Finish(UINTN Token, ServiceCall& Call, EFI_STATUS Status) {
  Call.HasStatus = TRUE;
  Call.Status = Status;
  TheHost->End(Token, Call);
}

void Core::Fail(UINTN Token, const ServiceCall& Call, const char* Reason) {
  TheHost->End(Token, Call);
  TheHost->Fail(Reason);
}

BOOLEAN Core::Injected(ServiceCall& Call, EFI_STATUS& Status) {
  if (!TheHost->Inject(Call, Status)) {
    return FALSE;
  }
  Call.AddDetail("injected", 1);
  return TRUE;
}

}  // namespace fwcore

// The record of a service call and the rules every call follows: recorded
// as it starts, refused after exit from boot services where the service
// belongs to boot time, failed on purpose when the host says so.
#include "Firmware/Core.h"
#include "Firmware/Text.h"

namespace fwcore {

void ServiceCall::AddGuid (const EFI_GUID &Guid) {
  if (GuidCount < ARRAY_SIZE (Guids)) {
    Guids[GuidCount++] = Guid;
  }
}

void ServiceCall::AddDetail (const char *Key, UINT64 V) {
  if (DetailCount < ARRAY_SIZE (Details)) {
    Details[DetailCount++] = { Key, V };
  }
}

void ServiceCall::SetValue (UINT64 V) {
  HasValue = TRUE;
  Value    = V;
}

UINTN Core::Begin (ServiceCall &Call, const char *Name) {
  Call.Name = Name;
  return TheHost->Begin (Call);
}

BOOLEAN Core::Allowed (UINTN Token, const ServiceCall &Call, const char *Kind) {
  if (!Exited) {
    return TRUE;
  }
  Text  Reason;
  Reason.Add (Kind).Char (' ').Add (Call.Name).Add (" called after ExitBootServices");
  Fail (Token, Call, Reason.Get ());
  return FALSE;
}

void Core::Finish (UINTN Token, ServiceCall &Call, EFI_STATUS Status) {
  Call.HasStatus = TRUE;
  Call.Status    = Status;
  TheHost->End (Token, Call);
}

void Core::Fail (UINTN Token, const ServiceCall &Call, const char *Reason) {
  TheHost->End (Token, Call);
  TheHost->Fail (Reason);
}

BOOLEAN Core::Injected (ServiceCall &Call, EFI_STATUS &Status) {
  if (!TheHost->Inject (Call, Status)) {
    return FALSE;
  }
  Call.AddDetail ("injected", 1);
  return TRUE;
}

}  // namespace fwcore

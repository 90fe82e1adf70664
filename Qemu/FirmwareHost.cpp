#include "Qemu/FirmwareHost.h"

#include <Guid/ColdResetNeeded.h>
#include <Guid/GenericVariable.h>
#include <Protocol/Reset.h>

#include "Firmware/Core.h"
#include "Qemu/Console.h"
#include "Qemu/Hardware.h"

namespace fw {

namespace {

constexpr EFI_GUID kColdResetNeededGuid = COLD_RESET_NEEDED_GUID;
constexpr EFI_GUID kLevelHobGuid = EFI_GENERIC_VARIABLE_GUID;
constexpr EFI_GUID kResetArchProtocolGuid = EFI_RESET_ARCH_PROTOCOL_GUID;

constexpr CHAR16 kColdResetNeededName[] = u"ColdResetNeeded";
constexpr CHAR16 kFirmwareVendor[] = u"Brisel QEMU firmware";

BOOLEAN SameText(const char* A, const char* B) {
  while (*A != '\0' && *A == *B) {
    ++A;
    ++B;
  }
  return *A == *B;
}

// One log line per service call, written when the call returns (or right
// before the fault it ends in):
//   svc NAME [GUID ...] [VARIABLE] [KEY=DECIMAL ...] [value=0xHEX] [-> 0xSTATUS]
// with the GUIDs the call passed, the variable name it passed, the call's
// details, the value it returned or wrote, and its status where it returns
// one. The agreement test reads these lines beside the simulator's trace.
void LogCall(const fwcore::ServiceCall& Call) {
  Line L;
  L.Text("svc ").Text(Call.Name);
  for (UINTN I = 0; I < Call.GuidCount; ++I) {
    L.Char(' ').Guid(Call.Guids[I]);
  }
  if (Call.Variable != nullptr) {
    L.Char(' ').Utf16(Call.Variable);
  }
  for (UINTN I = 0; I < Call.DetailCount; ++I) {
    L.Char(' ').Text(Call.Details[I].Key).Char('=').Dec(Call.Details[I].Value);
  }
  if (Call.HasValue) {
    L.Text(" value=").Hex(Call.Value, 2);
  }
  if (Call.HasStatus) {
    L.Text(" -> ").Hex(Call.Status);
  }
  L.Log();
}

class QemuHost final : public fwcore::Host {
 public:
  BOOLEAN FailInstall = FALSE;

  int Enter() override { return 0; }
  void Leave(int) override {}
  UINTN Begin(const fwcore::ServiceCall&) override { return 0; }
  void End(UINTN, const fwcore::ServiceCall& Call) override { LogCall(Call); }

  // fail-install=1: installing the reset architectural protocol fails.
  BOOLEAN Inject(const fwcore::ServiceCall& Call, EFI_STATUS& Status) override {
    if (!FailInstall || !SameText(Call.Name, "InstallMultipleProtocolInterfaces")) {
      return FALSE;
    }
    for (UINTN I = 0; I < Call.GuidCount; ++I) {
      if (fwcore::SameGuid(Call.Guids[I], kResetArchProtocolGuid)) {
        Status = EFI_OUT_OF_RESOURCES;
        return TRUE;
      }
    }
    return FALSE;
  }

  void Fail(const char* Reason) override {
    Line L;
    L.Text(Reason);
    Fault(L);
  }

  BOOLEAN Ended() override { return FALSE; }  // a fault does not return

  // The other reset provider (reset-protocol-present=1) takes the request:
  // the run ends here.
  void ProviderReset(EFI_RESET_TYPE Type) override {
    Line L;
    L.Text("done: the other reset provider's ResetSystem type=").Dec(static_cast<UINT32>(Type)).Report();
    Exit(kExitFinished);
  }

  void Interrupts(BOOLEAN Enable) override {
    if (Enable) {
      __asm__ __volatile__("sti" : : : "memory");
    } else {
      __asm__ __volatile__("cli" : : : "memory");
    }
  }

  // Stall waits for real on channel 2 of the machine's 8254 timer
  // (1.193182 MHz), which needs no interrupt: in mode 0 its output, read
  // back in bit 5 of port 0x61, goes high when the count reaches 0. One
  // count covers at most 65535 ticks (about 55 ms), so a longer wait runs
  // in pieces.
  void Wait(UINTN Microseconds) override {
    while (Microseconds > 0) {
      const UINTN Piece = Microseconds < kPitPieceUs ? Microseconds : kPitPieceUs;
      const UINT32 Ticks = static_cast<UINT32>((Piece * kPitHz + 999999) / 1000000);
      Microseconds -= Piece;
      // Gate on, speaker off; channel 2, low then high byte, mode 0.
      Out8(kPitGatePort, static_cast<UINT8>((In8(kPitGatePort) & ~kPitSpeaker) | kPitGate2));
      Out8(kPitControlPort, 0xB0);
      Out8(kPitChannel2Port, static_cast<UINT8>(Ticks));
      Out8(kPitChannel2Port, static_cast<UINT8>(Ticks >> 8));
      while ((In8(kPitGatePort) & kPitOut2) == 0) {
      }
    }
  }

  BOOLEAN Notify(const fwcore::EventRecord& E) override {
    Line L;
    L.Text("notify event=").Dec(E.Id).Text(" type=").Hex(E.Type).Text(" function=");
    AppendAddress(L, reinterpret_cast<UINTN>(E.Notify)).Log();
    E.Notify(const_cast<fwcore::EventRecord*>(&E), E.Context);
    return TRUE;
  }

  BOOLEAN CallReset(EFI_RESET_SYSTEM Function, EFI_RESET_TYPE Type, EFI_STATUS Status, UINTN DataSize,
                    VOID* Data) override {
    Function(Type, Status, DataSize, Data);
    return TRUE;
  }

  BOOLEAN Installed(EFI_HANDLE, const EFI_GUID&, void*) override { return TRUE; }

  // The virtual address map is the identity: nothing moves.
  void PrepareMove() override {}
  void* Translate(void* Address) override { return Address; }
  void Move() override {}
};

QemuHost mHost;
fwcore::Core mCore;

}  // namespace

// ---------------------------------------------------------------------------

void BuildServices(const Settings& S) {
  mHost.FailInstall = S.FailInstall;
  fwcore::Settings Config{};
  Config.FirmwareVendor = kFirmwareVendor;
  Config.PcdService = TRUE;
  Config.VariableService = TRUE;
  Config.ResetProtocolPresent = S.ResetProtocolPresent;
  Config.ConfigurationTable = TRUE;
  Config.ColdResetFullReset = S.FullReset;
  mCore.Build(mHost, Config);

  mCore.AddHandoffHob();
  if (S.HasLevelHob) {
    mCore.AddGuidHob(kLevelHobGuid, &S.LevelHob, sizeof(S.LevelHob), nullptr);
  }
  mCore.AddEndHob();
  if (S.HasVariable) {
    mCore.SetVariable(kColdResetNeededGuid, kColdResetNeededName, &S.Variable, sizeof(S.Variable), 0);
  }
}

EFI_SYSTEM_TABLE* SystemTable() { return &mCore.SystemTable; }
EFI_HANDLE ImageHandle() { return mCore.ImageHandle(); }
EFI_RESET_SYSTEM FirmwareResetSystem() { return mCore.FirmwareResetSystem(); }
EFI_TPL CurrentTpl() { return mCore.Tpl; }
UINTN OpenEvents() { return mCore.OpenEvents(); }

EFI_HANDLE FindInstalledByDriver(const EFI_GUID& Guid, void** Interface) {
  const fwcore::ProtocolRecord* P = mCore.FindFirst(Guid, mCore.BuildSequence);
  if (P == nullptr) {
    return nullptr;
  }
  if (Interface != nullptr) {
    *Interface = P->Interface;
  }
  return P->Handle;
}

BOOLEAN HandleHasProtocol(EFI_HANDLE Handle, const EFI_GUID& Guid, void** Interface) {
  const fwcore::ProtocolRecord* P = mCore.FindOnHandle(Handle, Guid);
  if (P == nullptr) {
    return FALSE;
  }
  if (Interface != nullptr) {
    *Interface = P->Interface;
  }
  return TRUE;
}

UINTN SignalExitBootServices() { return mCore.SignalExitBootServices(); }

UINTN SignalVirtualAddressChange() {
  UINTN Count = 0;
  const EFI_STATUS Status = mCore.SetVirtualAddressMap(&Count);
  if (EFI_ERROR(Status)) {
    Line L;
    L.Text("the switch to virtual addresses was refused (").Hex(Status).Text("): boot services were not exited");
    Fault(L);
  }
  return Count;
}

BOOLEAN ColdResetNeeded(UINT8& Value) {
  const fwcore::VariableRecord* V = mCore.FindVariable(kColdResetNeededGuid, kColdResetNeededName);
  if (V == nullptr) {
    return FALSE;
  }
  Value = V->Data[0];
  return TRUE;
}

}  // namespace fw

namespace fwcore {

Core& ActiveCore() { return fw::mCore; }

}  // namespace fwcore

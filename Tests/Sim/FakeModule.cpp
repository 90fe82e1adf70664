// A small stand-in for a driver's host build, loaded by HostModule and by
// brisel-sim in the simulator's own tests. It exports what a host module
// exports and does, at load, a few things a reset driver does, so that the
// loader, the fresh-static-data rule and the command line can be tested
// without the real driver:
//   - writes a load counter and its patchable value to port 0xE8;
//   - reads CMOS byte 0x0F, the PCD token 313, the variable
//     "ColdResetNeeded" and looks for the reset architectural protocol;
//   - creates a virtual-address-change event that converts a pointer;
//   - replaces ResetSystem: cold and warm write 0x06 to 0xCF9, shutdown
//     writes SLP_TYP 5 with SLP_EN (0x3400) to PM1_CNT at 0x804, any other
//     type returns;
//   - installs the reset architectural protocol on a new handle and returns
//     that status.
#include <Uefi.h>
#include <Host/HostConnector.h>
#include <Protocol/Pcd.h>
#include <Protocol/VariableAccess.h>

#define EXPORT extern "C" __attribute__((visibility("default")))
#define EXPORT_DATA __attribute__((visibility("default")))

namespace {

const BRISEL_HOST_CONNECTOR* mConnector;
UINT32 mLoads;
EFI_HANDLE mHandle;
EFI_RUNTIME_SERVICES* mRuntime;
EFI_EVENT mVirtualEvent;

EFI_GUID mResetArch = {0x27CFAC88, 0x46CC, 0x11D4, {0x9A, 0x38, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
EFI_GUID mPcd = {0x11B34006, 0xD85B, 0x4D0A, {0xA2, 0x90, 0xD5, 0xA5, 0x71, 0x31, 0x0E, 0xF7}};
EFI_GUID mVariableAccess = {0x85A3C2A8, 0x0B8A, 0x41D9, {0x91, 0x53, 0x14, 0x47, 0xAC, 0x37, 0x5E, 0xFF}};
EFI_GUID mColdResetNeeded = {0xDB4B9AA9, 0x459A, 0x488C, {0xA3, 0xE6, 0x07, 0xE6, 0x3C, 0xF2, 0x03, 0x08}};
CHAR16 mColdResetNeededName[] = u"ColdResetNeeded";

void Out8(UINT16 port, UINT8 v) { mConnector->PortWrite(mConnector->Context, port, 8, v); }
void Out16(UINT16 port, UINT16 v) { mConnector->PortWrite(mConnector->Context, port, 16, v); }
void Out32(UINT16 port, UINT32 v) { mConnector->PortWrite(mConnector->Context, port, 32, v); }
UINT8 In8(UINT16 port) { return static_cast<UINT8>(mConnector->PortRead(mConnector->Context, port, 8)); }

VOID EFIAPI OnVirtualAddressChange(EFI_EVENT, VOID*) {
  mRuntime->ConvertPointer(0, reinterpret_cast<VOID**>(&mRuntime));
}

VOID EFIAPI FakeResetSystem(EFI_RESET_TYPE type, EFI_STATUS, UINTN, VOID*) {
  if (type == EfiResetCold || type == EfiResetWarm) {
    Out8(0xCF9, 0x06);
  } else if (type == EfiResetShutdown) {
    Out16(0x804, 0x3400);
  }
}

}  // namespace

extern "C" {
EXPORT_DATA volatile UINT32 _gPcd_BinaryPatch_PcdDebugPrintErrorLevel = 0x80000004;
}

EXPORT VOID EFIAPI BriselHostAttach(const BRISEL_HOST_CONNECTOR* connector) { mConnector = connector; }

EXPORT EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_HANDLE, EFI_SYSTEM_TABLE* st) {
  ++mLoads;
  Out32(0xE8, mLoads);
  Out32(0xE8, _gPcd_BinaryPatch_PcdDebugPrintErrorLevel);
  Out8(0x70, 0x0F);
  (void)In8(0x71);

  EFI_BOOT_SERVICES* bs = st->BootServices;
  mRuntime = st->RuntimeServices;
  PCD_PROTOCOL* pcd = nullptr;
  if (bs->LocateProtocol(&mPcd, nullptr, reinterpret_cast<VOID**>(&pcd)) == EFI_SUCCESS) (void)pcd->GetBool(313);
  VARIABLE_ACCESS_PROTOCOL* variables = nullptr;
  if (bs->LocateProtocol(&mVariableAccess, nullptr, reinterpret_cast<VOID**>(&variables)) == EFI_SUCCESS) {
    UINT8 value = 0;
    UINT16 size = sizeof value;
    (void)variables->VariableRead(variables, &mColdResetNeeded, mColdResetNeededName, 0, &size, &value);
  }
  VOID* present = nullptr;
  (void)bs->LocateProtocol(&mResetArch, nullptr, &present);
  (void)bs->CreateEvent(EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE, TPL_NOTIFY, OnVirtualAddressChange, nullptr, &mVirtualEvent);
  mRuntime->ResetSystem = FakeResetSystem;
  return bs->InstallMultipleProtocolInterfaces(&mHandle, &mResetArch, nullptr, nullptr);
}

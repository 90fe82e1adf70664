// A calling site at a level the message hook does not take (0x4), compiled
// as the driver's own are and linked with the driver's host build: the
// site's own test of the settled print level must reject exactly what the
// lookup would, and never keep a message from the lookup that settles the
// level. The ports are recorded (reads give all ones: UARTs always ready,
// CMOS scripted), the boot services are a small fake that counts TPL probes.
//
// The driver's library state lives in this process: the whole life of the
// print level, from before its constructor to SetDebugMask after settling,
// is one test, in order.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>

#include <Uefi.h>
#include <Host/HostConnector.h>
#include <Library/DebugLib.h>
#include <Protocol/DebugMask.h>

extern "C" VOID EFIAPI BriselHostAttach(CONST BRISEL_HOST_CONNECTOR* Connector);
EFI_STATUS EFIAPI DebugLevelLibConstructor(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE* SystemTable);

namespace {

std::string gFirstUart;  // bytes written to 0x3F8
std::map<std::uint8_t, std::uint8_t> gCmos;
std::uint8_t gCmosIndex = 0;
int gCmosReads = 0;
EFI_TPL gCallerTpl = TPL_APPLICATION;
int gTplProbes = 0;
EFI_DEBUG_MASK_PROTOCOL* gDebugMask = nullptr;

UINT32 EFIAPI PortRead(VOID*, UINT16 Port, UINT8) {
  if (Port == 0x71) {
    ++gCmosReads;
    return gCmos[gCmosIndex];
  }
  return 0xFFFFFFFFu;
}

VOID EFIAPI PortWrite(VOID*, UINT16 Port, UINT8, UINT32 Value) {
  if (Port == 0x3F8) {
    gFirstUart.push_back(static_cast<char>(Value));
  } else if (Port == 0x70) {
    gCmosIndex = static_cast<std::uint8_t>(Value & 0x7F);
  }
}

UINT32 EFIAPI MemoryRead(VOID*, UINT64, UINT8) { return 0xFFFFFFFFu; }
VOID EFIAPI MemoryWrite(VOID*, UINT64, UINT8, UINT32) {}
VOID EFIAPI Breakpoint(VOID*) {}
VOID EFIAPI SetInterruptFlag(VOID*, BOOLEAN) {}
BOOLEAN EFIAPI GetInterruptFlag(VOID*) { return TRUE; }
VOID EFIAPI Cpuid(VOID*, UINT32, UINT32* Eax, UINT32* Ebx, UINT32* Ecx, UINT32* Edx) { *Eax = *Ebx = *Ecx = *Edx = 0; }

const BRISEL_HOST_CONNECTOR kConnector = {
    nullptr, PortRead, PortWrite, MemoryRead, MemoryWrite, Breakpoint, SetInterruptFlag, GetInterruptFlag, Cpuid,
};

EFI_TPL EFIAPI RaiseTpl(EFI_TPL NewTpl) {
  EXPECT_EQ(NewTpl, 31u);  // TPL_HIGH_LEVEL
  ++gTplProbes;
  return gCallerTpl;
}

VOID EFIAPI RestoreTpl(EFI_TPL OldTpl) { EXPECT_EQ(OldTpl, gCallerTpl); }

EFI_STATUS EFIAPI InstallMultipleProtocolInterfaces(EFI_HANDLE* Handle, ...) {
  VA_LIST marker;
  VA_START(marker, Handle);
  VA_ARG(marker, EFI_GUID*);
  gDebugMask = VA_ARG(marker, EFI_DEBUG_MASK_PROTOCOL*);
  VA_END(marker);
  return EFI_SUCCESS;
}

// The print level registers for exit from boot services when its
// constructor leaves the level unsettled; the exit never comes here.
EFI_STATUS EFIAPI CreateEvent(UINT32, EFI_TPL, EFI_EVENT_NOTIFY, VOID*, EFI_EVENT* Event) {
  static int event;
  *Event = &event;
  return EFI_SUCCESS;
}

__attribute__((noinline)) void LoadMessage() { DEBUG((DEBUG_LOAD, "load %d\n", 7)); }

// The bytes the first UART sent and the TPL probes made by one message.
struct Effect {
  std::string text;
  int probes;
};

Effect Message() {
  gFirstUart.clear();
  gTplProbes = 0;
  LoadMessage();
  return {gFirstUart, gTplProbes};
}

TEST(DebugCallingSite, RejectsOnlyWhatTheSettledLevelRejects) {
  BriselHostAttach(&kConnector);

  // Before the constructor the lookup gives the image's level, unsettled.
  _gPcd_BinaryPatch_PcdDebugPrintErrorLevel = 0x4;
  EXPECT_EQ(Message().text, "load 7\r\n") << "before the constructor";
  _gPcd_BinaryPatch_PcdDebugPrintErrorLevel = 0;

  // No hand-off block, constructed at TPL_NOTIFY: unsettled, level 0.
  // CMOS holds 0x80000042, without bit 0x4.
  gCmos = {{0x7A, 0x42}, {0x7B, 0x00}, {0x7C, 0x00}, {0x7D, 0x80}};
  static EFI_BOOT_SERVICES bootServices = {};
  bootServices.RaiseTPL = RaiseTpl;
  bootServices.RestoreTPL = RestoreTpl;
  bootServices.CreateEvent = CreateEvent;
  bootServices.InstallMultipleProtocolInterfaces = InstallMultipleProtocolInterfaces;
  static EFI_CONFIGURATION_TABLE noHobList = {};
  static EFI_SYSTEM_TABLE systemTable = {};
  systemTable.BootServices = &bootServices;
  systemTable.NumberOfTableEntries = 1;
  systemTable.ConfigurationTable = &noHobList;
  static int imageHandle;
  gCallerTpl = 16;  // TPL_NOTIFY
  ASSERT_EQ(DebugLevelLibConstructor(&imageHandle, &systemTable), EFI_SUCCESS);
  ASSERT_NE(gDebugMask, nullptr);
  EXPECT_EQ(gCmosReads, 0);

  // Every message probes the TPL until one at or below TPL_CALLBACK
  // settles the level; that one reads CMOS and is filtered by its level.
  Effect effect = Message();
  EXPECT_EQ(effect.probes, 1) << "unsettled at TPL_NOTIFY";
  EXPECT_EQ(effect.text, "");
  gCallerTpl = 8;  // TPL_CALLBACK
  effect = Message();
  EXPECT_EQ(effect.probes, 1) << "the settling message";
  EXPECT_EQ(effect.text, "");
  EXPECT_EQ(gCmosReads, 4);

  // Settled at 0x80000042: rejected, no probe.
  effect = Message();
  EXPECT_EQ(effect.probes, 0);
  EXPECT_EQ(effect.text, "");

  // SetDebugMask on the settled level takes effect at the next message, both
  // ways; bits above 31 are dropped.
  ASSERT_EQ(gDebugMask->SetDebugMask(gDebugMask, 0x4), EFI_SUCCESS);
  effect = Message();
  EXPECT_EQ(effect.probes, 0);
  EXPECT_EQ(effect.text, "load 7\r\n") << "after SetDebugMask (0x4)";
  ASSERT_EQ(gDebugMask->SetDebugMask(gDebugMask, 0x400000000ull), EFI_SUCCESS);
  effect = Message();
  EXPECT_EQ(effect.probes, 0);
  EXPECT_EQ(effect.text, "") << "after SetDebugMask (bit 34 only)";
  EXPECT_EQ(gCmosReads, 4);

  BriselHostAttach(nullptr);
}

}  // namespace

// The cost of a debug message that the settled print level rejects: a
// message at DEBUG_LOAD (0x4, no bit of the hook levels 0x80000042) with
// the print level at 0x80000042, so nothing is formatted and nothing is
// written. Run under callgrind (Tools/bench.sh): RejectedDebugMessage holds
// nothing but the calling site, so its inclusive instruction count divided
// by the number of calls is the cost from the calling site to the return.
#include <cstdio>
#include <cstdlib>

#include <Uefi.h>
#include <Library/DebugLib.h>

// The driver's print level library, linked in from the driver's host build;
// its patchable initial level is declared by the default variant's AutoGen.h.
EFI_STATUS EFIAPI DebugLevelLibConstructor(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE* SystemTable);

namespace {

EFI_STATUS EFIAPI InstallMultipleProtocolInterfaces(EFI_HANDLE*, ...) { return EFI_SUCCESS; }

}  // namespace

extern "C" __attribute__((noinline)) void RejectedDebugMessage(int value) {
  DEBUG((DEBUG_LOAD, "rejected message %d\n", value));
}

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 1000;

  // Settle the level from the image value, as a build with
  // PcdDebugPrintErrorLevel 0x80000042 does at load.
  _gPcd_BinaryPatch_PcdDebugPrintErrorLevel = 0x80000042;
  static EFI_BOOT_SERVICES bootServices = {};
  bootServices.InstallMultipleProtocolInterfaces = InstallMultipleProtocolInterfaces;
  static EFI_SYSTEM_TABLE systemTable = {};
  systemTable.BootServices = &bootServices;
  static int imageHandle;
  if (EFI_ERROR(DebugLevelLibConstructor(&imageHandle, &systemTable))) {
    std::fprintf(stderr, "the print level constructor failed\n");
    return 1;
  }

  for (int i = 0; i < calls; ++i) {
    RejectedDebugMessage(i);
  }
  std::printf("%d rejected messages\n", calls);
  return 0;
}

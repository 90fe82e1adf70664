// The QEMU firmware's main line: read the command line, set CMOS, load the
// embedded driver image, hand it the system table, then (as asked) signal
// exit from boot services and the switch to virtual addresses, call
// ResetSystem through the runtime services table, and report what the
// firmware saw. The README in this folder gives the report lines.
#include <Uefi.h>
#include <Protocol/DebugMask.h>
#include <Protocol/Reset.h>

#include "Qemu/CommandLine.h"
#include "Qemu/Console.h"
#include "Qemu/Exceptions.h"
#include "Qemu/Hardware.h"
#include "Qemu/ImageLoader.h"
#include "Qemu/Pci.h"
#include "Qemu/FirmwareHost.h"

extern "C" const UINT8 gDriverImage[];
extern "C" const UINT8 gDriverImageEnd[];

namespace fw {

namespace {

// The driver runs from here: a fresh, 4 KiB aligned buffer in the
// firmware's zeroed memory, far from the image's preferred base (which
// lies above 4 GiB), so that its relocations matter.
alignas(4096) UINT8 mLoadBuffer[1024 * 1024];

// Multiboot information record (the fields used).
struct MultibootInfo {
  UINT32 Flags;
  UINT32 MemoryLower;
  UINT32 MemoryUpper;
  UINT32 BootDevice;
  UINT32 CommandLine;  // physical address of a NUL-terminated string
};
constexpr UINT32 kMultibootLoaderMagic = 0x2BADB002;
constexpr UINT32 kMultibootCommandLine = 1u << 2;

constexpr EFI_GUID kResetArchProtocolGuid = EFI_RESET_ARCH_PROTOCOL_GUID;
constexpr EFI_GUID kDebugMaskProtocolGuid = EFI_DEBUG_MASK_PROTOCOL_GUID;

// The CMOS bytes the driver reads: the console speed and the print level.
constexpr UINT8 kWatchedCmos[] = {0x6F, 0x7A, 0x7B, 0x7C, 0x7D};

// The board's PM registers the driver uses (behind the index/data pair
// 0xCD6/0xCD7): reset behaviour, and the ACPI PM1 event, PM1 control and
// GPE0 block bases. QEMU's machines have no such registers; the report
// shows what the ports answer.
constexpr UINT16 kPmIndexPort = 0xCD6;
constexpr UINT16 kPmDataPort = 0xCD7;
constexpr UINT8 kWatchedPm[] = {0x10, 0x60, 0x61, 0x62, 0x63, 0x68, 0x69};
constexpr UINT16 kResetControlPort = 0xCF9;

UINT8 PmRead(UINT8 Index) {
  Out8(kPmIndexPort, Index);
  return In8(kPmDataPort);
}

UINT8 CmosRead(UINT8 Offset) {
  Out8(kCmosIndexPort, Offset);
  return In8(kCmosDataPort);
}

void CmosWrite(UINT8 Offset, UINT8 Value) {
  Out8(kCmosIndexPort, Offset);
  Out8(kCmosDataPort, Value);
}

struct UartRegisters {
  UINT8 Lcr, Ier, Iir, Mcr, Lsr, Msr;
  UINT16 Divisor;
};

// Reads a UART's registers and leaves it as it was: the divisor latch is
// read with DLAB set for the two reads only, IER with DLAB clear.
UartRegisters ReadUart(UINT16 Base) {
  UartRegisters R;
  R.Lcr = In8(Base + kUartLcr);
  Out8(Base + kUartLcr, R.Lcr | kLcrDlab);
  const UINT8 Dll = In8(Base + kUartDll);
  const UINT8 Dlm = In8(Base + kUartDlm);
  R.Divisor = static_cast<UINT16>(Dlm << 8 | Dll);
  Out8(Base + kUartLcr, R.Lcr & static_cast<UINT8>(~kLcrDlab));
  R.Ier = In8(Base + kUartIer);
  Out8(Base + kUartLcr, R.Lcr);
  R.Iir = In8(Base + kUartIir);
  R.Mcr = In8(Base + kUartMcr);
  R.Lsr = In8(Base + kUartLsr);
  R.Msr = In8(Base + kUartMsr);
  return R;
}

void ReportUart(const char* When, UINT16 Base, const UartRegisters& R) {
  Line L;
  L.Text(When).Text(" uart ").Hex(Base).Text(" lcr=").Hex(R.Lcr, 2).Text(" divisor=").Dec(R.Divisor);
  L.Text(" ier=").Hex(R.Ier, 2).Text(" iir=").Hex(R.Iir, 2).Text(" mcr=").Hex(R.Mcr, 2);
  L.Text(" lsr=").Hex(R.Lsr, 2).Text(" msr=").Hex(R.Msr, 2).Report();
}

void ReportVariable(Line& L) {
  UINT8 Value;
  L.Text(" variable=");
  if (ColdResetNeeded(Value)) {
    L.Hex(Value, 2);
  } else {
    L.Text("absent");
  }
}

}  // namespace

[[noreturn]] void Exit(UINT8 Code) {
  Out8(kDebugExitPort, Code);
  for (;;) {
    __asm__ __volatile__("cli; hlt");
  }
}

[[noreturn]] void Fault(Line& Reason) {
  Line L;
  L.Text("fault ").Append(Reason).Report();
  Exit(kExitFault);
}

}  // namespace fw

extern "C" void FirmwareMain(UINT32 Magic, UINT32 InfoAddress) {
  using namespace fw;
  InstallExceptionHandlers();
  // Every line of both 8259 interrupt controllers masked (operation control
  // word 1 at each data port), before the first log line, so that these
  // writes are not taken for the driver's: the firmware sets the interrupt
  // flag below TPL_HIGH_LEVEL and has no interrupt handlers.
  constexpr UINT16 kPic1Data = 0x21;
  constexpr UINT16 kPic2Data = 0xA1;
  Out8(kPic1Data, 0xFF);
  Out8(kPic2Data, 0xFF);

  const MultibootInfo* Info = reinterpret_cast<const MultibootInfo*>(static_cast<UINTN>(InfoAddress));
  const char* CommandLine = nullptr;
  if (Magic == kMultibootLoaderMagic && (Info->Flags & kMultibootCommandLine) != 0) {
    CommandLine = reinterpret_cast<const char*>(static_cast<UINTN>(Info->CommandLine));
  }

  {
    Line L;
    L.Text("start command-line=").Text(CommandLine == nullptr ? "(none)" : CommandLine).Log();
  }
  Settings S;
  Line Error;
  if (Magic != kMultibootLoaderMagic) {
    Error.Text("not started by a Multiboot loader (EAX ").Hex(Magic).Char(')');
    Fault(Error);
  }
  if (!ParseCommandLine(CommandLine, S, Error)) {
    Fault(Error);
  }

  // What the machine holds before this firmware changes anything.
  UINT8 CmosBefore[ARRAY_SIZE(kWatchedCmos)];
  for (UINTN I = 0; I < ARRAY_SIZE(kWatchedCmos); ++I) {
    CmosBefore[I] = CmosRead(kWatchedCmos[I]);
  }
  UINT8 PmBefore[ARRAY_SIZE(kWatchedPm)];
  for (UINTN I = 0; I < ARRAY_SIZE(kWatchedPm); ++I) {
    PmBefore[I] = PmRead(kWatchedPm[I]);
  }
  const UINT8 ResetControlBefore = In8(kResetControlPort);
  const UartRegisters Com1Before = ReadUart(kCom1);
  const UartRegisters Com2Before = ReadUart(kCom2);

  for (UINTN I = 0; I < S.CmosCount; ++I) {
    CmosWrite(S.Cmos[I].Offset, S.Cmos[I].Value);
  }
  UINT8 CmosAfter[ARRAY_SIZE(S.Cmos)];
  for (UINTN I = 0; I < S.CmosCount; ++I) {
    CmosAfter[I] = CmosRead(S.Cmos[I].Offset);
  }

  if (S.PciUartFifo) {
    PciLocation Uart;
    const UINT16 Base = FindPciUart(Uart) ? PciUartIoBase(Uart) : 0;
    if (Base == 0 || (PciRead16(Uart, 0x04) & 1) == 0) {
      Error.Text("pci-uart-fifo=1: no PCI 16550 UART decoding an I/O BAR");
      Fault(Error);
    }
    constexpr UINT8 kFcrFifoEnable = 0x01;
    Out8(Base + kUartIir, kFcrFifoEnable);  // FCR shares the IIR's offset
  }

  LoadedImage Image;
  Line Problem;
  Problem.Text("image: ");
  if (!LoadPeImage(gDriverImage, static_cast<UINTN>(gDriverImageEnd - gDriverImage), mLoadBuffer, sizeof(mLoadBuffer),
                   Image, Problem)) {
    Fault(Problem);
  }
  SetImageRange(reinterpret_cast<UINTN>(Image.Base), Image.Size);
  BuildServices(S);

  EFI_SYSTEM_TABLE* St = SystemTable();
  // The PCI configuration address as the driver will find it (the BIOS's
  // last value, or ours after pci-uart-fifo=1): the driver saves and
  // restores it around its configuration accesses.
  constexpr UINT16 kPciConfigAddressPort = 0xCF8;
  const UINT32 ConfigAddressBefore = In32(kPciConfigAddressPort);
  {
    Line L;
    L.Text("enter image+").Hex(reinterpret_cast<UINTN>(Image.EntryPoint) - reinterpret_cast<UINTN>(Image.Base)).Log();
  }
  const EFI_STATUS LoadStatus = Image.EntryPoint(ImageHandle(), St);

  // The report: first what was there before, then what the load did.
  {
    Line L;
    L.Text("before cmos");
    for (UINTN I = 0; I < ARRAY_SIZE(kWatchedCmos); ++I) {
      L.Char(' ').Hex(kWatchedCmos[I], 2).Char('=').Hex(CmosBefore[I], 2);
    }
    L.Report();
  }
  {
    Line L;
    L.Text("before pm");
    for (UINTN I = 0; I < ARRAY_SIZE(kWatchedPm); ++I) {
      L.Char(' ').Hex(kWatchedPm[I], 2).Char('=').Hex(PmBefore[I], 2);
    }
    L.Text(" reset-control=").Hex(ResetControlBefore, 2).Report();
  }
  {
    Line L;
    L.Text("before pci config-address=").Hex(ConfigAddressBefore, 8).Report();
  }
  ReportUart("before", kCom1, Com1Before);
  ReportUart("before", kCom2, Com2Before);
  if (S.CmosCount > 0) {
    Line L;
    L.Text("cmos set");
    for (UINTN I = 0; I < S.CmosCount; ++I) {
      L.Char(' ').Hex(S.Cmos[I].Offset, 2).Char('=').Hex(CmosAfter[I], 2);
    }
    L.Report();
  }
  {
    Line L;
    L.Text("image base=").Hex(reinterpret_cast<UINTN>(Image.Base)).Text(" preferred=").Hex(Image.PreferredBase);
    L.Text(" size=")
        .Hex(Image.Size)
        .Text(" relocations=")
        .Dec(Image.Relocations)
        .Text(" subsystem=")
        .Dec(Image.Subsystem);
    L.Text(" entry=");
    AppendAddress(L, reinterpret_cast<UINTN>(Image.EntryPoint)).Report();
  }

  const BOOLEAN Loaded = !EFI_ERROR(LoadStatus);
  {
    Line L;
    L.Text("load status=").Hex(LoadStatus).Text(" reset-system=");
    const UINTN Entry = reinterpret_cast<UINTN>(St->RuntimeServices->ResetSystem);
    if (St->RuntimeServices->ResetSystem == FirmwareResetSystem()) {
      L.Text("firmware");
    } else if (Entry - reinterpret_cast<UINTN>(Image.Base) < Image.Size) {
      L.Text("driver");
    } else {
      L.Text("other");
    }
    void* Interface = nullptr;
    EFI_HANDLE Reset = FindInstalledByDriver(kResetArchProtocolGuid, &Interface);
    L.Text(" reset-protocol=");
    if (Reset == nullptr) {
      L.Text("absent");
    } else {
      L.Text(Interface == nullptr ? "installed" : "installed-with-interface");
    }
    // The level in force, from the debug mask protocol on the image handle
    // (only while the image stays loaded).
    L.Text(" debug-mask=");
    void* Mask = nullptr;
    if (Loaded && HandleHasProtocol(ImageHandle(), kDebugMaskProtocolGuid, &Mask) && Mask != nullptr) {
      auto* Protocol = static_cast<EFI_DEBUG_MASK_PROTOCOL*>(Mask);
      UINTN Level = 0;
      const EFI_STATUS Status = Protocol->GetDebugMask(Protocol, &Level);
      if (EFI_ERROR(Status)) {
        L.Text("error-").Hex(Status);
      } else {
        L.Hex(Level, 8);
      }
    } else {
      L.Text("absent");
    }
    L.Text(" events=").Dec(OpenEvents()).Text(" tpl=").Dec(CurrentTpl());
    L.Report();
  }
  ReportUart("after", kCom1, ReadUart(kCom1));
  ReportUart("after", kCom2, ReadUart(kCom2));
  ReportPciUart("after");

  if (!Loaded) {
    Line L;
    L.Text("done: the load failed, ResetSystem not called");
    ReportVariable(L);
    L.Report();
    Exit(kExitFinished);
  }

  if (S.ExitBootServices) {
    Line L;
    L.Text("exit-boot-services notifications=").Dec(SignalExitBootServices()).Report();
  }
  if (S.VirtualAddressChange) {
    Line L;
    L.Text("virtual-address-change notifications=").Dec(SignalVirtualAddressChange()).Report();
  }

  if (!S.HasReset) {
    Line L;
    L.Text("done: loaded, ResetSystem not called");
    ReportVariable(L);
    L.Report();
    Exit(kExitFinished);
  }

  {
    Line L;
    L.Text("calling ResetSystem type=").Dec(S.ResetType);
    ReportVariable(L);
    L.Report();
  }
  St->RuntimeServices->ResetSystem(static_cast<EFI_RESET_TYPE>(S.ResetType), EFI_SUCCESS, 0, nullptr);
  {
    Line L;
    L.Text("done: ResetSystem type=").Dec(S.ResetType).Text(" returned");
    ReportVariable(L);
    L.Report();
  }
  Exit(kExitFinished);
}

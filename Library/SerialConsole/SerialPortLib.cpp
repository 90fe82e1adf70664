/** @file
  Serial console on two 16550-compatible UARTs, the first at 0x3F8 and the
  second at 0x2F8: every byte goes to both, first port first, polled, 8 data
  bits, no parity, 1 stop bit, at the speed that bits 2:1 of CMOS byte 0x6F
  select. The console keeps no state of its ports between calls: whether a
  port is set up is read from the port itself each time.

  Both ports run at one speed and are filled in lockstep: a burst starts only
  when both transmitters are empty, and then holds as many bytes as both
  ports' transmit FIFOs take, so no byte of a burst waits for the line.

  The two console ports are the board's legacy UARTs on the I/O bus in
  every build. A memory-mapped configuration describes the UART the
  register base lookup finds (on PCI), never 0x3F8 and 0x2F8: as memory
  addresses those lie in page 0, which is RAM (the real-mode interrupt
  vector table), not a device.

  Under the operating system the lookup does not look again: configuration
  space is then the operating system's, and another processor may be
  between its own 0xCF8 write and its 0xCFC access. The lookup returns what
  it last found at boot time; a memory-mapped base is converted when the
  operating system switches to virtual addresses, and is dropped (no output
  from exit from boot services on) when the event that converts it could
  not be created, so that no access ever goes to an unmapped physical
  address. Firmware converts only addresses in runtime memory: at load, the
  memory-mapped UART's registers are added to the memory space map as
  runtime memory-mapped I/O through the DXE services, so that the operating
  system maps them and the conversion succeeds.
**/
#include <Uefi.h>
#include <Library/DxeServicesTableLib.h>
#include <Library/IoLib.h>
#include <Library/PcdLib.h>
#include <Library/PlatformHookLib.h>
#include <Library/SerialPortLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

#include "PciSerialDiscovery.h"
#include "SerialConsole.h"
#include "Uart16550.h"

//
// The console ports, in the order every byte is written.
//
#define SERIAL_CONSOLE_FIRST_PORT  0x3F8
#define SERIAL_CONSOLE_SECOND_PORT 0x2F8

STATIC CONST UINTN mSerialConsolePorts[] = {
  SERIAL_CONSOLE_FIRST_PORT,
  SERIAL_CONSOLE_SECOND_PORT};

//
// CMOS: offset written to the index port, value read from the data port.
// Bits 2:1 of the serial speed byte select the line speed.
//
#define CMOS_INDEX_PORT          0x70
#define CMOS_DATA_PORT           0x71
#define CMOS_SERIAL_SPEED        0x6F
#define CMOS_SERIAL_SPEED_SELECT (BIT2 | BIT1)
#define CMOS_SERIAL_SPEED_SHIFT  1

//
// Line speeds by the value of CMOS_SERIAL_SPEED_SELECT, in bit/s.
//
STATIC CONST UINT32 mSerialBaudRates[] = {
  115200, // 00
  57600,  // 01
  19200,  // 10
  9600    // 11
};

//
// With memory-mapped registers: the access width that selects 32-bit
// accesses (any other width gives 8-bit accesses).
//
#define SERIAL_REGISTER_ACCESS_WIDTH_32 32

//
// Every wait on a UART is bounded, counted in status reads. A port access
// takes about 1 us on this bus, so the bound is about 200 ms: a full 64-byte
// FIFO and the shift register drain in 68 ms at 9600 bit/s (10 bits a
// character), a 16-byte one in 18 ms, so a working UART always gets there
// first, with the bound nearly three times the longest drain. A port that
// nobody decodes reads 0xFF and passes at the first read. When the bound
// expires the wait gives up and the caller goes on as if the port were
// ready: the bytes then written to that port may be lost, but a UART that
// never drains cannot hold the board, and above all its reset path, for
// longer than the bound.
//
// The waits for the modem status (with hardware flow control) have the same
// bound, in modem status reads: the far end decides when output may go on,
// but a port with no cable, or a far end that never gets ready, must not
// hold a reset for ever.
//
#define UART_POLL_LIMIT 200000

//
// A console port during one write. Once a wait on the port has expired, the
// port is given up for that kind of wait for the rest of the write: those
// waits pass at once, as if it were ready, so a stuck UART or a missing
// cable costs a write one bound rather than one per burst or per byte. The
// two kinds are given up apart: a port whose far end never gets ready still
// drains its transmitter, and its empty-transmitter waits still pace the
// bursts so that no byte overruns its FIFO. The next write tries the port
// again (the console keeps nothing between calls, and a cable may have been
// plugged in meanwhile), so each message costs at most one bound of each
// kind per port.
//
typedef struct {
  UINTN   Base;
  BOOLEAN LineStatusGivenUp;
  BOOLEAN ModemStatusGivenUp;
} SERIAL_CONSOLE_PORT;

//
// The register base the lookup last found at boot time, which it returns
// after exit from boot services. With memory-mapped registers it is
// converted to its virtual address by mSerialVirtualAddressChangeEvent's
// notification (0 when the conversion fails); without that event it is not
// used after exit.
//
STATIC UINTN     mSerialRegisterBase              = 0;
STATIC EFI_EVENT mSerialVirtualAddressChangeEvent = nullptr;

STATIC
BOOLEAN
IsConsolePort (
  IN UINTN Base
)
{
  UINTN Index;

  for (Index = 0; Index < ARRAY_SIZE (mSerialConsolePorts); Index++) {
    if (Base == mSerialConsolePorts[Index]) {
      return TRUE;
    }
  }

  return FALSE;
}

//
// Whether the registers at Base are memory-mapped: those of a discovered
// UART in a memory-mapped configuration; the console ports never are.
//
STATIC
BOOLEAN
UartIsMemoryMapped (
  IN UINTN Base
)
{
  return (BOOLEAN)(PcdGetBool (PcdSerialUseMmio) && !IsConsolePort (Base));
}

UINT8
EFIAPI
UartReadRegister (
  IN UINTN Base,
  IN UINTN Offset
)
{
  UINTN Address;

  Address = Base + Offset * PcdGet32 (PcdSerialRegisterStride);
  if (!UartIsMemoryMapped (Base)) {
    return IoRead8 (Address);
  }

  if (PcdGet8 (PcdSerialRegisterAccessWidth) == SERIAL_REGISTER_ACCESS_WIDTH_32) {
    return (UINT8)MmioRead32 (Address);
  }

  return MmioRead8 (Address);
}

VOID
  EFIAPI
  UartWriteRegister (
    IN UINTN Base,
    IN UINTN Offset,
    IN UINT8 Value
  )
{
  UINTN Address;

  Address = Base + Offset * PcdGet32 (PcdSerialRegisterStride);
  if (!UartIsMemoryMapped (Base)) {
    IoWrite8 (Address, Value);
  } else if (PcdGet8 (PcdSerialRegisterAccessWidth) == SERIAL_REGISTER_ACCESS_WIDTH_32) {
    MmioWrite32 (Address, Value);
  } else {
    MmioWrite8 (Address, Value);
  }
}

BOOLEAN
EFIAPI
UartWritable (
  IN UINTN Base
)
{
  UINT8 ModemStatus;

  if (!PcdGetBool (PcdSerialUseHardwareFlowControl)) {
    return TRUE;
  }

  ModemStatus = (UINT8)(UartReadRegister (Base, UART_MSR) & (UART_MSR_DSR | UART_MSR_CTS));
  if (PcdGetBool (PcdSerialDetectCable)) {
    //
    // A cable must be present (DSR) and the far end ready (CTS).
    //
    return ModemStatus == (UART_MSR_DSR | UART_MSR_CTS);
  }

  //
  // Without cable detection only a device that is there (DSR) and not ready
  // (no CTS) holds the output back; with no device attached it goes out.
  //
  return ModemStatus != UART_MSR_DSR;
}

UINTN
EFIAPI
FindSerialRegisterBase (
  VOID
)
{
  CONST UINT8 *DeviceList;
  BOOLEAN      Fixed;

  //
  // Read as bytes: the list is a byte array of the configuration and need
  // not be aligned for the entry's 16-bit field.
  //
  DeviceList = (CONST UINT8 *)PcdGetPtr (PcdSerialPciDeviceInfo);
  Fixed      = (BOOLEAN)(DeviceList[OFFSET_OF (PCI_SERIAL_DEVICE_ENTRY, Device)] == PCI_SERIAL_DEVICE_LIST_END);

  //
  // A fixed port base is the same at boot time and under the operating
  // system: nothing to look up or convert.
  //
  if (Fixed && !PcdGetBool (PcdSerialUseMmio)) {
    return (UINTN)PcdGet64 (PcdSerialRegisterBase);
  }

  if (EfiAtRuntime ()) {
    if (PcdGetBool (PcdSerialUseMmio) && (mSerialVirtualAddressChangeEvent == NULL)) {
      return 0;
    }

    return mSerialRegisterBase;
  }

  mSerialRegisterBase = Fixed ? (UINTN)PcdGet64 (PcdSerialRegisterBase) : DiscoverPciSerialRegisterBase ();
  return mSerialRegisterBase;
}

//
// The switch to virtual addresses: the memory-mapped register base moves to
// its virtual address. One that cannot be converted is dropped, and output
// stops, rather than go to a physical address that is no longer mapped.
//
STATIC
VOID
  EFIAPI
  SerialVirtualAddressChangeNotify (
    IN EFI_EVENT Event,
    IN VOID     *Context
  )
{
  VOID *Address;

  if ((mSerialRegisterBase == 0) || !UartIsMemoryMapped (mSerialRegisterBase)) {
    return;
  }

  Address = (VOID *)mSerialRegisterBase;
  if (EFI_ERROR (gRT->ConvertPointer (0, &Address))) {
    mSerialRegisterBase = 0;
    return;
  }

  mSerialRegisterBase = (UINTN)Address;
}

//
// The memory space attributes of the memory-mapped UART's registers:
// uncached, and mapped for the operating system's runtime.
//
#define SERIAL_MMIO_ATTRIBUTES (EFI_MEMORY_UC | EFI_MEMORY_RUNTIME)
#define SERIAL_PAGE_MASK       (EFI_PAGE_SIZE - 1)

//
// Marks the pages that hold the registers at Base as runtime memory-mapped
// I/O in the memory space map: added as memory-mapped I/O when nobody has
// added them yet, the capabilities widened when the range lacks them, then
// the attributes set. Returns the first error.
//
STATIC
EFI_STATUS
AddRuntimeRegisterSpace (
  IN UINTN Base
)
{
  EFI_STATUS                      Status;
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR Descriptor;
  UINT64                          Start;
  UINT64                          End;
  UINT64                          Length;
  UINT64                          LastWidth;

  if (gDS == NULL) {
    return EFI_UNSUPPORTED;
  }

  LastWidth = (PcdGet8 (PcdSerialRegisterAccessWidth) == SERIAL_REGISTER_ACCESS_WIDTH_32) ? sizeof (UINT32) : sizeof (UINT8);
  Start     = Base & ~(UINT64)SERIAL_PAGE_MASK;
  End       = Base + (UART_REGISTER_COUNT - 1) * (UINT64)PcdGet32 (PcdSerialRegisterStride) + LastWidth;
  Length    = ((End + SERIAL_PAGE_MASK) & ~(UINT64)SERIAL_PAGE_MASK) - Start;

  Status = gDS->GetMemorySpaceDescriptor (Start, &Descriptor);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  if (Descriptor.GcdMemoryType == EfiGcdMemoryTypeNonExistent) {
    Status = gDS->AddMemorySpace (EfiGcdMemoryTypeMemoryMappedIo, Start, Length, SERIAL_MMIO_ATTRIBUTES);
    if (EFI_ERROR (Status)) {
      return Status;
    }

    Descriptor.Attributes = 0;
  } else if (Descriptor.GcdMemoryType != EfiGcdMemoryTypeMemoryMappedIo) {
    return EFI_UNSUPPORTED;
  } else if ((Descriptor.Capabilities & SERIAL_MMIO_ATTRIBUTES) != SERIAL_MMIO_ATTRIBUTES) {
    if (gDS->Hdr.HeaderSize < sizeof (EFI_DXE_SERVICES)) {
      return EFI_UNSUPPORTED;
    }

    Status = gDS->SetMemorySpaceCapabilities (Start, Length, Descriptor.Capabilities | SERIAL_MMIO_ATTRIBUTES);
    if (EFI_ERROR (Status)) {
      return Status;
    }
  }

  return gDS->SetMemorySpaceAttributes (Start, Length, Descriptor.Attributes | SERIAL_MMIO_ATTRIBUTES);
}

EFI_STATUS
EFIAPI
DualUartSerialPortLibConstructor (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE *SystemTable
)
{
  //
  // Port registers need no conversion.
  //
  if (!PcdGetBool (PcdSerialUseMmio)) {
    return EFI_SUCCESS;
  }

  //
  // The UART the initialisation found; a range the memory space map does
  // not take is not runtime memory, so its conversion fails later and the
  // output stops at the switch to virtual addresses.
  //
  if ((mSerialRegisterBase != 0) && UartIsMemoryMapped (mSerialRegisterBase)) {
    AddRuntimeRegisterSpace (mSerialRegisterBase);
  }

  return gBS->CreateEvent (
    EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE,
    TPL_NOTIFY,
    SerialVirtualAddressChangeNotify,
    NULL,
    &mSerialVirtualAddressChangeEvent
  );
}

EFI_STATUS
EFIAPI
DualUartSerialPortLibDestructor (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE *SystemTable
)
{
  if (mSerialVirtualAddressChangeEvent == NULL) {
    return EFI_SUCCESS;
  }

  return gBS->CloseEvent (mSerialVirtualAddressChangeEvent);
}

//
// Waits until all of Bits are set in the LSR of the port at Base, for at
// most UART_POLL_LIMIT reads. Returns FALSE when the bound expired.
//
STATIC
BOOLEAN
WaitForLineStatus (
  IN UINTN Base,
  IN UINT8 Bits
)
{
  UINTN Polls;

  for (Polls = 0; Polls < UART_POLL_LIMIT; Polls++) {
    if ((UartReadRegister (Base, UART_LSR) & Bits) == Bits) {
      return TRUE;
    }
  }

  return FALSE;
}

//
// The same wait on a console port during a write; a port whose line status
// was given up passes at once, and one whose wait expires is given up.
//
STATIC
VOID
WaitForPortLineStatus (
  IN OUT SERIAL_CONSOLE_PORT *Port,
  IN UINT8                    Bits
)
{
  if (!Port->LineStatusGivenUp && !WaitForLineStatus (Port->Base, Bits)) {
    Port->LineStatusGivenUp = TRUE;
  }
}

//
// Waits until at least one of the Count ports may take a byte, for at most
// UART_POLL_LIMIT modem status reads; a port whose modem status was given
// up counts as ready. When the bound expires, the modem status of every
// port waited on is given up.
//
STATIC
VOID
WaitForWritablePort (
  IN OUT SERIAL_CONSOLE_PORT *Ports,
  IN UINTN                    Count
)
{
  UINTN Polls;
  UINTN Index;

  for (Polls = 0; Polls < UART_POLL_LIMIT; Polls += Count) {
    for (Index = 0; Index < Count; Index++) {
      if (Ports[Index].ModemStatusGivenUp || UartWritable (Ports[Index].Base)) {
        return;
      }
    }
  }

  for (Index = 0; Index < Count; Index++) {
    Ports[Index].ModemStatusGivenUp = TRUE;
  }
}

//
// FIFOs off first, then on as configured. The configuration's FIFO reset
// bits are not written.
//
STATIC
VOID
WriteFifoControl (
  IN UINTN Base
)
{
  UartWriteRegister (Base, UART_FCR, 0);
  UartWriteRegister (Base, UART_FCR, (UINT8)(PcdGet8 (PcdSerialFifoControl) & (UART_FCR_FIFOE | UART_FCR_FIFO64)));
}

//
// Programs the port at Base for the configured line format at Divisor,
// unless it already runs with both. Bits 7:6 of LCR (DLAB, break) do not
// count, and a port that matches keeps its FIFO, interrupt and modem
// control settings.
//
STATIC
VOID
InitializeConsolePort (
  IN UINTN  Base,
  IN UINT16 Divisor
)
{
  BOOLEAN Initialized;
  BOOLEAN FifoUnderDlab;
  UINT8   LineControl;
  UINT8   DivisorHigh;
  UINT8   DivisorLow;
  UINT16  CurrentDivisor;

  Initialized = TRUE;
  LineControl = UartReadRegister (Base, UART_LCR);
  if ((LineControl & UART_LCR_FORMAT) != (PcdGet8 (PcdSerialLineControl) & UART_LCR_FORMAT)) {
    Initialized = FALSE;
  }

  LineControl = UartReadRegister (Base, UART_LCR);
  UartWriteRegister (Base, UART_LCR, (UINT8)(LineControl | UART_LCR_DLAB));
  DivisorHigh    = UartReadRegister (Base, UART_DLM);
  DivisorLow     = UartReadRegister (Base, UART_DLL);
  CurrentDivisor = (UINT16)(DivisorHigh * 256 + DivisorLow);
  LineControl    = UartReadRegister (Base, UART_LCR);
  UartWriteRegister (Base, UART_LCR, (UINT8)(LineControl & ~UART_LCR_DLAB));

  if (CurrentDivisor != Divisor) {
    Initialized = FALSE;
  }

  if (Initialized) {
    return;
  }

  //
  // Nothing still on its way may be garbled by the change of speed.
  //
  WaitForLineStatus (Base, UART_LSR_THRE | UART_LSR_TEMT);

  UartWriteRegister (Base, UART_LCR, UART_LCR_DLAB);
  UartWriteRegister (Base, UART_DLM, (UINT8)(Divisor >> 8));
  UartWriteRegister (Base, UART_DLL, (UINT8)(Divisor & 0xFF));
  //
  // A 16750 takes the 64-byte FIFO bit only while DLAB is set: a build that
  // asks for it sets the FIFOs up before DLAB is cleared, or the UART keeps
  // its 16-byte FIFO and every 64-byte burst loses bytes.
  //
  FifoUnderDlab = (BOOLEAN)((PcdGet8 (PcdSerialFifoControl) & UART_FCR_FIFO64) != 0);
  if (FifoUnderDlab) {
    WriteFifoControl (Base);
  }

  UartWriteRegister (Base, UART_LCR, (UINT8)(PcdGet8 (PcdSerialLineControl) & UART_LCR_FORMAT));
  if (!FifoUnderDlab) {
    WriteFifoControl (Base);
  }

  //
  // Polled output: no interrupts, modem control lines left inactive.
  //
  UartWriteRegister (Base, UART_IER, 0);
  UartWriteRegister (Base, UART_MCR, 0);
}

RETURN_STATUS
EFIAPI
SerialPortInitialize (
  VOID
)
{
  RETURN_STATUS Status;
  UINT8         SpeedSelect;
  UINT16        Divisor;
  UINTN         Index;

  Status = PlatformHookSerialPortInitialize ();
  if (RETURN_ERROR (Status)) {
    return Status;
  }

  //
  // Only whether there is a UART counts: the console ports are fixed.
  //
  if (FindSerialRegisterBase () == 0) {
    return RETURN_DEVICE_ERROR;
  }

  SpeedSelect = (UINT8)((IndexedIoRead8 (CMOS_INDEX_PORT, CMOS_DATA_PORT, CMOS_SERIAL_SPEED) & CMOS_SERIAL_SPEED_SELECT) >> CMOS_SERIAL_SPEED_SHIFT);
  Divisor     = (UINT16)(UART_DIVISOR_1_BAUD_RATE / mSerialBaudRates[SpeedSelect]);

  for (Index = 0; Index < ARRAY_SIZE (mSerialConsolePorts); Index++) {
    InitializeConsolePort (mSerialConsolePorts[Index], Divisor);
  }

  return RETURN_SUCCESS;
}

//
// The most bytes written to each port after one check for an empty
// transmitter, as the configuration sets it: the transmit FIFO's depth, or
// the holding register alone with the FIFOs off.
//
STATIC
UINTN
SerialBurstSize (
  VOID
)
{
  if ((PcdGet8 (PcdSerialFifoControl) & UART_FCR_FIFOE) == 0) {
    return 1;
  }

  if ((PcdGet8 (PcdSerialFifoControl) & UART_FCR_FIFO64) == 0) {
    return UART_TX_FIFO_DEPTH;
  }

  return PcdGet32 (PcdSerialExtendedTxFifoSize);
}

//
// Whether the FIFOs of the UART at Base are on (IIR bits 7:6).
//
STATIC
BOOLEAN
UartFifosEnabled (
  IN UINTN Base
)
{
  return (BOOLEAN)((UartReadRegister (Base, UART_IIR) & UART_IIR_FIFOE) != 0);
}

UINTN
EFIAPI
SerialPortWrite (
  IN UINT8 *Buffer,
  IN UINTN  NumberOfBytes
)
{
  SERIAL_CONSOLE_PORT Ports[ARRAY_SIZE (mSerialConsolePorts)];
  UINTN               Result;
  UINTN               BurstSize;
  UINTN               Burst;
  UINTN               Remaining;
  UINTN               Count;
  UINTN               Base;
  UINTN               Index;

  if (Buffer == NULL) {
    return 0;
  }

  if (FindSerialRegisterBase () == 0) {
    return 0;
  }

  for (Index = 0; Index < ARRAY_SIZE (Ports); Index++) {
    Ports[Index].Base               = mSerialConsolePorts[Index];
    Ports[Index].LineStatusGivenUp  = FALSE;
    Ports[Index].ModemStatusGivenUp = FALSE;
  }

  if (NumberOfBytes == 0) {
    //
    // Flush: both ports drained, then both free to send.
    //
    for (Index = 0; Index < ARRAY_SIZE (Ports); Index++) {
      WaitForPortLineStatus (&Ports[Index], UART_LSR_THRE | UART_LSR_TEMT);
    }

    for (Index = 0; Index < ARRAY_SIZE (Ports); Index++) {
      WaitForWritablePort (&Ports[Index], 1);
    }

    return 0;
  }

  BurstSize = SerialBurstSize ();
  Result    = NumberOfBytes;
  Remaining = NumberOfBytes;
  while (Remaining > 0) {
    //
    // The UART that gates the output is looked up anew for every burst. A
    // lookup that finds none now ends the write as a UART with its FIFOs
    // off does: result 0, and nothing more is written.
    //
    Base = FindSerialRegisterBase ();
    if (Base == 0) {
      Result = 0;
      break;
    }

    //
    // A UART found on PCI gets none of the text, but its FIFO state gates
    // it: with its FIFOs off the write ends, result 0, nothing more written.
    //
    if (!IsConsolePort (Base) && !UartFifosEnabled (Base)) {
      Result = 0;
      break;
    }

    //
    // Each console port's own FIFO state decides how much it takes: the
    // configured burst with its FIFOs on, one byte (its holding register)
    // with them off, as on a 16450 or a UART whose FIFOs cannot be enabled.
    // Both ports are filled in lockstep, so the burst is the smaller of the
    // two, and neither port loses a byte to a FIFO it does not have.
    //
    Burst = BurstSize;
    for (Index = 0; Index < ARRAY_SIZE (Ports); Index++) {
      if (!UartFifosEnabled (Ports[Index].Base)) {
        Burst = 1;
      }
    }

    for (Index = 0; Index < ARRAY_SIZE (Ports); Index++) {
      WaitForPortLineStatus (&Ports[Index], UART_LSR_TEMT);
    }

    for (Count = 0; Count < Burst && Remaining > 0; Count++) {
      //
      // With flow control either port being free lets the byte go to both.
      //
      WaitForWritablePort (Ports, ARRAY_SIZE (Ports));

      for (Index = 0; Index < ARRAY_SIZE (Ports); Index++) {
        UartWriteRegister (Ports[Index].Base, UART_THR, *Buffer);
      }

      Buffer++;
      Remaining--;
    }
  }

  return Result;
}

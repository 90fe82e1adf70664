/** @file
  PCI serial device discovery: follows the PCI serial device list from bus 0
  through its bridges to a UART on PCI and returns that UART's register
  base.

  The walk first only reads: each bridge's bus numbers and its decode window
  of the kind the console uses (memory with memory-mapped registers, I/O
  otherwise) must make sense and lie inside the window above it. Then the
  UART's first BAR of that kind is taken; an empty one is given the
  configured register base, one that holds an address keeps it; the address
  the BAR then holds (read back) must not be 0 and must lie inside the last
  bridge's window. Only then is anything
  switched on: the UART first (decoding, then D0), then the bridges from the
  top down, so that no bridge forwards to a device that is not ready. Bus
  numbers and windows are never programmed.

  Nothing is kept between calls: every lookup at boot time repeats the
  walk, finds the BAR programmed and repeats the enables (after exit from
  boot services the console's lookup no longer calls the discovery). A
  failed check returns 0 at once and leaves what was already written.
**/
#include <Uefi.h>
#include <Library/PcdLib.h>
#include <Library/PciLib.h>
#include <Library/UefiBootServicesTableLib.h>

#include "PciRegisters.h"
#include "PciSerialDiscovery.h"
#include "SerialConsole.h"
#include "Uart16550.h"

//
// A decode window in the units the bridges' window registers compare in:
// I/O addresses shifted right by 12 (4 KB), memory addresses shifted right
// by 16 with bits 3:0 cleared (1 MB steps, as the memory base and limit
// registers hold them).
//
typedef struct {
  UINT32 Base;
  UINT32 Limit;
} PCI_DECODE_WINDOW;

#define PCI_IO_WINDOW_SHIFT     12
#define PCI_MEMORY_WINDOW_SHIFT 16

//
// What bus 0 decodes: I/O addresses 0x0000 to 0xFFFF, memory addresses
// 0x00000000 to 0xFFFFFFFF.
//
#define PCI_BUS0_IO_WINDOW_LIMIT     0xF
#define PCI_BUS0_MEMORY_WINDOW_LIMIT 0xFFF0

//
// The address bits of the UART's BAR: a memory BAR's bits 3:0 describe the
// BAR; an I/O BAR's bits 1:0 do, and bit 2 lies inside the UART's eight
// registers.
//
#define SERIAL_PCI_MEMORY_BAR_ADDRESS 0xFFFFFFF0u
#define SERIAL_PCI_IO_BAR_ADDRESS     0xFFFFFFF8u

//
// Entry Index of the device list, read byte by byte: the list is a byte
// array of the configuration and need not be aligned for the 16-bit field,
// which is little-endian.
//
STATIC
VOID
ReadDeviceEntry (
  IN CONST UINT8              *DeviceList,
  IN UINTN                     Index,
  OUT PCI_SERIAL_DEVICE_ENTRY *Entry
)
{
  CONST UINT8 *Bytes;

  Bytes              = DeviceList + Index * sizeof (PCI_SERIAL_DEVICE_ENTRY);
  Entry->Device      = Bytes[OFFSET_OF (PCI_SERIAL_DEVICE_ENTRY, Device)];
  Entry->Function    = Bytes[OFFSET_OF (PCI_SERIAL_DEVICE_ENTRY, Function)];
  Entry->PmcsrOffset = (UINT16)(Bytes[OFFSET_OF (PCI_SERIAL_DEVICE_ENTRY, PmcsrOffset)] | (Bytes[OFFSET_OF (PCI_SERIAL_DEVICE_ENTRY, PmcsrOffset) + 1] << 8));
}

//
// The number of entries before the terminator.
//
STATIC
UINTN
CountDeviceEntries (
  IN CONST UINT8 *DeviceList
)
{
  UINTN Count;

  Count = 0;
  while (DeviceList[Count * sizeof (PCI_SERIAL_DEVICE_ENTRY) + OFFSET_OF (PCI_SERIAL_DEVICE_ENTRY, Device)] != PCI_SERIAL_DEVICE_LIST_END) {
    Count++;
  }

  return Count;
}

//
// One edge of a bridge's I/O window, in 4 KB units: the 8-bit register's
// address bits 15:12, below the upper 16 bits when the bridge decodes 32-bit
// I/O addresses.
//
STATIC
UINT32
ReadBridgeIoWindowEdge (
  IN UINTN Bridge,
  IN UINTN Offset,
  IN UINTN UpperOffset
)
{
  UINT8  Edge;
  UINT32 Window;

  Edge   = PciRead8 (Bridge + Offset);
  Window = (UINT32)(Edge >> PCI_BRIDGE_IO_ADDRESS_SHIFT);
  if ((Edge & PCI_BRIDGE_IO_DECODE_32) != 0) {
    Window |= (UINT32)PciRead16 (Bridge + UpperOffset) << PCI_BRIDGE_IO_UPPER_SHIFT;
  }

  return Window;
}

//
// The bridge's decode window of the selected kind, limit first.
//
STATIC
VOID
ReadBridgeWindow (
  IN UINTN               Bridge,
  IN BOOLEAN             UseMmio,
  OUT PCI_DECODE_WINDOW *Window
)
{
  if (UseMmio) {
    Window->Limit = PciRead16 (Bridge + PCI_BRIDGE_MEMORY_LIMIT_OFFSET) & PCI_BRIDGE_MEMORY_ADDRESS;
    Window->Base  = PciRead16 (Bridge + PCI_BRIDGE_MEMORY_BASE_OFFSET) & PCI_BRIDGE_MEMORY_ADDRESS;
  } else {
    Window->Limit = ReadBridgeIoWindowEdge (Bridge, PCI_BRIDGE_IO_LIMIT_OFFSET, PCI_BRIDGE_IO_LIMIT_UPPER_OFFSET);
    Window->Base  = ReadBridgeIoWindowEdge (Bridge, PCI_BRIDGE_IO_BASE_OFFSET, PCI_BRIDGE_IO_BASE_UPPER_OFFSET);
  }
}

//
// Puts the function at Device into D0, keeping the other PMCSR bits, when
// it has a PMCSR to handle and is in another state. Returns whether it did.
// PME_Status is written as 0: a 1 written back would clear a wake event
// that the function has signalled and its owner has not yet seen.
//
// A function coming out of D3hot must not be accessed at all, not even its
// configuration registers, for PCI_D3HOT_RECOVERY_US after the write: the
// wait is the boot service Stall. The discovery runs only at boot time, and
// Stall may be called at any TPL up to TPL_HIGH_LEVEL, so it is there
// whenever this is; it needs no timer of the board's own.
//
STATIC
BOOLEAN
SetPowerStateD0 (
  IN UINTN  Device,
  IN UINT16 PmcsrOffset
)
{
  UINT16 PowerState;

  if (PmcsrOffset == 0) {
    return FALSE;
  }

  PowerState = PciRead16 (Device + PmcsrOffset) & PCI_PMCSR_POWER_STATE;
  if (PowerState == PCI_PMCSR_D0) {
    return FALSE;
  }

  PciAnd16 (Device + PmcsrOffset, (UINT16) ~(PCI_PMCSR_POWER_STATE | PCI_PMCSR_PME_STATUS));
  if (PowerState == PCI_PMCSR_D3HOT) {
    gBS->Stall (PCI_D3HOT_RECOVERY_US);
  }

  return TRUE;
}

UINT32
EFIAPI
UpdatePciRegister32 (
  IN UINTN  PciAddress,
  IN UINT32 Value,
  IN UINT32 Mask
)
{
  UINT32 Current;

  Current = PciRead32 (PciAddress) & Mask;
  if (Current != 0) {
    return Current;
  }

  //
  // What the register took is read back: a BAR that the function does not
  // implement reads 0 and ignores the write, and one that decodes a larger
  // range keeps only its own address bits.
  //
  PciWrite32 (PciAddress, Value & Mask);
  return PciRead32 (PciAddress) & Mask;
}

UINTN
EFIAPI
DiscoverPciSerialRegisterBase (
  VOID
)
{
  CONST UINT8            *DeviceList;
  BOOLEAN                 UseMmio;
  UINTN                   Count;
  UINTN                   Index;
  PCI_SERIAL_DEVICE_ENTRY Entry;
  PCI_DECODE_WINDOW       Parent;
  PCI_DECODE_WINDOW       Window;
  UINTN                   Bus;
  UINT8                   Subordinate;
  UINTN                   Bridge;
  UINTN                   Uart;
  UINTN                   Bar;
  UINT32                  BarMask;
  UINT32                  RegisterBase;
  UINT32                  RegisterWindow;
  UINT16                  Decode;

  DeviceList = (CONST UINT8 *)PcdGetPtr (PcdSerialPciDeviceInfo);
  UseMmio    = PcdGetBool (PcdSerialUseMmio);

  //
  // The last entry is the UART, the ones before it the bridges. An empty
  // list names no UART on PCI.
  //
  Count = CountDeviceEntries (DeviceList);
  if (Count == 0) {
    return 0;
  }

  //
  // Down the bridges, reading only: each must hand on a bus below it, and
  // its window must be open and inside the one above it.
  //
  Parent.Base  = 0;
  Parent.Limit = UseMmio ? PCI_BUS0_MEMORY_WINDOW_LIMIT : PCI_BUS0_IO_WINDOW_LIMIT;
  Bus          = 0;
  for (Index = 0; Index + 1 < Count; Index++) {
    ReadDeviceEntry (DeviceList, Index, &Entry);
    Bridge      = PCI_LIB_ADDRESS (Bus, Entry.Device, Entry.Function, 0);
    Bus         = PciRead8 (Bridge + PCI_BRIDGE_SECONDARY_BUS_OFFSET);
    Subordinate = PciRead8 (Bridge + PCI_BRIDGE_SUBORDINATE_BUS_OFFSET);
    if ((Bus == 0) || (Bus > Subordinate)) {
      return 0;
    }

    ReadBridgeWindow (Bridge, UseMmio, &Window);
    if ((Window.Limit < Window.Base) || (Window.Base < Parent.Base) || (Window.Base > Parent.Limit) || (Window.Limit > Parent.Limit)) {
      return 0;
    }

    Parent = Window;
  }

  //
  // The UART, on the last bridge's secondary bus: its first BAR of the
  // selected kind.
  //
  ReadDeviceEntry (DeviceList, Count - 1, &Entry);
  Uart = PCI_LIB_ADDRESS (Bus, Entry.Device, Entry.Function, 0);
  for (Bar = 0; Bar < PCI_MAX_BARS; Bar++) {
    if (((PciRead32 (Uart + PCI_BASE_ADDRESS_0_OFFSET + Bar * PCI_BASE_ADDRESS_SIZE) & PCI_BASE_ADDRESS_IO_SPACE) == 0) == UseMmio) {
      break;
    }
  }

  if (Bar == PCI_MAX_BARS) {
    return 0;
  }

  BarMask      = UseMmio ? SERIAL_PCI_MEMORY_BAR_ADDRESS : SERIAL_PCI_IO_BAR_ADDRESS;
  RegisterBase = UpdatePciRegister32 (
    Uart + PCI_BASE_ADDRESS_0_OFFSET + Bar * PCI_BASE_ADDRESS_SIZE,
    (UINT32)PcdGet64 (PcdSerialRegisterBase),
    BarMask
  );

  //
  // A BAR that holds no address even after it was programmed does not
  // decode: the UART cannot be reached through it.
  //
  if (RegisterBase == 0) {
    return 0;
  }

  //
  // The BAR must lie inside the window of the bus the UART sits on.
  //
  if (UseMmio) {
    RegisterWindow = (RegisterBase >> PCI_MEMORY_WINDOW_SHIFT) & PCI_BRIDGE_MEMORY_ADDRESS;
  } else {
    RegisterWindow = RegisterBase >> PCI_IO_WINDOW_SHIFT;
  }

  if ((RegisterWindow < Parent.Base) || (RegisterWindow > Parent.Limit)) {
    return 0;
  }

  //
  // The UART decodes its BAR and runs in D0. Coming out of D3hot it may
  // have lost its FIFO setting: turn the FIFOs on again, without resetting
  // them.
  //
  Decode = UseMmio ? PCI_COMMAND_MEMORY_SPACE : PCI_COMMAND_IO_SPACE;
  PciOr16 (Uart + PCI_COMMAND_OFFSET, Decode);
  if (SetPowerStateD0 (Uart, Entry.PmcsrOffset)) {
    UartWriteRegister (RegisterBase, UART_FCR, (UINT8)(PcdGet8 (PcdSerialFifoControl) & (UART_FCR_FIFOE | UART_FCR_FIFO64)));
  }

  //
  // Then the bridges from the top down, each found again on the secondary
  // bus of the one above.
  //
  Bus = 0;
  for (Index = 0; Index + 1 < Count; Index++) {
    ReadDeviceEntry (DeviceList, Index, &Entry);
    Bridge = PCI_LIB_ADDRESS (Bus, Entry.Device, Entry.Function, 0);
    PciOr16 (Bridge + PCI_COMMAND_OFFSET, Decode);
    SetPowerStateD0 (Bridge, Entry.PmcsrOffset);
    Bus = PciRead8 (Bridge + PCI_BRIDGE_SECONDARY_BUS_OFFSET);
  }

  return RegisterBase;
}

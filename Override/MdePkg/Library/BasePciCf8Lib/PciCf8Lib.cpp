/** @file
  PCI configuration access through configuration mechanism #1, extended to
  the registers 0x100 to 0xFFF through the same two ports.

  Every data access runs in one window with interrupts masked, from the save
  of CONFIG_ADDRESS to its restore, so that an interrupt handler that uses
  the configuration ports cannot slip its own address in between. Switching
  the fabric's extended addressing on and back happens outside that window,
  with interrupts as the caller has them.

  No state is kept; nothing is reported but the address assertions.
**/
#include <Base.h>
#include <Library/BaseLib.h>
#include <Library/DebugLib.h>
#include <Library/IoLib.h>
#include <Library/PciCf8Lib.h>

//
// Configuration mechanism #1: CONFIG_ADDRESS, and CONFIG_DATA with its four
// byte lanes at 0xCFC to 0xCFF.
//
#define PCI_CONFIGURATION_ADDRESS_PORT 0xCF8
#define PCI_CONFIGURATION_DATA_PORT    0xCFC

//
// CONFIG_ADDRESS: the enable bit 31; bus (23:16), device (15:11) and
// function (10:8), which are the library address's bits 27:12 moved down by
// 4; the register's dword (7:2). With the fabric's extended addressing on,
// register bits 11:8 go in bits 27:24.
//
#define PCI_CONFIGURATION_ADDRESS_ENABLE             BIT31
#define PCI_CONFIGURATION_ADDRESS_BUS_DEV_FUNC       0x00FFFF00u
#define PCI_CONFIGURATION_ADDRESS_BUS_DEV_FUNC_SHIFT 4
#define PCI_CONFIGURATION_ADDRESS_REGISTER           0xFCu
#define PCI_CONFIGURATION_ADDRESS_EXT_REGISTER_SHIFT 16

//
// Register bits 11:8 of a library address: non-zero for an extended
// register.
//
#define PCI_LIB_ADDRESS_EXTENDED_REGISTER 0xF00u

//
// Byte lanes of CONFIG_DATA: an 8-bit access uses the lane of register bits
// 1:0, a 16-bit access the lane of bit 1.
//
#define PCI_CONFIGURATION_DATA_BYTE_LANE 3u
#define PCI_CONFIGURATION_DATA_WORD_LANE 2u

//
// The data fabric's core master access control register (D18F4x044), one
// per fabric instance: bus 0, device 0x18 plus the instance, function 4,
// register 0x44. While its bit 0 (EnableCf8ExtCfg) is set, CONFIG_ADDRESS
// carries register bits 11:8. Switching it on writes the whole register:
// bit 0 set, every other bit clear.
//
#define FABRIC_FIRST_DEVICE                      0x18
#define FABRIC_ACCESS_CONTROL_FUNCTION           4
#define FABRIC_ACCESS_CONTROL_REGISTER           0x44
#define FABRIC_ACCESS_CONTROL_ENABLE_CF8_EXT_CFG BIT0

//
// The fabric instance of a processor, from its initial APIC ID (CPUID leaf
// 1, EBX bits 31:24): bit 6 selects the socket, bits 5:4 the die in it, and
// a socket has four instances.
//
#define CPUID_VERSION_INFO                   1
#define CPUID_VERSION_INFO_EBX_APIC_ID_SHIFT 24
#define APIC_ID_SOCKET_SHIFT                 6
#define APIC_ID_SOCKET_MASK                  0x1u
#define APIC_ID_DIE_SHIFT                    4
#define APIC_ID_DIE_MASK                     0x3u
#define FABRIC_INSTANCES_PER_SOCKET          4

//
// The address checks of the standard-only operations: nothing above bit 27
// and no extended register bits; with Mask 1 also an even offset. Written
// with the parameter's own name so that the report spells the check as
// "((Address) & (~0xffff0ff | (0))) == 0".
//
#define ASSERT_INVALID_PCI_ADDRESS(A, M) ASSERT (((A) & (~0xffff0ff | (M))) == 0)

//
// The data access an operation makes inside its window.
//
typedef enum {
  PciCf8AccessRead8,
  PciCf8AccessRead16,
  PciCf8AccessOr16,
  PciCf8AccessAnd16,
  PciCf8AccessRead32,
  PciCf8AccessWrite32
} PCI_CF8_ACCESS;

//
// CONFIG_ADDRESS for a standard register. Address bits above 27, register
// bits 11:8 and 1:0 do not reach it.
//
STATIC
UINT32
PciCf8StandardAddress (
  IN UINTN Address
)
{
  return PCI_CONFIGURATION_ADDRESS_ENABLE |
         ((UINT32)(Address >> PCI_CONFIGURATION_ADDRESS_BUS_DEV_FUNC_SHIFT) & PCI_CONFIGURATION_ADDRESS_BUS_DEV_FUNC) |
         ((UINT32)Address & PCI_CONFIGURATION_ADDRESS_REGISTER);
}

//
// CONFIG_ADDRESS for an extended register: the standard value with register
// bits 11:8 in bits 27:24.
//
STATIC
UINT32
PciCf8ExtendedAddress (
  IN UINTN Address
)
{
  return PciCf8StandardAddress (Address) |
         (((UINT32)Address & PCI_LIB_ADDRESS_EXTENDED_REGISTER) << PCI_CONFIGURATION_ADDRESS_EXT_REGISTER_SHIFT);
}

//
// One data access at ConfigAddress, with interrupts masked from the save of
// CONFIG_ADDRESS to its restore; the caller's interrupt state afterwards.
// Returns what the access returns: the value read, or the value written.
//
STATIC
UINT32
PciCf8DataAccess (
  IN UINT32         ConfigAddress,
  IN UINTN          Address,
  IN PCI_CF8_ACCESS Access,
  IN UINT32         Data
)
{
  BOOLEAN InterruptState;
  UINT32  SavedAddress;
  UINT32  Result;

  InterruptState = SaveAndDisableInterrupts ();
  SavedAddress   = IoRead32 (PCI_CONFIGURATION_ADDRESS_PORT);
  IoWrite32 (PCI_CONFIGURATION_ADDRESS_PORT, ConfigAddress);

  Result = 0;
  switch (Access) {
    case PciCf8AccessRead8:
      Result = IoRead8 (PCI_CONFIGURATION_DATA_PORT + (Address & PCI_CONFIGURATION_DATA_BYTE_LANE));
      break;
    case PciCf8AccessRead16:
      Result = IoRead16 (PCI_CONFIGURATION_DATA_PORT + (Address & PCI_CONFIGURATION_DATA_WORD_LANE));
      break;
    case PciCf8AccessOr16:
      Result = IoOr16 (PCI_CONFIGURATION_DATA_PORT + (Address & PCI_CONFIGURATION_DATA_WORD_LANE), (UINT16)Data);
      break;
    case PciCf8AccessAnd16:
      Result = IoAnd16 (PCI_CONFIGURATION_DATA_PORT + (Address & PCI_CONFIGURATION_DATA_WORD_LANE), (UINT16)Data);
      break;
    case PciCf8AccessRead32:
      Result = IoRead32 (PCI_CONFIGURATION_DATA_PORT);
      break;
    case PciCf8AccessWrite32:
      Result = IoWrite32 (PCI_CONFIGURATION_DATA_PORT, Data);
      break;
  }

  IoWrite32 (PCI_CONFIGURATION_ADDRESS_PORT, SavedAddress);
  SetInterruptState (InterruptState);
  return Result;
}

//
// Whether Address names an extended register (bits 11:8 not all 0).
//
STATIC
BOOLEAN
PciCf8IsExtended (
  IN UINTN Address
)
{
  return (BOOLEAN)((Address & PCI_LIB_ADDRESS_EXTENDED_REGISTER) != 0);
}

//
// The access at a standard register: CONFIG_ADDRESS is back at its old
// value afterwards.
//
STATIC
UINT32
PciCf8StandardAccess (
  IN UINTN          Address,
  IN PCI_CF8_ACCESS Access,
  IN UINT32         Data
)
{
  return PciCf8DataAccess (PciCf8StandardAddress (Address), Address, Access, Data);
}

//
// The access at an extended register. The fabric access control register at
// FabricCf8 is switched to extended addressing for the duration of the
// access and then given its old value back, both outside the masked window.
// CONFIG_ADDRESS is left at FabricCf8.
//
STATIC
UINT32
PciCf8ExtendedAccess (
  IN UINT32         FabricCf8,
  IN UINTN          Address,
  IN PCI_CF8_ACCESS Access,
  IN UINT32         Data
)
{
  UINT32 FabricControl;
  UINT32 Result;

  IoWrite32 (PCI_CONFIGURATION_ADDRESS_PORT, FabricCf8);
  FabricControl = IoRead32 (PCI_CONFIGURATION_DATA_PORT);
  IoWrite32 (PCI_CONFIGURATION_DATA_PORT, FABRIC_ACCESS_CONTROL_ENABLE_CF8_EXT_CFG);

  Result = PciCf8DataAccess (PciCf8ExtendedAddress (Address), Address, Access, Data);

  IoWrite32 (PCI_CONFIGURATION_ADDRESS_PORT, FabricCf8);
  IoWrite32 (PCI_CONFIGURATION_DATA_PORT, FabricControl);
  return Result;
}

//
// CONFIG_ADDRESS of a fabric instance's access control register.
//
STATIC
UINT32
FabricAccessControlCf8 (
  IN UINTN Instance
)
{
  return PciCf8StandardAddress (
    PCI_CF8_LIB_ADDRESS (
      0,
      FABRIC_FIRST_DEVICE + Instance,
      FABRIC_ACCESS_CONTROL_FUNCTION,
      FABRIC_ACCESS_CONTROL_REGISTER
    )
  );
}

VOID
  EFIAPI
  GetCurrentFabricCf8 (
    OUT UINT32 *FabricCf8
  )
{
  UINT32 Ebx;
  UINT32 ApicId;
  UINTN  Instance;

  AsmCpuid (CPUID_VERSION_INFO, nullptr, &Ebx, nullptr, nullptr);
  ApicId   = Ebx >> CPUID_VERSION_INFO_EBX_APIC_ID_SHIFT;
  Instance = FABRIC_INSTANCES_PER_SOCKET * ((ApicId >> APIC_ID_SOCKET_SHIFT) & APIC_ID_SOCKET_MASK) +
             ((ApicId >> APIC_ID_DIE_SHIFT) & APIC_ID_DIE_MASK);
  *FabricCf8 = FabricAccessControlCf8 (Instance);
}

UINT8
EFIAPI
PciCf8Read8 (
  IN UINTN Address
)
{
  ASSERT_INVALID_PCI_ADDRESS (Address, 0);
  return (UINT8)PciCf8StandardAccess (Address, PciCf8AccessRead8, 0);
}

//
// An extended 16-bit read always uses the first fabric instance's register.
//
UINT16
EFIAPI
PciCf8Read16 (
  IN UINTN Address
)
{
  if (!PciCf8IsExtended (Address)) {
    return (UINT16)PciCf8StandardAccess (Address, PciCf8AccessRead16, 0);
  }

  return (UINT16)PciCf8ExtendedAccess (FabricAccessControlCf8 (0), Address, PciCf8AccessRead16, 0);
}

UINT16
EFIAPI
PciCf8Or16 (
  IN UINTN  Address,
  IN UINT16 OrData
)
{
  ASSERT_INVALID_PCI_ADDRESS (Address, 1);
  return (UINT16)PciCf8StandardAccess (Address, PciCf8AccessOr16, OrData);
}

UINT16
EFIAPI
PciCf8And16 (
  IN UINTN  Address,
  IN UINT16 AndData
)
{
  ASSERT_INVALID_PCI_ADDRESS (Address, 1);
  return (UINT16)PciCf8StandardAccess (Address, PciCf8AccessAnd16, AndData);
}

//
// The extended 32-bit operations use the executing processor's fabric
// instance; a standard access does not look it up.
//
UINT32
EFIAPI
PciCf8Read32 (
  IN UINTN Address
)
{
  UINT32 FabricCf8;

  if (!PciCf8IsExtended (Address)) {
    return PciCf8StandardAccess (Address, PciCf8AccessRead32, 0);
  }

  GetCurrentFabricCf8 (&FabricCf8);
  return PciCf8ExtendedAccess (FabricCf8, Address, PciCf8AccessRead32, 0);
}

UINT32
EFIAPI
PciCf8Write32 (
  IN UINTN  Address,
  IN UINT32 Data
)
{
  UINT32 FabricCf8;

  if (!PciCf8IsExtended (Address)) {
    return PciCf8StandardAccess (Address, PciCf8AccessWrite32, Data);
  }

  GetCurrentFabricCf8 (&FabricCf8);
  return PciCf8ExtendedAccess (FabricCf8, Address, PciCf8AccessWrite32, Data);
}

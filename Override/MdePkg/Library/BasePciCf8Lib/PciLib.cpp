/** @file
  The generic PCI configuration interface on configuration mechanism #1:
  each operation is the PciCf8 operation of the same name, with the same
  arguments and result.
**/
#include <Base.h>
#include <Library/PciCf8Lib.h>
#include <Library/PciLib.h>

UINT8
EFIAPI
PciRead8 (
  IN UINTN Address
)
{
  return PciCf8Read8 (Address);
}

UINT16
EFIAPI
PciRead16 (
  IN UINTN Address
)
{
  return PciCf8Read16 (Address);
}

UINT16
EFIAPI
PciOr16 (
  IN UINTN  Address,
  IN UINT16 OrData
)
{
  return PciCf8Or16 (Address, OrData);
}

UINT16
EFIAPI
PciAnd16 (
  IN UINTN  Address,
  IN UINT16 AndData
)
{
  return PciCf8And16 (Address, AndData);
}

UINT32
EFIAPI
PciRead32 (
  IN UINTN Address
)
{
  return PciCf8Read32 (Address);
}

UINT32
EFIAPI
PciWrite32 (
  IN UINTN  Address,
  IN UINT32 Data
)
{
  return PciCf8Write32 (Address, Data);
}

/** @file
  Platform hook of the serial console: turns the two console UARTs on in the
  board's Super I/O controller, logical device 3 at 0x3F8 on interrupt line
  4 and logical device 2 at 0x2F8 on interrupt line 3.

  When either device is already active, earlier firmware has set the UARTs
  up and both keep its settings: nothing is written beyond the two probes.
**/
#include <Base.h>
#include <Library/IoLib.h>
#include <Library/PlatformHookLib.h>

#include "SuperIo.h"

typedef struct {
  UINT8 Index;
  UINT8 Value;
} SIO_REGISTER_WRITE;

//
// Written in this order, each as index then value. Each device is selected,
// given its base and interrupt line, and only then activated.
//
STATIC CONST SIO_REGISTER_WRITE mSuperIoUartTable[] = {
  {SIO_REG_LOGICAL_DEVICE, SIO_LDN_UART_A},
  {SIO_REG_BASE_HIGH, (UINT8)(SIO_UART_A_BASE >> 8)},
  {SIO_REG_BASE_LOW, (UINT8)(SIO_UART_A_BASE & 0xFF)},
  {SIO_REG_IRQ, SIO_UART_A_IRQ},
  {SIO_REG_ACTIVATE, SIO_ACTIVATE},
  {SIO_REG_LOGICAL_DEVICE, SIO_LDN_UART_B},
  {SIO_REG_BASE_HIGH, (UINT8)(SIO_UART_B_BASE >> 8)},
  {SIO_REG_BASE_LOW, (UINT8)(SIO_UART_B_BASE & 0xFF)},
  {SIO_REG_IRQ, SIO_UART_B_IRQ},
  {SIO_REG_ACTIVATE, SIO_ACTIVATE}};

//
// The activate register of one logical device, which this selects.
//
STATIC
UINT8
ReadLogicalDeviceActivate (
  IN UINT8 LogicalDevice
)
{
  IoWrite8 (SIO_INDEX_PORT, SIO_REG_LOGICAL_DEVICE);
  IoWrite8 (SIO_DATA_PORT, LogicalDevice);
  return IndexedIoRead8 (SIO_INDEX_PORT, SIO_DATA_PORT, SIO_REG_ACTIVATE);
}

VOID
  EFIAPI
  SuperIoUartSetup (
    VOID
  )
{
  UINT8 ActiveA;
  UINT8 ActiveB;
  UINTN Index;

  ActiveA = ReadLogicalDeviceActivate (SIO_LDN_UART_A);
  ActiveB = ReadLogicalDeviceActivate (SIO_LDN_UART_B);

  //
  // The whole register is compared: a value with other bits set (0xFF from
  // a controller that is not there) does not count as active.
  //
  if ((ActiveA == SIO_ACTIVATE) || (ActiveB == SIO_ACTIVATE)) {
    return;
  }

  for (Index = 0; Index < ARRAY_SIZE (mSuperIoUartTable); Index++) {
    IoWrite8 (SIO_INDEX_PORT, mSuperIoUartTable[Index].Index);
    IoWrite8 (SIO_DATA_PORT, mSuperIoUartTable[Index].Value);
  }
}

RETURN_STATUS
EFIAPI
PlatformHookSerialPortInitialize (
  VOID
)
{
  SuperIoUartSetup ();
  return RETURN_SUCCESS;
}

# The serial console: two 16550 UARTs written side by side, and the platform
# hook that turns them on in the board's Super I/O controller.

# Serial port library: the two console UARTs and the register base lookup
# with its PCI serial device discovery.
brisel_library(DualUartSerialPortLib
  SOURCES SerialPortLib.cpp PciSerialDiscovery.cpp)

# Platform hook library: Super I/O set-up of the two UARTs.
brisel_library(SuperIoPlatformHookLib
  SOURCES SuperIoHook.cpp)

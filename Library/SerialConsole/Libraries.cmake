# The serial console: two 16550 UARTs written side by side, and the platform
# hook that turns them on in the board's Super I/O controller.

# Serial port library: the two console UARTs and the register base lookup
# with its PCI serial device discovery. Its constructor registers, with
# memory-mapped registers only, for the switch to virtual addresses.
brisel_library(DualUartSerialPortLib
  SOURCES SerialPortLib.cpp PciSerialDiscovery.cpp
  CONSTRUCTOR DualUartSerialPortLibConstructor DXE
  DESTRUCTOR DualUartSerialPortLibDestructor DXE)

# Platform hook library: Super I/O set-up of the two UARTs.
brisel_library(SuperIoPlatformHookLib
  SOURCES SuperIoHook.cpp)

# Module description of the reset runtime driver. The library instances are
# listed in the order their constructors run; destructors run in the reverse
# order. Each entry picks the one instance of its library interface.
#
# The boot services table comes first: the debug library's constructor sets
# up the serial console, whose PCI UART discovery may take the UART out of
# D3hot and must then wait for it to recover with the boot service Stall.
# Its constructor only stores the image handle and the table pointers, so
# the others see no difference.
brisel_module(Brisel
  BASE_NAME Brisel
  ENTRY_POINT InitializeResetDriver
  SOURCES Brisel.cpp ResetNotification.cpp
  LIBRARIES
    UefiBootServicesTableLib       # gImageHandle, gST, gBS
    DebugPrintLevelLib             # run-time print level, debug mask protocol
    BaseDebugLibSerialPort         # debug messages and assertion reports
    UefiRuntimeServicesTableLib
    UefiRuntimeLib
    UefiDriverEntryPoint
    DxePcdLib
    DxeServicesTableLib            # gDS: the memory space map, for a memory-mapped UART
    DualUartSerialPortLib          # serial console on the two UARTs
    SuperIoPlatformHookLib         # Super I/O set-up of the UARTs
    BasePciCf8Lib                  # PCI configuration access (PciCf8Lib, PciLib) for the PCI UART discovery
    BasePrintLib
    BaseIoLib
    BaseLib
    BaseMemoryLib)

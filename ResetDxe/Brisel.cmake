# Module description of the reset runtime driver. The library instances are
# listed in the order their constructors run; destructors run in the reverse
# order. Each entry picks the one instance of its library interface.
brisel_module(Brisel
  BASE_NAME Brisel
  ENTRY_POINT InitializeResetDriver
  SOURCES Brisel.cpp
  LIBRARIES
    DebugPrintLevelLib             # run-time print level, debug mask protocol
    BaseDebugLibSerialPort         # debug messages and assertion reports
    UefiBootServicesTableLib
    UefiRuntimeServicesTableLib
    UefiRuntimeLib
    UefiDriverEntryPoint
    DxePcdLib
    DualUartSerialPortLib          # serial console on the two UARTs
    SuperIoPlatformHookLib         # Super I/O set-up of the UARTs
    BasePciCf8Lib                  # PCI configuration access (PciCf8Lib, PciLib) for the PCI UART discovery
    BasePrintLib
    BaseIoLib
    BaseLib
    BaseMemoryLib)

# Module description of the reset runtime driver. The library instances are
# listed in the order their constructors run; destructors run in the reverse
# order. Each entry picks the one instance of its library interface.
brisel_module(Brisel
  BASE_NAME Brisel
  ENTRY_POINT InitializeResetDriver
  SOURCES Brisel.cpp
  LIBRARIES
    BaseDebugPrintErrorLevelLib    # run-time print level
    BaseDebugLibNull               # debug messages and assertion reports
    UefiBootServicesTableLib
    UefiRuntimeServicesTableLib
    UefiRuntimeLib
    UefiDriverEntryPoint
    DxePcdLib
    BaseIoLib
    BaseLib
    BaseMemoryLib)

# The kit's library instances. Back ends: IMAGE_SOURCES for the PE32+ image,
# HOST_SOURCES for the host build that the simulator loads.

brisel_library(UefiDriverEntryPoint
  SOURCES UefiDriverEntryPoint/DriverEntryPoint.cpp)

brisel_library(UefiBootServicesTableLib
  SOURCES UefiBootServicesTableLib/UefiBootServicesTableLib.cpp
  CONSTRUCTOR UefiBootServicesTableLibConstructor DXE)

# gDS, the DXE services table, from the configuration table (NULL without one).
brisel_library(DxeServicesTableLib
  SOURCES DxeServicesTableLib/DxeServicesTableLib.cpp
  CONSTRUCTOR DxeServicesTableLibConstructor DXE)

brisel_library(UefiRuntimeServicesTableLib
  SOURCES UefiRuntimeServicesTableLib/UefiRuntimeServicesTableLib.cpp
  CONSTRUCTOR UefiRuntimeServicesTableLibConstructor DXE)

brisel_library(UefiRuntimeLib
  SOURCES UefiRuntimeLib/RuntimeLib.cpp
  CONSTRUCTOR RuntimeLibConstructor DXE
  DESTRUCTOR RuntimeLibDestructor DXE)

brisel_library(DxePcdLib
  SOURCES DxePcdLib/DxePcdLib.cpp)

brisel_library(BaseIoLib
  SOURCES BaseIoLib/IoLib.cpp
  IMAGE_SOURCES BaseIoLib/IoBackEndX86.cpp
  HOST_SOURCES BaseIoLib/IoBackEndHost.cpp)

brisel_library(BaseLib
  SOURCES BaseLib/Cpu.cpp BaseLib/String.cpp
  IMAGE_SOURCES BaseLib/CpuBackEndX86.cpp
  HOST_SOURCES BaseLib/CpuBackEndHost.cpp)

brisel_library(BaseMemoryLib
  SOURCES BaseMemoryLib/CompareGuid.cpp)

# ASCII print formatter: AsciiSPrint and AsciiVSPrint.
brisel_library(BasePrintLib
  SOURCES BasePrintLib/PrintLib.cpp)

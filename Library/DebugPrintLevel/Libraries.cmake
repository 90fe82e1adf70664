# Print level library: the run-time debug print level, taken from the image,
# the level hand-off block or CMOS, and the debug mask protocol on the
# driver's image handle through which other components read and change it.
brisel_library(DebugPrintLevelLib
  SOURCES DebugPrintLevel.cpp
  CONSTRUCTOR DebugLevelLibConstructor DXE
  DESTRUCTOR DebugLevelLibDestructor DXE)

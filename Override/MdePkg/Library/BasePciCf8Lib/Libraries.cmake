# PCI configuration access through configuration mechanism #1 (0xCF8/0xCFC),
# with the extended registers reached through the processor fabric's access
# control register.
#
# One instance provides both interfaces: PciCf8Lib (PciCf8Lib.cpp) and the
# generic PciLib (PciLib.cpp), whose operations only forward to it. This
# board has one way to reach configuration space, so a separate PciLib
# instance would be a second folder and a second module entry that must
# always be picked together with this one, for six one-line calls.
brisel_library(BasePciCf8Lib
  SOURCES PciCf8Lib.cpp PciLib.cpp)

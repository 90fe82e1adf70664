# Build variants: each is this board's configuration with the values listed
# replaced. "default" is the image that ships.

brisel_variant(default "this board's configuration")

# Debug property mask: what follows an assertion report, and which calling
# sites are compiled in.
brisel_variant(assert-deadloop    "dead loop instead of a breakpoint after an assertion report" PcdDebugPropertyMask=0x2F)
brisel_variant(assert-continue    "neither breakpoint nor dead loop after an assertion report"  PcdDebugPropertyMask=0x0F)
brisel_variant(no-print           "debug messages off at the calling sites, assertions on"     PcdDebugPropertyMask=0x1D)
brisel_variant(no-assert          "assertions not evaluated, debug messages on"                PcdDebugPropertyMask=0x1E)

# Reset notification protocol: functions other drivers register, called
# before the reset.
brisel_variant(reset-notify       "also provides the reset notification protocol"             PcdResetNotificationProtocol=TRUE)

# Serial console: hardware flow control, and the transmit FIFO's use.
brisel_variant(flow-control       "hardware flow control on CTS, no cable detection"           PcdSerialUseHardwareFlowControl=TRUE)
brisel_variant(flow-control-cable "hardware flow control on CTS with cable detection on DSR"   PcdSerialUseHardwareFlowControl=TRUE PcdSerialDetectCable=TRUE)
brisel_variant(burst-1            "FIFOs off: one byte at a time to each UART"                 PcdSerialFifoControl=0x06)
brisel_variant(burst-64           "64-byte FIFOs: bursts of 64 bytes"                          PcdSerialFifoControl=0x27)

# A console UART on PCI (16550 registers behind a BAR), found through the PCI
# serial device list: the bridges from bus 0 down, then the UART, then the
# terminator. The text still goes to the two fixed ports; the discovered
# UART is the one whose FIFO state gates it. Each variant assumes the board
# written next to it (bus:device.function). Windows are given as the
# bridge's register values; any wider window inside the one above also
# fits. An empty BAR is given PcdSerialRegisterBase: 0xE800 for the I/O
# variants, inside the I/O window 0xE000-0xEFFF and clear of the legacy
# console ports; a BAR that earlier firmware set keeps its address.
#
# 00:14.0 UART, I/O BAR (bus 0 decodes all I/O; no bridge is read).
brisel_variant(pci-uart-bus0    "PCI UART at 00:14.0 on bus 0, I/O BAR"                           PcdSerialPciDeviceInfo=0x14,0x00,0x00,0x00,0xFF,0x00,0x00,0x00 PcdSerialRegisterBase=0xE800)
# 00:1C.0 bridge (secondary 1, subordinate 1, I/O base 0xE0, limit 0xE0) -> 01:00.0 UART, I/O BAR.
brisel_variant(pci-uart-bridge1 "PCI UART at 01:00.0 behind the bridge 00:1C.0, I/O BAR"           PcdSerialPciDeviceInfo=0x1C,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0xFF,0x00,0x00,0x00 PcdSerialRegisterBase=0xE800)
# 00:1C.0 bridge (secondary 1, subordinate 2, I/O 0xE0-0xE0) -> 01:00.0 bridge (secondary 2, subordinate 2, I/O 0xE0-0xE0) -> 02:00.0 UART, I/O BAR.
brisel_variant(pci-uart-bridge2 "PCI UART at 02:00.0 behind the bridges 00:1C.0 and 01:00.0, I/O BAR" PcdSerialPciDeviceInfo=0x1C,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0xFF,0x00,0x00,0x00 PcdSerialRegisterBase=0xE800)
# 00:1C.0 bridge with PMCSR at 0x44 (secondary 1, subordinate 1, I/O 0xE0-0xE0) -> 01:00.0 UART with PMCSR at 0x44, I/O BAR; either may start in D3hot.
brisel_variant(pci-uart-pm      "PCI UART at 01:00.0 behind the bridge 00:1C.0, both with a PMCSR at 0x44, I/O BAR" PcdSerialPciDeviceInfo=0x1C,0x00,0x44,0x00,0x00,0x00,0x44,0x00,0xFF,0x00,0x00,0x00 PcdSerialRegisterBase=0xE800)
# 00:1C.0 bridge (secondary 1, subordinate 1, memory base 0xFED0, limit 0xFED0: 0xFED00000-0xFEDFFFFF) -> 01:00.0 UART, memory BAR, 8-bit registers at 0xFEDC9000.
brisel_variant(pci-uart-mmio    "PCI UART at 01:00.0 behind the bridge 00:1C.0, memory-mapped 8-bit registers at 0xFEDC9000" PcdSerialPciDeviceInfo=0x1C,0x00,0x00,0x00,0x00,0x00,0x00,0x00,0xFF,0x00,0x00,0x00 PcdSerialUseMmio=TRUE PcdSerialRegisterAccessWidth=8 PcdSerialRegisterBase=0xFEDC9000)

# Build variants: each is this board's configuration with the values listed
# replaced. "default" is the image that ships.

brisel_variant(default "this board's configuration")

# Debug property mask: what follows an assertion report, and which calling
# sites are compiled in.
brisel_variant(assert-deadloop    "dead loop instead of a breakpoint after an assertion report" PcdDebugPropertyMask=0x2F)
brisel_variant(assert-continue    "neither breakpoint nor dead loop after an assertion report"  PcdDebugPropertyMask=0x0F)
brisel_variant(no-print           "debug messages off at the calling sites, assertions on"     PcdDebugPropertyMask=0x1D)
brisel_variant(no-assert          "assertions not evaluated, debug messages on"                PcdDebugPropertyMask=0x1E)

# Serial console: hardware flow control, and the transmit FIFO's use.
brisel_variant(flow-control       "hardware flow control on CTS, no cable detection"           PcdSerialUseHardwareFlowControl=TRUE)
brisel_variant(flow-control-cable "hardware flow control on CTS with cable detection on DSR"   PcdSerialUseHardwareFlowControl=TRUE PcdSerialDetectCable=TRUE)
brisel_variant(burst-1            "FIFOs off: one byte at a time to each UART"                 PcdSerialFifoControl=0x06)
brisel_variant(burst-64           "64-byte FIFOs: bursts of 64 bytes"                          PcdSerialFifoControl=0x27)

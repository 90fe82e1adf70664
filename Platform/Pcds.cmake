# This board's configuration values: the default of every variant.

# Debug library: assertions and messages on, breakpoint after an assertion
# report (bits 0, 1, 4; bits 2 and 3 are set and unused).
brisel_pcd(PcdDebugPropertyMask            FIXED   UINT8    0x1F)
# Level filter applied at the calling sites.
brisel_pcd(PcdFixedDebugPrintErrorLevel    FIXED   UINT32   0xFFFFFFFF)
# Initial print level and the fallback level used without a configuration
# table; both live in writable data and can be patched in the built image.
brisel_pcd(PcdDebugPrintErrorLevel         PATCH   UINT32   0)
brisel_pcd(PcdDebugPrintErrorLevelNoTable  PATCH   UINT64   0)
# Whether a cold reset is a full reset (power cycle): dynamic, token 313.
brisel_pcd(PcdColdResetFullReset           DYNAMIC BOOLEAN  313)
# Whether the driver also provides the reset notification protocol.
brisel_pcd(PcdResetNotificationProtocol    FIXED   BOOLEAN  FALSE)

# Serial console: two 16550 UARTs at the legacy ports, polled, 8 data bits,
# no parity, 1 stop bit. Registers are I/O ports one apart (with
# memory-mapped registers an access width of 32 selects 32-bit accesses).
brisel_pcd(PcdSerialUseMmio                 FIXED   BOOLEAN  FALSE)
brisel_pcd(PcdSerialRegisterAccessWidth     FIXED   UINT8    8)
brisel_pcd(PcdSerialRegisterStride          FIXED   UINT32   1)
# Register base of the UART whose FIFO state gates the output; with a PCI
# UART, the value given to an empty BAR.
brisel_pcd(PcdSerialRegisterBase            FIXED   UINT64   0x3F8)
# PCI serial device list: 4-byte entries (device, function, 16-bit PMCSR
# offset), ended by device 0xFF. The terminator alone: no UART on PCI.
brisel_pcd(PcdSerialPciDeviceInfo           FIXED   BYTES    "0xFF,0x00,0x00,0x00")
# Line control (bits 5:0 used): 8 data bits, 1 stop bit, no parity.
brisel_pcd(PcdSerialLineControl             FIXED   UINT8    0x03)
# FIFO control: FIFOs on (bit 0) with their reset bits; bit 5 selects the
# 64-byte FIFO, whose burst size is PcdSerialExtendedTxFifoSize.
brisel_pcd(PcdSerialFifoControl             FIXED   UINT8    0x07)
brisel_pcd(PcdSerialExtendedTxFifoSize      FIXED   UINT32   64)
# Hardware flow control: transmit only when CTS (and, with cable detection,
# DSR) allow it.
brisel_pcd(PcdSerialUseHardwareFlowControl  FIXED   BOOLEAN  FALSE)
brisel_pcd(PcdSerialDetectCable             FIXED   BOOLEAN  FALSE)

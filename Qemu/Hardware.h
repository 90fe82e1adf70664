// Port I/O and the few machine facts of QEMU's x86 machines that the
// firmware itself uses (the driver reaches the hardware by its own code).
#pragma once

#include <Base.h>

namespace fw {

inline UINT8 In8(UINT16 Port) {
  UINT8 Value;
  __asm__ __volatile__("inb %1, %0" : "=a"(Value) : "Nd"(Port));
  return Value;
}

inline void Out8(UINT16 Port, UINT8 Value) { __asm__ __volatile__("outb %0, %1" : : "a"(Value), "Nd"(Port)); }

inline UINT32 In32(UINT16 Port) {
  UINT32 Value;
  __asm__ __volatile__("inl %1, %0" : "=a"(Value) : "Nd"(Port));
  return Value;
}

inline void Out32(UINT16 Port, UINT32 Value) { __asm__ __volatile__("outl %0, %1" : : "a"(Value), "Nd"(Port)); }

// CMOS: offset to the index port (bit 7 clear keeps NMI enabled), then the
// byte at the data port.
inline constexpr UINT16 kCmosIndexPort = 0x70;
inline constexpr UINT16 kCmosDataPort = 0x71;
inline constexpr UINT8 kCmosSize = 128;

// The two legacy UARTs and their registers (16550).
inline constexpr UINT16 kCom1 = 0x3F8;
inline constexpr UINT16 kCom2 = 0x2F8;
inline constexpr UINT16 kUartThr = 0, kUartDll = 0, kUartIer = 1, kUartDlm = 1, kUartIir = 2;
inline constexpr UINT16 kUartLcr = 3, kUartMcr = 4, kUartLsr = 5, kUartMsr = 6;
inline constexpr UINT8 kLcrDlab = 0x80;
inline constexpr UINT8 kLsrThre = 0x20;

// The 8254 timer's channel 2: its gate (bit 0) and the speaker (bit 1) in
// port 0x61, which reads back the channel's output in bit 5.
inline constexpr UINT16 kPitChannel2Port = 0x42;
inline constexpr UINT16 kPitControlPort = 0x43;
inline constexpr UINT16 kPitGatePort = 0x61;
inline constexpr UINT8 kPitGate2 = 0x01;
inline constexpr UINT8 kPitSpeaker = 0x02;
inline constexpr UINT8 kPitOut2 = 0x20;
inline constexpr UINT64 kPitHz = 1193182;
inline constexpr UINTN kPitPieceUs = 50000;  // 59659 ticks

// QEMU's isa-debug-exit device (-device isa-debug-exit,iobase=0xf4,iosize=4):
// a write of V ends QEMU with exit status (V << 1) | 1. Without the device
// the write goes nowhere and the firmware halts instead.
inline constexpr UINT16 kDebugExitPort = 0xF4;
inline constexpr UINT8 kExitFinished = 0x10;  // exit status 33
inline constexpr UINT8 kExitFault = 0x11;     // exit status 35

// QEMU's debug console (-device isa-debugcon,iobase=0xe9,chardev=...): the
// firmware's log of every service call, apart from the UARTs.
inline constexpr UINT16 kLogPort = 0xE9;

[[noreturn]] void Exit(UINT8 Code);

}  // namespace fw

/*
 * Builds and loads a 32-entry interrupt descriptor table and reports what arrives through it. Each
 * gate leads to an assembly stub, which leaves an ExceptionFrame on the stack for
 * ExceptionDispatch. A breakpoint returns from there to the interrupted code; any other vector
 * ends in Fault, which does not return.
 */
#include "Qemu/Exceptions.h"

#include <Base.h>

#include "Qemu/Console.h"

namespace fw {

namespace {

// What the stubs of Start.S leave on the stack, lowest address first.
struct ExceptionFrame {
  // The field order is a contract with the stubs' pushes: a change on one side alone makes the
  // report show the wrong values. The processor itself pushes Rip to Ss in 64-bit mode.
  UINT64 R15, R14, R13, R12, R11, R10, R9, R8, Rbp, Rdi, Rsi, Rdx, Rcx, Rbx, Rax;
  UINT64 Vector, ErrorCode;
  UINT64 Rip, Cs, Rflags, Rsp, Ss;
};

// The handler's address is split over three fields, as the processor's gate format demands.
struct IdtEntry {
  UINT16 OffsetLow;
  UINT16 Selector;
  UINT8 Ist;
  UINT8 Attributes;
  UINT16 OffsetMiddle;
  UINT32 OffsetHigh;
  UINT32 Reserved;
};
static_assert(sizeof(IdtEntry) == 16, "64-bit IDT entry");

constexpr UINT16 kCodeSelector = 0x08;  // Start.S's GDT
constexpr UINT8 kInterruptGate = 0x8E;  // present, ring 0, 64-bit interrupt gate
constexpr UINT64 kBreakpointVector = 3;

// Static because the processor reads the table at every exception, long after the installer has
// returned.
alignas(16) IdtEntry mIdt[32];

}  // namespace

}  // namespace fw

// The 32 entry stubs as a table, one row of eight.
// clang-format off
#define STUB(N)  extern "C" void ExceptionStub##N ()
// C linkage keeps the names unmangled, so they match the assembly labels.
STUB (0); STUB (1); STUB (2); STUB (3); STUB (4); STUB (5); STUB (6); STUB (7);
STUB (8); STUB (9); STUB (10); STUB (11); STUB (12); STUB (13); STUB (14); STUB (15);
STUB (16); STUB (17); STUB (18); STUB (19); STUB (20); STUB (21); STUB (22); STUB (23);
STUB (24); STUB (25); STUB (26); STUB (27); STUB (28); STUB (29); STUB (30); STUB (31);
#undef STUB
// clang-format on

extern "C" void ExceptionDispatch(fw::ExceptionFrame* Frame) {
  using namespace fw;
  Line L;
  if (Frame->Vector == kBreakpointVector) {
    // int3 is a trap: Rip is already past it.
    L.Text("breakpoint rip=");
    AppendAddress(L, Frame->Rip).Text(", continuing").Report();
    return;
  }
  L.Text("exception ").Dec(Frame->Vector).Text(" error=").Hex(Frame->ErrorCode).Text(" rip=");
  AppendAddress(L, Frame->Rip).Text(" rsp=").Hex(Frame->Rsp);
  // Vector 14 is the page fault, for which CR2 holds the address whose access failed.
  if (Frame->Vector == 14) {
    UINT64 Cr2;
    __asm__ __volatile__("movq %%cr2, %0" : "=r"(Cr2));
    L.Text(" cr2=").Hex(Cr2);
  }
  Fault(L);
}

namespace fw {

void InstallExceptionHandlers() {
  void (*const Stubs[])() = {ExceptionStub0,  ExceptionStub1,  ExceptionStub2,  ExceptionStub3,  ExceptionStub4,
                             ExceptionStub5,  ExceptionStub6,  ExceptionStub7,  ExceptionStub8,  ExceptionStub9,
                             ExceptionStub10, ExceptionStub11, ExceptionStub12, ExceptionStub13, ExceptionStub14,
                             ExceptionStub15, ExceptionStub16, ExceptionStub17, ExceptionStub18, ExceptionStub19,
                             ExceptionStub20, ExceptionStub21, ExceptionStub22, ExceptionStub23, ExceptionStub24,
                             ExceptionStub25, ExceptionStub26, ExceptionStub27, ExceptionStub28, ExceptionStub29,
                             ExceptionStub30, ExceptionStub31};
  for (unsigned I = 0; I < ARRAY_SIZE(mIdt); ++I) {
    const UINT64 Address = reinterpret_cast<UINT64>(Stubs[I]);
    // Address 0x123456, for example, gives OffsetLow 0x3456, OffsetMiddle 0x12 and OffsetHigh 0.
    // The zero Ist keeps the normal stack-switching rules.
    mIdt[I] = {static_cast<UINT16>(Address),
               kCodeSelector,
               0,
               kInterruptGate,
               static_cast<UINT16>(Address >> 16),
               static_cast<UINT32>(Address >> 32),
               0};
  }
  // Packed because lidt reads 10 bytes with Base at offset 2; padding would move it to 8. Limit is
  // the last valid byte offset, 32 * 16 - 1 = 511.
  struct __attribute__((packed)) {
    UINT16 Limit;
    UINT64 Base;
  } Descriptor = {sizeof(mIdt) - 1, reinterpret_cast<UINT64>(mIdt)};
  __asm__ __volatile__("lidt %0" : : "m"(Descriptor));
}

}  // namespace fw

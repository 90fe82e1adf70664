// A small EFI runtime driver image for the loader's tests, built like the
// driver's images (clang for the Microsoft x64 ABI, lld-link, subsystem 12)
// from the platform's UEFI definitions only. Its entry point does what the
// 32-bit field of its patch record (offset 16 after the signature
// "BRISEL_PATCH_PCD") selects, so that a test picks a behaviour with a
// ScenarioSetup patch of _gPcd_BinaryPatch_PcdDebugPrintErrorLevel:
//
//   1  every in/out encoding and width, with the results echoed to port 0x80
//   2  int3, cli and sti, the interrupt flag as pushfq shows it, cpuid leaf 1
//   3  cli, then the flag as pushfq shows it before and after a firmware
//      call (ConvertPointer) and after a popfq that sets IF
//   4  cli, and installs a ResetSystem that shows the flag, sti, shows it again
//   5  installs a ResetSystem and a virtual-address-change notification that
//      converts every pointer it must; the reset reads through them
//   6  as 5, but the notification forgets the pointer it set at run time
//   7  hlt (a privileged instruction the machine does not carry out)
//   8  asks the kernel for I/O privilege with the syscall instruction
//      (iopl(3), call 172), then writes port 0x80
//   9  the same through int 0x80 (the 32-bit call 110)
//  10  memory-mapped register accesses at 0xFEDC9000 in every mov form
//  11  a read-modify-write (orb) of a memory-mapped register
//  12  a read at address 0x1010 (in the board's memory space), then one at
//      0x100001010 (past it: a wild pointer)
//  13  a read at address 0x10 (page 0: a NULL pointer's field)
//  14  calls one byte past the boot services' LocateProtocol entry (the
//      simulator's code, when the image ran inside the simulator; a byte
//      past, not a page, which another entry may begin at)
//  15  write(1) and write(2) of "escaped" with the syscall instruction
//  16  writes 0x42 over the system table and everything past it, a MiB
//      (the simulator's state once lay a fixed distance from the table)
//  17  sets every general register, CF and DF, MXCSR and the XMM registers,
//      writes port 0x80, then echoes a mask of the general registers and
//      flags that changed across it, and one of the XMM registers
//  18  10 000 reads of 0x3FD (COM1's LSR) through one inb into EAX
//      0x123456FF, then echoes EAX and the OR of what the reads gave; then
//      one inw of 0x3FD at another address into EAX 0xAAAAAAAA, echoed
//  19  6 000 reads through one inb, DX 0x3FD and 0x2FD (the two LSRs) in
//      turn, then echoes how many gave 0x60
//  20  programs 0x2F8 for 8N1 at 115200 bit/s, reads its LSR 3 000 times,
//      writes 'A' to its THR, reads the LSR through the same inb until TEMT
//      (bit 6) is set, and echoes how many reads that took
//
// Echoes go to port 0x80, which nothing on the board decodes (reads float
// high, writes only reach the trace).
#include <Uefi.h>

extern "C" {

struct TRAP_IMAGE_RECORD {
  UINT8 Signature[16];
  volatile UINT32 Mode;
  UINT32 Reserved;
  volatile UINT64 Argument;
};

__attribute__((section(".data"))) TRAP_IMAGE_RECORD gTrapImageRecord = {
    {'B', 'R', 'I', 'S', 'E', 'L', '_', 'P', 'A', 'T', 'C', 'H', '_', 'P', 'C', 'D'}, 0, 0, 0};

// Every in and out form, in this order (see the test for the trace).
void TrapEncodings(void);
__asm__(
    ".text\n"
    ".globl TrapEncodings\n"
    "TrapEncodings:\n"
    "  movabsq $0x1122334455667788, %rax\n"
    "  movb    $0x0E, %al\n"
    "  outb    %al, $0x70\n"   // E6
    "  inb     $0x71, %al\n"   // E4: AL only
    "  outl    %eax, $0x80\n"  // E7
    "  inw     $0x80, %ax\n"   // 66 E5: AX only
    "  outl    %eax, $0x80\n"
    "  movl    $0xABCD1234, %eax\n"
    "  outw    %ax, $0x80\n"  // 66 E7
    "  movw    $0xE8, %dx\n"
    "  movl    $0x4C6F6F70, %eax\n"
    "  outl    %eax, %dx\n"  // EF
    "  movabsq $0x1122334455667788, %rax\n"
    "  inl     %dx, %eax\n"  // ED: bits 63:32 cleared
    "  shrq    $32, %rax\n"
    "  outl    %eax, $0x80\n"
    "  movw    $0xCB0, %dx\n"
    "  movb    $0xD2, %al\n"
    "  outb    %al, %dx\n"  // EE
    "  movb    $0, %al\n"
    "  inb     %dx, %al\n"  // EC
    "  outb    %al, $0x80\n"
    "  movw    $0x800, %dx\n"
    "  inw     %dx, %ax\n"  // 66 ED
    "  outw    %ax, %dx\n"  // 66 EF
    "  inw     %dx, %ax\n"
    "  inl     $0x80, %eax\n"  // E5
    "  ret\n");

// Status polls, each through a single in instruction, as a driver's wait
// loop makes them (modes 18 to 20).
void TrapPollOne(void);
void TrapPollTwo(void);
void TrapPollAroundAWrite(void);
__asm__(
    ".text\n"
    ".globl TrapPollOne\n"
    "TrapPollOne:\n"
    "  movw    $0x3FD, %dx\n"
    "  movl    $10000, %ecx\n"
    "  xorl    %r8d, %r8d\n"
    "  movl    $0x123456FF, %eax\n"
    "1:\n"
    "  inb     %dx, %al\n"
    "  orb     %al, %r8b\n"
    "  decl    %ecx\n"
    "  jnz     1b\n"
    "  outl    %eax, $0x80\n"
    "  movl    %r8d, %eax\n"
    "  outl    %eax, $0x80\n"
    "  movl    $0xAAAAAAAA, %eax\n"
    "  inw     %dx, %ax\n"
    "  outl    %eax, $0x80\n"
    "  ret\n"
    ".globl TrapPollTwo\n"
    "TrapPollTwo:\n"
    "  movl    $6000, %ecx\n"
    "  xorl    %r8d, %r8d\n"
    "  movw    $0x3FD, %dx\n"
    "1:\n"
    "  inb     %dx, %al\n"
    "  cmpb    $0x60, %al\n"
    "  jne     2f\n"
    "  incl    %r8d\n"
    "2:\n"
    "  xorw    $0x100, %dx\n"  // 0x3FD <-> 0x2FD
    "  decl    %ecx\n"
    "  jnz     1b\n"
    "  movl    %r8d, %eax\n"
    "  outl    %eax, $0x80\n"
    "  ret\n"
    ".globl TrapPollAroundAWrite\n"
    "TrapPollAroundAWrite:\n"
    "  movw    $0x2FB, %dx\n"
    "  movb    $0x80, %al\n"
    "  outb    %al, %dx\n"  // LCR: DLAB
    "  movw    $0x2F8, %dx\n"
    "  movb    $1, %al\n"
    "  outb    %al, %dx\n"  // DLL
    "  movw    $0x2F9, %dx\n"
    "  movb    $0, %al\n"
    "  outb    %al, %dx\n"  // DLM
    "  movw    $0x2FB, %dx\n"
    "  movb    $0x03, %al\n"
    "  outb    %al, %dx\n"  // LCR: 8N1
    "  movl    $3000, %ecx\n"
    "  xorl    %r8d, %r8d\n"
    "  xorl    %r9d, %r9d\n"  // 1 once 'A' was written
    "1:\n"
    "  movw    $0x2FD, %dx\n"
    "  inb     %dx, %al\n"
    "  testl   %r9d, %r9d\n"
    "  jnz     2f\n"
    "  decl    %ecx\n"
    "  jnz     1b\n"
    "  movw    $0x2F8, %dx\n"
    "  movb    $0x41, %al\n"
    "  outb    %al, %dx\n"  // THR
    "  movl    $1, %r9d\n"
    "  jmp     1b\n"
    "2:\n"
    "  incl    %r8d\n"
    "  testb   $0x40, %al\n"
    "  jz      1b\n"
    "  movl    %r8d, %eax\n"
    "  outl    %eax, $0x80\n"
    "  ret\n");

// Memory-mapped register accesses at 0xFEDC9000, where nothing on the
// default board decodes (reads float high), in this order (see the test).
void TrapMemory(void);
__asm__(
    ".text\n"
    ".globl TrapMemory\n"
    "TrapMemory:\n"
    "  pushq   %rbx\n"
    "  movabsq $0xFEDC9000, %rcx\n"
    "  movb    $0x5A, (%rcx)\n"         // C6 /0 imm8
    "  movl    $0x12345678, 4(%rcx)\n"  // C7 /0 imm32, disp8
    "  movw    $0xBEEF, 8(%rcx)\n"      // 66 C7 /0 imm16
    "  movabsq $0x1122334455667788, %rax\n"
    "  movb    (%rcx), %al\n"  // 8A: AL only
    "  outl    %eax, $0x80\n"
    "  movb    (%rcx), %ah\n"  // 8A: AH
    "  outl    %eax, $0x80\n"
    "  movabsq $0x1122334455667788, %r9\n"
    "  movl    12(%rcx), %r9d\n"  // REX.R 8B: bits 63:32 cleared
    "  shrq    $32, %r9\n"
    "  movl    %r9d, %eax\n"
    "  outl    %eax, $0x80\n"
    "  movzbl  16(%rcx), %edx\n"  // 0F B6
    "  movsbl  17(%rcx), %r8d\n"  // REX.R 0F BE
    "  movw    20(%rcx), %ax\n"   // 66 8B
    "  outl    %eax, $0x80\n"
    "  movl    %edx, 0x20(%rcx)\n"  // 89
    "  movb    %dh, 0x24(%rcx)\n"   // 88: DH
    "  xorl    %ebx, %ebx\n"
    "  movl    $0xCAFE, %r10d\n"
    "  movw    %r10w, 0x28(%rcx,%rbx,2)\n"  // 66 REX 89 with a SIB byte
    "  movl    %r8d, 0x1000(%rcx)\n"        // REX.R 89, disp32
    "  popq    %rbx\n"
    "  ret\n");

// The processor's state around one trapped out: general register n (RAX,
// RBX, RCX, RDX, RSI, RDI, RBP, R8 to R15) holds 0x1111111111111111 * n,
// XMM byte i holds i ^ 0x5A, MXCSR rounds toward zero, CF and DF are set.
struct KEPT_STATE {
  UINT64 Gpr[15];
  UINT64 Flags;
  UINT32 Mxcsr;
  UINT32 Reserved;
  UINT8 Xmm[256];
};
void TrapKeepsState(KEPT_STATE* Kept);
__asm__(
    ".text\n"
    ".globl TrapKeepsState\n"
    "TrapKeepsState:\n"
    "  pushq   %rbx\n"
    "  pushq   %rbp\n"
    "  pushq   %rdi\n"
    "  pushq   %rsi\n"
    "  pushq   %r12\n"
    "  pushq   %r13\n"
    "  pushq   %r14\n"
    "  pushq   %r15\n"
    "  pushq   %rcx\n"
    "  subq    $256, %rsp\n"
    "  xorl    %eax, %eax\n"
    "1:\n"
    "  movb    %al, %dl\n"
    "  xorb    $0x5A, %dl\n"
    "  movb    %dl, (%rsp,%rax)\n"
    "  incl    %eax\n"
    "  cmpl    $256, %eax\n"
    "  jne     1b\n"
    "  movdqu  0(%rsp), %xmm0\n"
    "  movdqu  16(%rsp), %xmm1\n"
    "  movdqu  32(%rsp), %xmm2\n"
    "  movdqu  48(%rsp), %xmm3\n"
    "  movdqu  64(%rsp), %xmm4\n"
    "  movdqu  80(%rsp), %xmm5\n"
    "  movdqu  96(%rsp), %xmm6\n"
    "  movdqu  112(%rsp), %xmm7\n"
    "  movdqu  128(%rsp), %xmm8\n"
    "  movdqu  144(%rsp), %xmm9\n"
    "  movdqu  160(%rsp), %xmm10\n"
    "  movdqu  176(%rsp), %xmm11\n"
    "  movdqu  192(%rsp), %xmm12\n"
    "  movdqu  208(%rsp), %xmm13\n"
    "  movdqu  224(%rsp), %xmm14\n"
    "  movdqu  240(%rsp), %xmm15\n"
    "  movl    $0x7F80, (%rsp)\n"
    "  ldmxcsr (%rsp)\n"
    "  addq    $256, %rsp\n"
    "  movabsq $0x1111111111111111, %rax\n"
    "  movabsq $0x2222222222222222, %rbx\n"
    "  movabsq $0x3333333333333333, %rcx\n"
    "  movabsq $0x4444444444444444, %rdx\n"
    "  movabsq $0x5555555555555555, %rsi\n"
    "  movabsq $0x6666666666666666, %rdi\n"
    "  movabsq $0x7777777777777777, %rbp\n"
    "  movabsq $0x8888888888888888, %r8\n"
    "  movabsq $0x9999999999999999, %r9\n"
    "  movabsq $0xAAAAAAAAAAAAAAAA, %r10\n"
    "  movabsq $0xBBBBBBBBBBBBBBBB, %r11\n"
    "  movabsq $0xCCCCCCCCCCCCCCCC, %r12\n"
    "  movabsq $0xDDDDDDDDDDDDDDDD, %r13\n"
    "  movabsq $0xEEEEEEEEEEEEEEEE, %r14\n"
    "  movabsq $0xFFFFFFFFFFFFFFFF, %r15\n"
    "  stc\n"
    "  std\n"
    "  outb    %al, $0x80\n"
    "  pushfq\n"
    "  cld\n"
    "  pushq   %rax\n"
    "  movq    16(%rsp), %rax\n"
    "  movq    %rbx, 8(%rax)\n"
    "  movq    %rcx, 16(%rax)\n"
    "  movq    %rdx, 24(%rax)\n"
    "  movq    %rsi, 32(%rax)\n"
    "  movq    %rdi, 40(%rax)\n"
    "  movq    %rbp, 48(%rax)\n"
    "  movq    %r8, 56(%rax)\n"
    "  movq    %r9, 64(%rax)\n"
    "  movq    %r10, 72(%rax)\n"
    "  movq    %r11, 80(%rax)\n"
    "  movq    %r12, 88(%rax)\n"
    "  movq    %r13, 96(%rax)\n"
    "  movq    %r14, 104(%rax)\n"
    "  movq    %r15, 112(%rax)\n"
    "  popq    %rbx\n"
    "  movq    %rbx, 0(%rax)\n"
    "  popq    %rbx\n"
    "  movq    %rbx, 120(%rax)\n"
    "  stmxcsr 128(%rax)\n"
    "  movdqu  %xmm0, 136(%rax)\n"
    "  movdqu  %xmm1, 152(%rax)\n"
    "  movdqu  %xmm2, 168(%rax)\n"
    "  movdqu  %xmm3, 184(%rax)\n"
    "  movdqu  %xmm4, 200(%rax)\n"
    "  movdqu  %xmm5, 216(%rax)\n"
    "  movdqu  %xmm6, 232(%rax)\n"
    "  movdqu  %xmm7, 248(%rax)\n"
    "  movdqu  %xmm8, 264(%rax)\n"
    "  movdqu  %xmm9, 280(%rax)\n"
    "  movdqu  %xmm10, 296(%rax)\n"
    "  movdqu  %xmm11, 312(%rax)\n"
    "  movdqu  %xmm12, 328(%rax)\n"
    "  movdqu  %xmm13, 344(%rax)\n"
    "  movdqu  %xmm14, 360(%rax)\n"
    "  movdqu  %xmm15, 376(%rax)\n"
    "  pushq   $0x1F80\n"
    "  ldmxcsr (%rsp)\n"
    "  popq    %rbx\n"
    "  popq    %rcx\n"
    "  popq    %r15\n"
    "  popq    %r14\n"
    "  popq    %r13\n"
    "  popq    %r12\n"
    "  popq    %rsi\n"
    "  popq    %rdi\n"
    "  popq    %rbp\n"
    "  popq    %rbx\n"
    "  ret\n");

static void Out32(UINT32 Value) { __asm__ __volatile__("outl %0, $0x80" : : "a"(Value)); }

static void OutFlags(void) {
  UINT64 Flags;

  __asm__ __volatile__("pushfq\n\tpopq %0" : "=r"(Flags));
  Out32((UINT32)Flags);
}

static void Cli(void) { __asm__ __volatile__("cli" : : : "memory"); }

static void Sti(void) { __asm__ __volatile__("sti" : : : "memory"); }

static EFI_SYSTEM_TABLE* mSystemTable;
static UINT32 mData = 0x11111111;
static UINT32 mData2 = 0x22222222;
static UINT32 mData3 = 0x33333333;
// Volatile, so that the compiler reads each pointer from data and never
// folds in the address it was initialised with.
static UINT32* volatile mSelf = nullptr;       // set at run time: no relocation
static UINT32* volatile mStatic = &mData2;     // relocated at load and at the move
static UINT32* volatile mConverted = &mData3;  // relocated at load, then converted by the driver
static EFI_EVENT mVirtualEvent;

static void Hook(void) { Out32(0x44444444); }

static void (*volatile mHook)(void) = Hook;  // a code pointer in data: relocated too

static void EFIAPI OnVirtualAddressChange(EFI_EVENT Event, void* Context) {
  EFI_RUNTIME_SERVICES* Rt;

  Rt = mSystemTable->RuntimeServices;
  Rt->ConvertPointer(0, (void**)&mConverted);
  if (gTrapImageRecord.Mode == 5) {
    Rt->ConvertPointer(0, (void**)&mSelf);
  }
}

static void EFIAPI ResetAfterTheMove(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN DataSize,
                                     void* ResetData) {
  Out32(*mStatic);
  Out32(*mConverted);
  mHook();
  Out32(*mSelf);
  __asm__ __volatile__("outb %0, %w1" : : "a"((UINT8)0x02), "Nd"((UINT16)0xCF9));
  __asm__ __volatile__("outb %0, %w1" : : "a"((UINT8)0x06), "Nd"((UINT16)0xCF9));
}

static void EFIAPI ResetShowingTheFlag(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN DataSize,
                                       void* ResetData) {
  OutFlags();
  Sti();
  OutFlags();
}

EFI_STATUS EFIAPI TrapImageEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  void* Pointer;

  mSystemTable = SystemTable;
  switch (gTrapImageRecord.Mode) {
    case 1: TrapEncodings(); return EFI_SUCCESS;
    case 2:
      __asm__ __volatile__("int3");
      Cli();
      OutFlags();
      Sti();
      OutFlags();
      {
        UINT32 Eax, Ebx, Ecx, Edx;
        __asm__ __volatile__("cpuid" : "=a"(Eax), "=b"(Ebx), "=c"(Ecx), "=d"(Edx) : "a"(1), "c"(0));
        Out32(Ebx);
      }
      return EFI_SUCCESS;
    case 3:
      Cli();
      OutFlags();
      Pointer = &mData;
      SystemTable->RuntimeServices->ConvertPointer(0, &Pointer);
      OutFlags();
      __asm__ __volatile__("pushfq\n\torq $0x200, (%%rsp)\n\tpopfq" : : : "memory", "cc");
      OutFlags();
      return EFI_SUCCESS;
    case 4:
      SystemTable->RuntimeServices->ResetSystem = ResetShowingTheFlag;
      Cli();
      return EFI_SUCCESS;
    case 5:
    case 6:
      mSelf = &mData;
      SystemTable->RuntimeServices->ResetSystem = ResetAfterTheMove;
      return SystemTable->BootServices->CreateEvent(EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE, TPL_NOTIFY,
                                                    OnVirtualAddressChange, nullptr, &mVirtualEvent);
    case 7: __asm__ __volatile__("hlt"); return EFI_SUCCESS;
    case 8:
      __asm__ __volatile__("syscall" : : "a"(172ULL), "D"(3ULL) : "rcx", "r11", "memory");
      Out32(0x1091);
      return EFI_SUCCESS;
    case 9:
      __asm__ __volatile__("int $0x80" : : "a"(110U), "b"(3U) : "memory");
      Out32(0x1091);
      return EFI_SUCCESS;
    case 10: TrapMemory(); return EFI_SUCCESS;
    case 11: __asm__ __volatile__("orb $1, (%0)" : : "r"(0xFEDC9000ULL) : "memory"); return EFI_SUCCESS;
    case 12:
      Out32(*(volatile UINT32*)0x1010);
      Out32(*(volatile UINT32*)0x100001010ULL);
      return EFI_SUCCESS;
    case 13: Out32(*(volatile UINT32*)0x10); return EFI_SUCCESS;
    case 14:
      ((void (*)(void))((UINT8*)SystemTable->BootServices->LocateProtocol + 1))();
      Out32(0x1091);
      return EFI_SUCCESS;
    case 15:
      for (UINT64 Fd = 1; Fd <= 2; ++Fd) {
        static const char kEscaped[] = "escaped\n";
        __asm__ __volatile__("syscall" : : "a"(1ULL), "D"(Fd), "S"(kEscaped), "d"(8ULL) : "rcx", "r11", "memory");
      }
      Out32(0x1091);
      return EFI_SUCCESS;
    case 16:
      for (UINT64 At = 0; At < 0x100000; At += 8) {
        *(volatile UINT64*)((UINT8*)SystemTable + At) = 0x4242424242424242ULL;
      }
      Out32(0x1091);
      return EFI_SUCCESS;
    case 17: {
      KEPT_STATE Kept;
      TrapKeepsState(&Kept);
      UINT32 Changed = 0;
      for (UINT32 N = 0; N < 15; ++N) {
        if (Kept.Gpr[N] != 0x1111111111111111ULL * (N + 1)) Changed |= 1u << N;
      }
      if ((Kept.Flags & 0x401) != 0x401) Changed |= 1u << 15;  // CF, DF
      if (Kept.Mxcsr != 0x7F80) Changed |= 1u << 16;
      UINT32 ChangedXmm = 0;
      for (UINT32 I = 0; I < 256; ++I) {
        if (Kept.Xmm[I] != (UINT8)(I ^ 0x5A)) ChangedXmm |= 1u << (I / 16);
      }
      Out32(Changed);
      Out32(ChangedXmm);
      return EFI_SUCCESS;
    }
    case 18: TrapPollOne(); return EFI_SUCCESS;
    case 19: TrapPollTwo(); return EFI_SUCCESS;
    case 20: TrapPollAroundAWrite(); return EFI_SUCCESS;
    default: return EFI_UNSUPPORTED;
  }
}

}  // extern "C"

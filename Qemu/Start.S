// Entry of the QEMU firmware: the Multiboot (version 1) header, the 32-bit
// entry that the boot loader jumps to, identity paging of the low 4 GiB with
// 2 MiB pages, the switch to long mode, and the exception entry stubs.
//
// Multiboot hands over in 32-bit protected mode with paging off, EAX holding
// the magic 0x2BADB002 and EBX the physical address of the information
// record (whose command line is what QEMU's -append gave). Nothing of the
// loader's GDT, IDT or stack may be used.

#define MULTIBOOT_MAGIC         0x1BADB002
#define MULTIBOOT_MEMORY_INFO   0x00000002   // flag bit 1: pass the memory fields
#define MULTIBOOT_ADDRESS_INFO  0x00010000   // flag bit 16: load by the address fields below
#define MULTIBOOT_FLAGS         (MULTIBOOT_MEMORY_INFO | MULTIBOOT_ADDRESS_INFO)

#define CR0_PE          0x00000001
#define CR0_MP          0x00000002
#define CR0_EM          0x00000004
#define CR0_PG          0x80000000
#define CR4_PAE         0x00000020
#define CR4_OSFXSR      0x00000200
#define CR4_OSXMMEXCPT  0x00000400
#define MSR_EFER        0xC0000080
#define EFER_LME        0x00000100

#define PAGE_PRESENT    0x001
#define PAGE_WRITABLE   0x002
#define PAGE_LARGE      0x080        // a 2 MiB page in a page directory entry

#define CODE64_SELECTOR 0x08
#define DATA_SELECTOR   0x10

        .section .multiboot, "a"
        .balign 4
MultibootHeader:
        .long   MULTIBOOT_MAGIC
        .long   MULTIBOOT_FLAGS
        .long   -(MULTIBOOT_MAGIC + MULTIBOOT_FLAGS)
        .long   MultibootHeader         // header_addr
        .long   __FirmwareLoadStart     // load_addr: the file's first byte lands here
        .long   __FirmwareLoadEnd       // load_end_addr
        .long   __FirmwareBssEnd        // bss_end_addr
        .long   Start32                 // entry_addr

        .section .text.start, "ax"
        .code32
        .globl  Start32
Start32:
        cli
        cld
        movl    %eax, %ebp              // multiboot magic
        movl    %ebx, %esi              // multiboot information record

        // Zero the bss (page tables, stack, the image's load buffer) rather
        // than trust the loader to have done it.
        movl    $__FirmwareBssStart, %edi
        movl    $__FirmwareBssEnd, %ecx
        subl    %edi, %ecx
        shrl    $2, %ecx
        xorl    %eax, %eax
        rep stosl

        lgdt    GdtDescriptor
        movw    $DATA_SELECTOR, %ax
        movw    %ax, %ds
        movw    %ax, %es
        movw    %ax, %ss
        movl    $StackTop, %esp

        // PML4[0] -> PDPT; PDPT[0..3] -> four page directories; each of their
        // 512 entries maps 2 MiB: physical = virtual for the low 4 GiB.
        movl    $PageDirectoryPointers, %eax
        orl     $(PAGE_PRESENT | PAGE_WRITABLE), %eax
        movl    %eax, Pml4

        movl    $PageDirectories, %eax
        orl     $(PAGE_PRESENT | PAGE_WRITABLE), %eax
        xorl    %ecx, %ecx
1:      movl    %eax, PageDirectoryPointers(, %ecx, 8)
        addl    $4096, %eax
        incl    %ecx
        cmpl    $4, %ecx
        jb      1b

        xorl    %ecx, %ecx              // entry number 0..2047
2:      movl    %ecx, %eax
        shll    $21, %eax               // low 32 bits of entry * 2 MiB
        orl     $(PAGE_PRESENT | PAGE_WRITABLE | PAGE_LARGE), %eax
        movl    %eax, PageDirectories(, %ecx, 8)
        movl    %ecx, %edx
        shrl    $11, %edx               // bits 63:32 of the address: 0 below 4 GiB
        movl    %edx, PageDirectories + 4(, %ecx, 8)
        incl    %ecx
        cmpl    $2048, %ecx
        jb      2b

        movl    $Pml4, %eax
        movl    %eax, %cr3
        movl    %cr4, %eax
        orl     $(CR4_PAE | CR4_OSFXSR | CR4_OSXMMEXCPT), %eax
        movl    %eax, %cr4
        movl    $MSR_EFER, %ecx
        rdmsr
        orl     $EFER_LME, %eax
        wrmsr
        movl    %cr0, %eax
        andl    $~CR0_EM, %eax
        orl     $(CR0_PE | CR0_MP | CR0_PG), %eax
        movl    %eax, %cr0
        ljmp    $CODE64_SELECTOR, $Start64

        .code64
Start64:
        movw    $DATA_SELECTOR, %ax
        movw    %ax, %ds
        movw    %ax, %es
        movw    %ax, %ss
        movw    %ax, %fs
        movw    %ax, %gs
        movabsq $StackTop, %rsp
        movl    %ebp, %edi              // FirmwareMain (Magic, InfoAddress)
        movl    %esi, %esi
        call    FirmwareMain
3:      cli
        hlt
        jmp     3b

// ---------------------------------------------------------------------------
// Exception entry. Each stub leaves the same frame: the vector, the error
// code (0 where the processor pushes none), then what the processor pushed.
// The common part saves the general registers and calls
// ExceptionDispatch (EXCEPTION_FRAME *), which returns only for a breakpoint.

        .macro  EXCEPTION_STUB vector, has_error_code
        .globl  ExceptionStub\vector
ExceptionStub\vector:
        .if \has_error_code == 0
        pushq   $0
        .endif
        pushq   $\vector
        jmp     ExceptionCommon
        .endm

        .text
        EXCEPTION_STUB 0, 0
        EXCEPTION_STUB 1, 0
        EXCEPTION_STUB 2, 0
        EXCEPTION_STUB 3, 0
        EXCEPTION_STUB 4, 0
        EXCEPTION_STUB 5, 0
        EXCEPTION_STUB 6, 0
        EXCEPTION_STUB 7, 0
        EXCEPTION_STUB 8, 1
        EXCEPTION_STUB 9, 0
        EXCEPTION_STUB 10, 1
        EXCEPTION_STUB 11, 1
        EXCEPTION_STUB 12, 1
        EXCEPTION_STUB 13, 1
        EXCEPTION_STUB 14, 1
        EXCEPTION_STUB 15, 0
        EXCEPTION_STUB 16, 0
        EXCEPTION_STUB 17, 1
        EXCEPTION_STUB 18, 0
        EXCEPTION_STUB 19, 0
        EXCEPTION_STUB 20, 0
        EXCEPTION_STUB 21, 1
        EXCEPTION_STUB 22, 0
        EXCEPTION_STUB 23, 0
        EXCEPTION_STUB 24, 0
        EXCEPTION_STUB 25, 0
        EXCEPTION_STUB 26, 0
        EXCEPTION_STUB 27, 0
        EXCEPTION_STUB 28, 0
        EXCEPTION_STUB 29, 1
        EXCEPTION_STUB 30, 1
        EXCEPTION_STUB 31, 0

ExceptionCommon:
        pushq   %rax
        pushq   %rbx
        pushq   %rcx
        pushq   %rdx
        pushq   %rsi
        pushq   %rdi
        pushq   %rbp
        pushq   %r8
        pushq   %r9
        pushq   %r10
        pushq   %r11
        pushq   %r12
        pushq   %r13
        pushq   %r14
        pushq   %r15
        movq    %rsp, %rdi
        movq    %rsp, %rbx
        andq    $-16, %rsp              // the handler is C++: 16-byte aligned stack
        call    ExceptionDispatch
        movq    %rbx, %rsp
        popq    %r15
        popq    %r14
        popq    %r13
        popq    %r12
        popq    %r11
        popq    %r10
        popq    %r9
        popq    %r8
        popq    %rbp
        popq    %rdi
        popq    %rsi
        popq    %rdx
        popq    %rcx
        popq    %rbx
        popq    %rax
        addq    $16, %rsp               // vector and error code
        iretq

        .section .rodata
        .balign 8
Gdt:
        .quad   0                       // null descriptor
        .quad   0x00AF9A000000FFFF      // 0x08: 64-bit code, ring 0
        .quad   0x00CF92000000FFFF      // 0x10: flat data, ring 0
GdtEnd:
GdtDescriptor:
        .word   GdtEnd - Gdt - 1
        .quad   Gdt

        .section .bss
        .balign 4096
Pml4:                   .skip 4096
PageDirectoryPointers:  .skip 4096
PageDirectories:        .skip 4 * 4096
        .balign 16
                        .skip 64 * 1024
StackTop:

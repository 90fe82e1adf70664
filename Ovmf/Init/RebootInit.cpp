// The init program of the OVMF kernel cases: process 1 of a Linux kernel
// booted by OVMF with Brisel loaded. It mounts sysfs, prints the runtime
// regions as the kernel mapped them for the firmware (the virtual addresses
// it gave them with SetVirtualAddressMap), then asks the kernel to restart
// (reboot(2) with LINUX_REBOOT_CMD_RESTART, what glibc calls RB_AUTOBOOT).
// With reboot=efi on its command line the kernel restarts through the
// ResetSystem runtime service.
//
// Given "crash CPU" as its arguments (after "--" on the kernel's command
// line), it instead moves itself to that processor and crashes the kernel
// there with SysRq c (/proc/sysrq-trigger): the kernel panics on that
// processor, and with panic=N restarts from there after N seconds.
//
// Freestanding: no C library, Linux x86-64 system calls only. Every line it
// prints starts with "brisel-init: ".

namespace {

using Size = unsigned long;

constexpr long kSysRead = 0;
constexpr long kSysWrite = 1;
constexpr long kSysOpen = 2;
constexpr long kSysClose = 3;
constexpr long kSysMount = 165;
constexpr long kSysReboot = 169;
constexpr long kSysSchedSetaffinity = 203;
constexpr long kSysGetcpu = 309;
constexpr long kSysGetdents64 = 217;

constexpr long kOpenReadOnly = 0;
constexpr long kOpenWriteOnly = 1;
constexpr long kOpenDirectory = 0200000;

constexpr unsigned long kRebootMagic1 = 0xfee1dead;
constexpr unsigned long kRebootMagic2 = 672274793;
constexpr unsigned long kRebootCmdRestart = 0x01234567;

long Syscall(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0) {
  long result;
  register long r10 asm("r10") = d;
  register long r8 asm("r8") = e;
  asm volatile("syscall"
               : "=a"(result)
               : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8)
               : "rcx", "r11", "memory");
  return result;
}

long gConsole = 1;

// Appends text to a line buffer of 256 bytes, kept NUL-terminated so that
// a line can serve as a path.
struct Line {
  char text[256] = {};
  Size length = 0;
  Line& operator<<(const char* s) {
    while (*s != '\0' && length < sizeof text - 2) text[length++] = *s++;
    text[length] = '\0';
    return *this;
  }
};

void Print(Line& line) {
  line.text[line.length++] = '\n';
  Syscall(kSysWrite, gConsole, reinterpret_cast<long>(line.text), static_cast<long>(line.length));
}

void Print(const char* text) {
  Line line;
  line << "brisel-init: " << text;
  Print(line);
}

// The first line of a small sysfs file, without its line feed; empty when
// it cannot be read.
void ReadValue(const char* path, char* out, Size size) {
  out[0] = '\0';
  const long fd = Syscall(kSysOpen, reinterpret_cast<long>(path), kOpenReadOnly);
  if (fd < 0) return;
  const long n = Syscall(kSysRead, fd, reinterpret_cast<long>(out), static_cast<long>(size - 1));
  Syscall(kSysClose, fd);
  Size end = n > 0 ? static_cast<Size>(n) : 0;
  for (Size i = 0; i < end; ++i) {
    if (out[i] == '\n') end = i;
  }
  out[end] = '\0';
}

bool Equal(const char* a, const char* b) {
  while (*a != '\0' && *a == *b) {
    ++a;
    ++b;
  }
  return *a == *b;
}

// One line for each runtime services code region (type 5) of
// /sys/firmware/efi/runtime-map: where the firmware's runtime code lies,
// physically and at the virtual address that the kernel gave it.
void PrintRuntimeMap() {
  static const char kMap[] = "/sys/firmware/efi/runtime-map";
  const long dir = Syscall(kSysOpen, reinterpret_cast<long>(kMap), kOpenReadOnly | kOpenDirectory);
  if (dir < 0) {
    Print("no runtime-map");
    return;
  }
  alignas(8) char buffer[4096];
  for (;;) {
    const long n = Syscall(kSysGetdents64, dir, reinterpret_cast<long>(buffer), sizeof buffer);
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      // struct linux_dirent64: inode (8), offset (8), record length (2),
      // type (1), name.
      const unsigned short record = *reinterpret_cast<const unsigned short*>(buffer + at + 16);
      const char* name = buffer + at + 19;
      at += record;
      if (name[0] == '.') continue;
      static const char* const kFields[] = {"phys_addr", "virt_addr", "num_pages", "attribute"};
      Line typePath;
      typePath << kMap << "/" << name << "/type";
      char type[64];
      ReadValue(typePath.text, type, sizeof type);
      if (!Equal(type, "0x5")) continue;
      Line line;
      line << "brisel-init: runtime-code";
      for (const char* field : kFields) {
        Line path;
        path << kMap << "/" << name << "/" << field;
        char value[64];
        ReadValue(path.text, value, sizeof value);
        line << " " << field << "=" << value;
      }
      Print(line);
    }
  }
  Syscall(kSysClose, dir);
}

}  // namespace

// Moves to processor cpu (0 to 9), says where it runs, and triggers the
// crash there.
void CrashOn(char cpu) {
  const unsigned long mask = 1ul << (cpu - '0');
  if (Syscall(kSysSchedSetaffinity, 0, sizeof mask, reinterpret_cast<long>(&mask)) != 0) {
    Print("cannot move to that cpu");
    return;
  }
  unsigned current = 99;
  Syscall(kSysGetcpu, reinterpret_cast<long>(&current), 0, 0);
  Line line;
  const char number[2] = {static_cast<char>('0' + current % 10), '\0'};
  line << "brisel-init: crash on cpu " << number;
  Print(line);
  if (Syscall(kSysMount, reinterpret_cast<long>("proc"), reinterpret_cast<long>("/proc"),
              reinterpret_cast<long>("proc"), 0, 0) != 0) {
    Print("cannot mount proc");
    return;
  }
  const long trigger = Syscall(kSysOpen, reinterpret_cast<long>("/proc/sysrq-trigger"), kOpenWriteOnly);
  if (trigger < 0 || Syscall(kSysWrite, trigger, reinterpret_cast<long>("c"), 1) != 1) Print("cannot crash");
}

extern "C" [[noreturn]] void InitMain(long* stack) {
  const long console = Syscall(kSysOpen, reinterpret_cast<long>("/dev/console"), kOpenWriteOnly);
  if (console >= 0) gConsole = console;
  Print("started");
  // The stack the kernel starts a process with: argc, then the argument
  // pointers.
  const long argc = stack[0];
  char** argv = reinterpret_cast<char**>(stack + 1);
  if (argc == 3 && Equal(argv[1], "crash") && argv[2][0] >= '0' && argv[2][0] <= '9' && argv[2][1] == '\0') {
    CrashOn(argv[2][0]);
    for (;;) {
    }
  }
  if (Syscall(kSysMount, reinterpret_cast<long>("sysfs"), reinterpret_cast<long>("/sys"),
              reinterpret_cast<long>("sysfs"), 0, 0) != 0) {
    Print("cannot mount sysfs");
  } else {
    PrintRuntimeMap();
  }
  Print("reboot");
  Syscall(kSysReboot, static_cast<long>(kRebootMagic1), static_cast<long>(kRebootMagic2),
          static_cast<long>(kRebootCmdRestart), 0);
  Print("reboot returned");
  for (;;) {
  }
}

// The kernel enters here with the stack pointer 16-byte aligned and no
// return address, argc at the stack pointer; InitMain gets that pointer.
asm(".globl _start\n"
    "_start:\n"
    "  xorl %ebp, %ebp\n"
    "  movq %rsp, %rdi\n"
    "  andq $-16, %rsp\n"
    "  callq InitMain\n"
    "  hlt\n");

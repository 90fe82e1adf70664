/*
 * Runs a UEFI driver image against a simulated board, one scenario per Machine: Load first, then
 * the later steps, whose guards reject a wrong order. Driver code runs inside CallDriver, which
 * keeps a chain of jump frames in top_. The driver comes back in through the connector callbacks,
 * bracketed by EnterFromDriver and ReturnToDriver, whose inDriver_ flag tells the signal handlers
 * whose code was interrupted. Port and memory accesses go through the board's bus, which has Admit
 * and Carried check, record and time them. The first Fail, Hang or EndWith fixes the outcome, and
 * ReturnToDriver then jumps back to CallDriver instead of resuming the driver.
 */
#include "Sim/Machine.h"

#include <sys/time.h>

#include <cstdio>
#include <cstring>

#include "Sim/InstructionTraps.h"

namespace sim {

namespace {

// The machine the services and the signal handlers reach.
Machine* gRunning = nullptr;

// The watchdog's tick: SIGALRM every 50 ms of wall-clock time while the
// driver runs; a tick that finds no port access since the last one adds 50 ms
// of idle time.
constexpr int kTickMs = 50;

// The order matters: SavedSignals::crash holds the former disposition of entry i at index i, and
// BeginCall, EndCall and OnCrash all walk both arrays together.
constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};

const char* SignalName(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGTRAP: return "SIGTRAP";
    case SIGSYS: return "SIGSYS";
    default: return "a signal";
  }
}

std::string Hex(std::uint64_t v) {
  char b[24];
  std::snprintf(b, sizeof b, "0x%llX", static_cast<unsigned long long>(v));
  return b;
}

// --- The connector: each callback is the outermost simulator frame of a
// call from the driver. ---

UINT32 EFIAPI ConnectorPortRead(VOID* context, UINT16 port, UINT8 width) {
  auto* m = static_cast<Machine*>(context);
  // The pattern of all these callbacks: enter before touching the machine, leave last.
  // ReturnToDriver may jump away and not come back, so the result is fetched before it and no work
  // may follow it except the return.
  const int previous = m->EnterFromDriver();
  const UINT32 v = m->PortRead(port, width);
  m->ReturnToDriver(previous);
  return v;
}

VOID EFIAPI ConnectorPortWrite(VOID* context, UINT16 port, UINT8 width, UINT32 value) {
  auto* m = static_cast<Machine*>(context);
  const int previous = m->EnterFromDriver();
  m->PortWrite(port, width, value);
  m->ReturnToDriver(previous);
}

UINT32 EFIAPI ConnectorMemoryRead(VOID* context, UINT64 address, UINT8 width) {
  auto* m = static_cast<Machine*>(context);
  const int previous = m->EnterFromDriver();
  const UINT32 v = m->MemoryRead(address, width);
  m->ReturnToDriver(previous);
  return v;
}

VOID EFIAPI ConnectorMemoryWrite(VOID* context, UINT64 address, UINT8 width, UINT32 value) {
  auto* m = static_cast<Machine*>(context);
  const int previous = m->EnterFromDriver();
  m->MemoryWrite(address, width, value);
  m->ReturnToDriver(previous);
}

VOID EFIAPI ConnectorBreakpoint(VOID* context) {
  auto* m = static_cast<Machine*>(context);
  const int previous = m->EnterFromDriver();
  m->Breakpoint();
  m->ReturnToDriver(previous);
}

VOID EFIAPI ConnectorSetInterruptFlag(VOID* context, BOOLEAN enable) {
  auto* m = static_cast<Machine*>(context);
  const int previous = m->EnterFromDriver();
  m->SetInterruptFlag(enable != 0);
  m->ReturnToDriver(previous);
}

BOOLEAN EFIAPI ConnectorGetInterruptFlag(VOID* context) {
  auto* m = static_cast<Machine*>(context);
  const int previous = m->EnterFromDriver();
  // Unlike setting the flag, reading it adds nothing to the trace.
  const BOOLEAN on = m->GetBoard().Cpu().InterruptsEnabled() ? TRUE : FALSE;
  m->ReturnToDriver(previous);
  return on;
}

VOID EFIAPI ConnectorCpuid(VOID* context, UINT32 leaf, UINT32* eax, UINT32* ebx, UINT32* ecx, UINT32* edx) {
  auto* m = static_cast<Machine*>(context);
  const int previous = m->EnterFromDriver();
  m->Cpuid(leaf, eax, ebx, ecx, edx);
  m->ReturnToDriver(previous);
}

// --- Calls into the image. ---

struct AttachCall {
  BRISEL_HOST_ATTACH attach;
  const BRISEL_HOST_CONNECTOR* connector;
};

// CallDriver takes one function and one untyped pointer, so each call into the image packs its
// arguments in a struct on the caller's stack and has a small function like this one to unpack
// them.
void RunAttach(void* arg) {
  auto* c = static_cast<AttachCall*>(arg);
  c->attach(c->connector);
}

struct EntryCall {
  EFI_IMAGE_ENTRY_POINT entry;
  EFI_HANDLE image;
  EFI_SYSTEM_TABLE* systemTable;
  // Written only if the entry point returns; after a jump out of the driver it still holds what
  // the caller put there.
  EFI_STATUS status;
};

void RunEntry(void* arg) {
  auto* c = static_cast<EntryCall*>(arg);
  c->status = c->entry(c->image, c->systemTable);
}

struct ResetCall {
  EFI_RESET_SYSTEM reset;
  EFI_RESET_TYPE type;
  EFI_STATUS status;
  UINTN size;
  VOID* data;
};

void RunReset(void* arg) {
  auto* c = static_cast<ResetCall*>(arg);
  c->reset(c->type, c->status, c->size, c->data);
}

}  // namespace

// Signal dispositions replaced while the driver runs, restored afterwards.
struct Machine::SavedSignals {
  struct sigaction alarm {};
  struct sigaction crash[sizeof kCrashSignals / sizeof kCrashSignals[0]]{};
  // The alternate stack that was in force before ours; EndCall reads it only while ownAltStack is
  // set.
  stack_t altStack{};
  bool ownAltStack = false;
  // Must outlive the whole outermost call, since the signal handlers run on it.
  std::vector<char> altStackMemory;
  // A copy of the setup's watchdog limit in a type that a signal handler may read.
  volatile sig_atomic_t watchdogMs = 0;
};

Machine::Machine(std::unique_ptr<DriverImage> image, BoardSetup setup)
    : image_(std::move(image)), setup_(std::move(setup)), firmware_(*this), saved_(std::make_unique<SavedSignals>()) {
  if (!image_) throw SimError("a Machine needs a driver image");
  // For other images traps_ stays null, and each use of it tests for that.
  if (image_->ExecutesHardwareInstructions()) traps_ = std::make_unique<InstructionTraps>(*this, *image_);
  board_.PowerOn(setup_);
  firmware_.Build(setup_);
  // The callbacks get this pointer back as their context, so the Machine must stay at one address
  // for as long as the driver can call.
  connector_.Context = this;
  connector_.PortRead = &ConnectorPortRead;
  connector_.PortWrite = &ConnectorPortWrite;
  connector_.MemoryRead = &ConnectorMemoryRead;
  connector_.MemoryWrite = &ConnectorMemoryWrite;
  connector_.Breakpoint = &ConnectorBreakpoint;
  connector_.SetInterruptFlag = &ConnectorSetInterruptFlag;
  connector_.GetInterruptFlag = &ConnectorGetInterruptFlag;
  connector_.Cpuid = &ConnectorCpuid;
  gRunning = this;
}

Machine::~Machine() {
  image_->Close();
  // A Machine built later may have taken over gRunning; its claim is left alone.
  if (gRunning == this) gRunning = nullptr;
}

Machine& Machine::Running() {
  if (gRunning == nullptr) {
    // A service was reached with no machine: nothing sensible can go on.
    std::fputs("brisel simulator: a firmware service was called with no machine running\n", stderr);
    std::abort();
  }
  return *gRunning;
}

// ---------------------------------------------------------------------------
// Scenario steps.

EFI_STATUS Machine::Load() {
  if (loaded_) throw SimError("the driver is loaded already: a Machine runs one scenario");
  image_->Open();
  loaded_ = true;
  gRunning = this;
  if (BRISEL_HOST_ATTACH attach = image_->AttachRoutine()) {
    AttachCall call{attach, &connector_};
    // Two ways to stop here: CallDriver did not come back normally, or the scenario ended while it
    // ran. The entry point must not run after either.
    if (!CallDriver(&RunAttach, &call) || ended_) return EFI_ABORTED;
  }
  // Patches go in after the attach routine and before the entry point, so the entry point already
  // sees the patched bytes. A symbol size of 0 skips the length check; otherwise 8 bytes for a
  // 4-byte symbol throw before anything is copied.
  for (const Patch& patch : setup_.patches) {
    const DriverImage::SymbolInfo symbol = image_->Symbol(patch.symbol);
    if (symbol.address == nullptr) throw SimError("cannot patch " + patch.symbol + ": the image does not export it");
    if (symbol.size != 0 && patch.bytes.size() > symbol.size) {
      throw SimError("cannot patch " + patch.symbol + ": " + std::to_string(patch.bytes.size()) +
                     " bytes do not fit its " + std::to_string(symbol.size));
    }
    std::memcpy(symbol.address, patch.bytes.data(), patch.bytes.size());
  }
  firmware_.SetTpl(setup_.entryTpl);
  EntryCall call{image_->EntryPoint(), firmware_.ImageHandle(), firmware_.SystemTable(), EFI_ABORTED};
  const bool returned = CallDriver(&RunEntry, &call);
  // The entry point may run at a raised TPL from the setup; the steps that follow start from
  // TPL_APPLICATION.
  if (!ended_) firmware_.SetTpl(TPL_APPLICATION);
  // The status counts only if the entry point really returned; loadStatus_ is left untouched when
  // the driver was jumped out of.
  if (!returned) return EFI_ABORTED;
  loadStatus_ = call.status;
  return call.status;
}

sim::Outcome Machine::ExitBootServices() {
  if (!loaded_) throw SimError("ExitBootServices before Load");
  if (ended_) return outcome_;
  if (firmware_.BootServicesExited()) throw SimError("boot services were exited already");
  gRunning = this;
  Record(Event("ExitBootServices"));
  firmware_.SignalExitBootServices();
  return outcome_;
}

sim::Outcome Machine::SetVirtualAddressMap() {
  if (!loaded_) throw SimError("SetVirtualAddressMap before Load");
  if (ended_) return outcome_;
  if (!firmware_.BootServicesExited()) throw SimError("SetVirtualAddressMap before ExitBootServices");
  if (firmware_.VirtualMode()) throw SimError("the virtual address map was set already");
  gRunning = this;
  Record(Event("SetVirtualAddressMap"));
  firmware_.SetVirtualAddressMap();
  return outcome_;
}

sim::Outcome Machine::ResetSystem(EFI_RESET_TYPE type, EFI_STATUS status, const std::vector<std::uint8_t>& data) {
  if (!loaded_) throw SimError("ResetSystem before Load");
  if (ended_) return outcome_;
  gRunning = this;
  Record(Event("ResetSystem").With("type", static_cast<UINT32>(type)));
  // The pointer is read from the table at the time of the call, so a driver that has put its own
  // function there is the one called.
  EFI_RESET_SYSTEM reset = firmware_.RuntimeServices()->ResetSystem;
  if (reset == nullptr) {
    Fail("the runtime services table's ResetSystem entry is NULL");
    return outcome_;
  }
  firmware_.SetTpl(TPL_APPLICATION);
  // Empty data is passed as size 0 with a null pointer. The cast is needed because the UEFI
  // prototype takes a non-const pointer.
  ResetCall call{reset, type, status, data.size(),
                 data.empty() ? nullptr : const_cast<std::uint8_t*>(data.data())};
  CallDriver(&RunReset, &call);
  // A reset that took effect has set ended_ and its own outcome by now; getting here without one
  // means that the function came back.
  if (!ended_) outcome_ = sim::Outcome::Returned;
  return outcome_;
}

bool Machine::ResetSystemReplaced() const {
  const EFI_RESET_SYSTEM reset = const_cast<Firmware&>(firmware_).RuntimeServices()->ResetSystem;
  // The image must still be open for its address range to mean anything, hence the order of the
  // two tests.
  return image_->IsOpen() && image_->Contains(reinterpret_cast<const void*>(reset));
}

SerialOutput Machine::Serial(std::uint16_t port) const {
  const Uart16550& uart = board_.Uart(port);
  SerialOutput out{port, std::nullopt, {}, uart.Lost().size()};
  const std::vector<LineByte> line = uart.LineAfterDrain();
  for (const LineByte& b : line) out.text += static_cast<char>(b.byte);
  // The rate of the last byte on the line wins. With no bytes the UART's present rate is given,
  // but only if it can shift; otherwise baud stays empty.
  if (!line.empty()) {
    out.baud = line.back().baud;
  } else if (uart.Shifts()) {
    out.baud = uart.Baud();
  }
  return out;
}

// ---------------------------------------------------------------------------
// Trace and endings.

std::size_t Machine::Record(TraceEntry entry) {
  entry.timeNs = NowNs();
  // While a call from the driver is being served, the bound is the trace's size when the outermost
  // one came in. Entries added since then lie at or after it, and FirmwareHost::End may still
  // rewrite those. Outside such a call the bound is the whole trace.
  trace_.Settle(simDepth_ > 0 ? openFrom_ : trace_.size());
  return trace_.Add(std::move(entry));
}

void Machine::Fail(const std::string& reason) {
  // The first ending wins: a second fault, hang or reset neither adds an entry nor changes the
  // outcome.
  if (ended_) return;
  Record(sim::Fault(reason));
  ended_ = true;
  outcome_ = sim::Outcome::Fault;
}

void Machine::Hang(const std::string& reason) {
  if (ended_) return;
  TraceEntry e;
  e.kind = TraceKind::Hang;
  e.name = reason;
  Record(std::move(e));
  ended_ = true;
  outcome_ = sim::Outcome::Hang;
}

void Machine::EndWith(sim::Outcome outcome) {
  if (ended_) return;
  Record(sim::Reset(std::string(OutcomeName(outcome))));
  ended_ = true;
  outcome_ = outcome;
}

// ---------------------------------------------------------------------------
// What the connector hands over. The bus carries each access and asks the
// machine, its client, to admit, record and time it.

bool Machine::Admit(const Access& a) {
  // Counted before the checks, so that refused accesses also show the watchdog that the driver is
  // active.
  simCalls_ = simCalls_ + 1;
  if (a.width != 8 && a.width != 16 && a.width != 32) {
    Fail(std::string(a.space == Space::Port ? "port" : "memory") + (a.write ? " write" : " read") + " of width " +
         std::to_string(a.width) + " at " + Hex(a.address));
    return false;
  }
  // The limit applies only during a call into the driver and counts from the start of the
  // outermost one. It is tested at each access: with hangAfterNs at 2000000, an access 2000000 ns
  // after the start is refused and reported as 2 ms.
  if (top_ != nullptr && NowNs() - callStartNs_ >= setup_.hangAfterNs) {
    Hang("no return or reset within " + std::to_string(setup_.hangAfterNs / 1000000) + " ms of virtual time");
    return false;
  }
  return true;
}

void Machine::Carried(const Access& a) {
  const IoDir dir = a.write ? IoDir::Out : IoDir::In;
  const auto width = static_cast<std::uint8_t>(a.width);
  if (a.space == Space::Port) {
    Record(Io(dir, width, static_cast<std::uint16_t>(a.address), a.value));
  } else {
    // Io takes a 16-bit port, too narrow for a memory address, so the entry is made with port 0
    // and then turned into an Mmio entry with the full address.
    TraceEntry e = Io(dir, width, 0, a.value);
    e.kind = TraceKind::Mmio;
    e.address = a.address;
    Record(std::move(e));
  }
  // The clock moves after the entry is recorded, so the entry bears the time at which the access
  // began. Memory accesses cost the same as port accesses.
  board_.Clock().Advance(kPortAccessNs);
}

std::uint32_t Machine::PortRead(std::uint16_t port, unsigned width) {
  // The fields are space, write, width, address and value; a read passes 0 as its value.
  return board_.Bus().Issue(*this, {Space::Port, false, width, port, 0});
}

void Machine::PortWrite(std::uint16_t port, unsigned width, std::uint32_t value) {
  board_.Bus().Issue(*this, {Space::Port, true, width, port, value});
}

std::uint32_t Machine::MemoryRead(std::uint64_t address, unsigned width) {
  return board_.Bus().Issue(*this, {Space::Memory, false, width, address, 0});
}

void Machine::MemoryWrite(std::uint64_t address, unsigned width, std::uint32_t value) {
  board_.Bus().Issue(*this, {Space::Memory, true, width, address, value});
}

void Machine::Breakpoint() {
  board_.Cpu().Breakpoint();
  Record(Cpu("breakpoint"));
}

void Machine::SetInterruptFlag(bool enable) {
  board_.Cpu().SetInterruptFlag(enable);
  Record(Cpu(enable ? "sti" : "cli"));
}

void Machine::Cpuid(std::uint32_t leaf, UINT32* eax, UINT32* ebx, UINT32* ecx, UINT32* edx) {
  const CpuidResult r = board_.Cpu().Cpuid(leaf);
  Record(Cpu("cpuid").With("leaf", leaf));
  // The driver may pass null for registers it does not want.
  if (eax != nullptr) *eax = r.eax;
  if (ebx != nullptr) *ebx = r.ebx;
  if (ecx != nullptr) *ecx = r.ecx;
  if (edx != nullptr) *edx = r.edx;
}

// ---------------------------------------------------------------------------
// Calls into the driver and the way back out.

int Machine::EnterFromDriver() {
  // Only the outermost entry marks the trace position; a call nested inside another keeps the
  // earlier mark, so the outer call's entries stay open too.
  if (simDepth_++ == 0) openFrom_ = trace_.size();
  const int previous = inDriver_;
  // From here OnAlarm will not jump, so the watchdog cannot abandon simulator code halfway through
  // a change to its state.
  inDriver_ = 0;
  return previous;
}

// Takes the value that the matching EnterFromDriver returned. With 0 the caller was simulator
// code, so even an ended scenario returns normally there and unwinds at an outer level, where
// previous is nonzero.
void Machine::ReturnToDriver(int previous) {
  if (simDepth_ > 0) --simDepth_;
  if (ended_ && previous != 0 && top_ != nullptr) {
    // Unwind out of the driver: only driver frames and the trivial frame of
    // the simulator routine it called lie between here and the target.
    siglongjmp(top_->buf, kUnwind);
  }
  inDriver_ = previous;
}

// Returns true only if fn came back by itself. A jump out skips the destructors of the frames it
// crosses, so nothing between the driver and this function may own resources.
__attribute__((noinline)) bool Machine::CallDriver(void (*fn)(void*), void* arg) {
  if (ended_) return false;
  // Nested calls, such as an event notification run from a service, reuse the outermost call's
  // handlers, timer and start time. The value is read again after a possible jump, and volatile
  // keeps it in memory.
  const volatile bool outermost = top_ == nullptr;
  if (outermost) BeginCall();
  JumpFrame frame;
  frame.outer = top_;
  frame.wasInDriver = inDriver_;
  frame.simDepth = simDepth_;
  top_ = &frame;
  // The 1 saves the signal mask. Without it a jump out of OnAlarm would leave SIGALRM blocked, and
  // the watchdog would not tick again.
  const int code = sigsetjmp(frame.buf, 1);
  if (code == kNormal) {
    inDriver_ = 1;
    if (traps_) traps_->BeforeDriverCode();
    fn(arg);
  }
  if (traps_) traps_->AfterDriverCode();
  inDriver_ = frame.wasInDriver;
  simDepth_ = frame.simDepth;  // also when a crash or the watchdog jumped out
  // The frame is unlinked before anything is reported, so that no later jump can aim at a buffer
  // whose function has returned.
  top_ = frame.outer;
  // The handlers only store values and jump; the trace entry, which allocates memory, is made
  // here, outside the handler. An unwind needs no report, since the ending that caused it is
  // already recorded.
  if (code == kWatchdog) {
    Hang("no port access for " + std::to_string(setup_.watchdog.count()) + " ms of real time");
  } else if (code == kCrash) {
    Fail(std::string(SignalName(crashSignal_)) + " inside the driver (address " +
         Hex(reinterpret_cast<std::uintptr_t>(crashAddress_)) + ")");
  }
  if (outermost) EndCall();
  return code == kNormal;
}

void Machine::BeginCall() {
  gRunning = this;
  callStartNs_ = NowNs();
  simCalls_ = 0;
  seenSimCalls_ = 0;
  idleMs_ = 0;
  saved_->watchdogMs = static_cast<sig_atomic_t>(setup_.watchdog.count());

  // An alternate stack, so that a driver that overflows its stack still
  // reaches the crash handler. An image's trapped instructions run the
  // devices and the trace from the handler: it gets a larger stack of its
  // own, whatever stack was there.
  stack_t current{};
  // A null first argument only queries the present stack.
  sigaltstack(nullptr, &current);
  saved_->ownAltStack = (current.ss_flags & SS_DISABLE) != 0 || traps_ != nullptr;
  if (saved_->ownAltStack) {
    // 1 MiB if trapped instructions are carried out in the handler, 64 KiB if it only has to jump
    // out.
    saved_->altStackMemory.resize(traps_ ? 1024 * 1024 : 64 * 1024);
    stack_t ours{};
    ours.ss_sp = saved_->altStackMemory.data();
    ours.ss_size = saved_->altStackMemory.size();
    sigaltstack(&ours, &saved_->altStack);
  }

  struct sigaction crash {};
  crash.sa_sigaction = &Machine::OnCrash;
  crash.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&crash.sa_mask);
  for (std::size_t i = 0; i < sizeof kCrashSignals / sizeof kCrashSignals[0]; ++i) {
    sigaction(kCrashSignals[i], &crash, &saved_->crash[i]);
  }
  struct sigaction alarm {};
  alarm.sa_handler = &Machine::OnAlarm;
  // SA_RESTART keeps the 50 ms ticks from making restartable system calls in the simulator fail
  // with EINTR.
  alarm.sa_flags = SA_RESTART | SA_ONSTACK;
  sigemptyset(&alarm.sa_mask);
  sigaction(SIGALRM, &alarm, &saved_->alarm);
  // The traps start once the crash handlers are in place, and EndCall stops them before those
  // handlers are removed.
  if (traps_) traps_->BeginCall(&Machine::OnCrash);
  if (setup_.watchdog.count() > 0) {  // 0: no watchdog (e.g. while a debugger holds the driver)
    itimerval tick{};
    tick.it_interval.tv_usec = kTickMs * 1000;
    // A zero it_value would leave the timer disarmed whatever the interval.
    tick.it_value.tv_usec = kTickMs * 1000;
    setitimer(ITIMER_REAL, &tick, nullptr);
  }
}

void Machine::EndCall() {
  itimerval off{};
  // The timer stops first: a tick arriving after SIGALRM's old disposition is back would, by
  // default, end the process.
  setitimer(ITIMER_REAL, &off, nullptr);
  if (traps_) traps_->EndCall();
  sigaction(SIGALRM, &saved_->alarm, nullptr);
  for (std::size_t i = 0; i < sizeof kCrashSignals / sizeof kCrashSignals[0]; ++i) {
    sigaction(kCrashSignals[i], &saved_->crash[i], nullptr);
  }
  if (saved_->ownAltStack) {
    // If no alternate stack was in force before, ours is simply switched off.
    stack_t off_stack{};
    off_stack.ss_flags = SS_DISABLE;
    if ((saved_->altStack.ss_flags & SS_DISABLE) == 0) off_stack = saved_->altStack;  // the one ours replaced
    sigaltstack(&off_stack, nullptr);
    saved_->ownAltStack = false;
  }
}

// Compares the access count with the one seen at the last tick. With a watchdog of 120 ms, the
// tick that sees new accesses sets idleMs_ to 0, and the next quiet ones make it 50, 100 and 150,
// so the third jumps out. Idle time also builds up in simulator code.
void Machine::OnAlarm(int) {
  Machine* m = gRunning;
  if (m == nullptr || m->top_ == nullptr) return;
  if (m->simCalls_ != m->seenSimCalls_) {
    m->seenSimCalls_ = m->simCalls_;
    m->idleMs_ = 0;
    return;
  }
  m->idleMs_ = m->idleMs_ + kTickMs;
  // Jump only out of driver code; in simulator code the next tick tries again.
  if (m->inDriver_ != 0 && m->idleMs_ >= m->saved_->watchdogMs) siglongjmp(m->top_->buf, kWatchdog);
}

// Tries three owners in turn: the traps, for an instruction to be carried out, after which the
// image resumes; the driver, whose crash becomes a jump to CallDriver; and the handler that was
// installed before. A crash in the simulator itself has inDriver_ at 0 and so is not blamed on the
// driver.
void Machine::OnCrash(int sig, siginfo_t* info, void* context) {
  Machine* m = gRunning;
  // The image's own hardware instructions, carried out.
  if (m != nullptr && m->top_ != nullptr && m->traps_ && m->traps_->Handle(sig, info, context)) return;
  if (m != nullptr && m->top_ != nullptr && m->inDriver_ != 0) {
    m->crashSignal_ = sig;
    m->crashAddress_ = info->si_addr;
    siglongjmp(m->top_->buf, kCrash);
  }
  // Not the driver's: hand the signal to whoever had it before.
  if (m != nullptr) {
    for (std::size_t i = 0; i < sizeof kCrashSignals / sizeof kCrashSignals[0]; ++i) {
      if (kCrashSignals[i] != sig) continue;
      const struct sigaction& old = m->saved_->crash[i];
      // The flag tells which of the two handler forms the old disposition holds, so it is tested
      // before either is called.
      if ((old.sa_flags & SA_SIGINFO) != 0 && old.sa_sigaction != nullptr) {
        old.sa_sigaction(sig, info, context);
        return;
      }
      if (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN && old.sa_handler != nullptr) {
        old.sa_handler(sig);
        return;
      }
    }
  }
  signal(sig, SIG_DFL);  // the faulting instruction runs again and ends the process
}

}  // namespace sim

/*
 * Runs one scenario of a driver on the simulated board and firmware. Load() comes first; the later
 * steps record a trace event and enter driver code through CallDriver, and a step out of order
 * throws SimError. The driver's accesses and services come back to the machine that running_
 * names, which checks, times and traces them. The first Fail, Hang or EndWith fixes the outcome,
 * and later steps just return it. During ResetSystem() an interruption or a second processor can
 * come in at a counted access; the second processor runs on its own stack and takes turns with the
 * first.
 */
#include "Sim/Machine/Machine.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "Sim/Machine/MachineConnector.h"
#include "Sim/Common/SignalName.h"
#include "Sim/Machine/MachineSignals.h"
#include "Sim/Common/Hex.h"

namespace sim {

// The machine that static entry points such as SecondProcessorEntry reach, having no object
// pointer of their own. The constructor and each scenario step set it, so with several machines
// the one used last holds it.
Machine* Machine::running_ = nullptr;

namespace {

// --- Calls into the image. ---

struct AttachCall {
  // CallDriver takes a function and one pointer, so the arguments of a call travel in a struct on
  // the caller's stack.
  BRISEL_HOST_ATTACH attach;
  const BRISEL_HOST_CONNECTOR* connector;
};

void RunAttach(void* arg) {
  auto* c = static_cast<AttachCall*>(arg);
  c->attach(c->connector);
}

struct FunctionCall {
  DriverRunner* runner;
  std::uintptr_t function;
  const std::uint64_t* arguments;
  unsigned count;
  std::uint64_t result;
  bool beside = false;  // a second processor's call (DriverRunner::CallBeside)
};

void RunFunction(void* arg) {
  auto* c = static_cast<FunctionCall*>(arg);
  c->result = c->beside ? c->runner->CallBeside(c->function, c->arguments, c->count)
                        : c->runner->Call(c->function, c->arguments, c->count);
}

}  // namespace

// The scenario's ResetSystem call: when it returns while a second
// processor's call still runs, that one runs on alone inside it.
void RunResetFunction(void* arg) {
  RunFunction(arg);
  Machine& m = Machine::Running();
  // Nothing is left to drain when the second processor never started, because its access was not
  // reached, or when it is done already.
  if (m.second_ == Machine::SecondState::Running) m.DrainSecondProcessor();
}

Machine::Machine(std::unique_ptr<DriverRunner> image, ScenarioSetup setup)
    : image_(std::move(image)), setup_(std::move(setup)), firmware_(*this), saved_(std::make_unique<SavedSignals>()) {
  if (!image_) throw SimError("a Machine needs a driver image");
  board_.PowerOn(setup_);
  firmware_.Build(setup_);
  connector_ = ConnectorFor(*this);
  running_ = this;
}

Machine::~Machine() {
  image_->Close();
  // Another machine may have become the running one since; its claim must survive this destructor.
  if (running_ == this) running_ = nullptr;
}

Machine& Machine::Running() {
  if (running_ == nullptr) {
    // A service was reached with no machine: nothing sensible can go on.
    std::fputs("brisel simulator: a firmware service was called with no machine running\n", stderr);
    std::abort();
  }
  return *running_;
}

// ---------------------------------------------------------------------------
// Scenario steps.

EFI_STATUS Machine::Load() {
  if (loaded_) throw SimError("the driver is loaded already: a Machine runs one scenario");
  image_->Open();
  image_->Start(*this);  // SimError when the sandbox cannot be set up
  // Set only after Open() and Start() have succeeded: if either throws, the machine still counts
  // as not loaded and the later steps refuse to run.
  loaded_ = true;
  running_ = this;
  // A runner may have no attach routine. Where there is one, it runs before the entry point, since
  // it hands the driver the connector.
  if (BRISEL_HOST_ATTACH attach = image_->AttachRoutine()) {
    AttachCall call{attach, &connector_};
    if (!CallDriver(&RunAttach, &call) || ended_) return EFI_ABORTED;
  }
  // Patches go in after the attach call and before the entry point, so the entry point already
  // sees the patched values.
  for (const Patch& patch : setup_.patches) {
    const DriverRunner::SymbolInfo symbol = image_->Symbol(patch.symbol);
    if (symbol.address == nullptr) throw SimError("cannot patch " + patch.symbol + ": the image does not export it");
    // A size of 0 means that it is not known, and then the length goes unchecked. With a known
    // size of 4, a patch of 8 bytes is refused, as it would overwrite what follows the variable.
    if (symbol.size != 0 && patch.bytes.size() > symbol.size) {
      throw SimError("cannot patch " + patch.symbol + ": " + std::to_string(patch.bytes.size()) +
                     " bytes do not fit its " + std::to_string(symbol.size));
    }
    std::memcpy(symbol.address, patch.bytes.data(), patch.bytes.size());
  }
  // EnterCall gives the floor that held before; LeaveCall needs it back after the call, however
  // the call ended.
  const EFI_TPL floor = firmware_.EnterCall(setup_.entryTpl);
  const std::optional<std::uint64_t> status =
      CallDriverFunction(image_->EntryPoint(), firmware_.ImageHandle(), firmware_.SystemTable());
  // An entry point gives back the TPL it was called at: what it raised, it
  // restored.
  if (status && !ended_ && firmware_.Tpl() > setup_.entryTpl) {
    Fail("the entry point returned at TPL " + std::to_string(firmware_.Tpl()) + ", above the TPL " +
         std::to_string(setup_.entryTpl) + " it was called at");
  }
  firmware_.LeaveCall(floor);
  if (!ended_) firmware_.SetTpl(TPL_APPLICATION);
  // No status means that the call never returned. An error status the driver itself returned is
  // passed on and kept in loadStatus_.
  if (!status) return EFI_ABORTED;
  loadStatus_ = *status;
  return *status;
}

sim::Outcome Machine::ExitBootServices() {
  if (!loaded_) throw SimError("ExitBootServices before Load");
  // Tested before the order checks below, so a test can run all its steps in a row and still read
  // the outcome of the one that ended the scenario.
  if (ended_) return outcome_;
  if (firmware_.BootServicesExited()) throw SimError("boot services were exited already");
  running_ = this;
  Record(Event("ExitBootServices"));
  firmware_.SignalExitBootServices();
  return outcome_;
}

sim::Outcome Machine::SetVirtualAddressMap() {
  if (!loaded_) throw SimError("SetVirtualAddressMap before Load");
  if (ended_) return outcome_;
  if (!firmware_.BootServicesExited()) throw SimError("SetVirtualAddressMap before ExitBootServices");
  if (firmware_.VirtualMode()) throw SimError("the virtual address map was set already");
  running_ = this;
  Record(Event("SetVirtualAddressMap"));
  firmware_.SetVirtualAddressMap();
  return outcome_;
}

sim::Outcome Machine::ResetSystem(EFI_RESET_TYPE type, EFI_STATUS status, const std::vector<std::uint8_t>& data) {
  if (!loaded_) throw SimError("ResetSystem before Load");
  if (ended_) return outcome_;
  running_ = this;
  Record(Event("ResetSystem").With("type", static_cast<UINT32>(type)));
  // Read from the table at the time of the call, so a function the driver has put there is the one
  // that runs.
  EFI_RESET_SYSTEM reset = firmware_.RuntimeServices()->ResetSystem;
  if (reset == nullptr) {
    Fail("the runtime services table's ResetSystem entry is NULL");
    return outcome_;
  }
  const EFI_TPL floor = firmware_.EnterCall(setup_.resetTpl);
  if (setup_.resetInterruptsOff) board_.Cpu().SetInterruptFlag(false);
  // The reset data where the driver can read it.
  if (data.size() > kScratchSize) throw SimError("reset data of " + std::to_string(data.size()) + " bytes");
  void* copy = data.empty() ? nullptr : std::memcpy(Scratch(), data.data(), data.size());
  // Accesses are counted from 0 for this call, and only if an interruption or a second processor
  // waits for a certain one.
  resetAccesses_ = setup_.interrupt || setup_.secondProcessor ? 0 : kNotCounting;
  interrupted_ = false;
  if (setup_.secondProcessor) {
    const std::uint64_t arguments[kMaxArguments + 1] = {static_cast<UINT32>(type), status, data.size(),
                                                        reinterpret_cast<std::uintptr_t>(copy)};
    // This call goes through RunResetFunction, so that a second processor still running when the
    // first returns is finished inside the same driver call.
    FunctionCall call{image_.get(), reinterpret_cast<std::uintptr_t>(reset), arguments, 4, 0};
    CallDriver(&RunResetFunction, &call);
  } else {
    CallDriverFunction(reset, static_cast<UINT32>(type), status, data.size(), copy);
  }
  firmware_.LeaveCall(floor);
  resetAccesses_ = kNotCounting;
  // Returned is the outcome only if nothing during the call, such as a reset or a fault, has ended
  // the scenario.
  if (!ended_) outcome_ = sim::Outcome::Returned;
  return outcome_;
}

void Machine::AfterResetAccess(std::uint16_t port, unsigned width, bool write, std::uint32_t value) {
  // Only the first processor's accesses outside an interruption handler count. With atAccess 3,
  // the comparisons below match once the third such access has been counted.
  if (processor_ == 0 && depth_ == 0) ++resetAccesses_;
  if (ended_) return;
  if (setup_.secondProcessor) WatchConfigurationAddress(port, width, write, value);
  if (ended_) return;
  if (setup_.interrupt && !interrupted_ && processor_ == 0 && resetAccesses_ == setup_.interrupt->atAccess) {
    // Set before the handler runs: its own accesses come back to this method while the count still
    // equals atAccess, and would otherwise start the interruption again.
    interrupted_ = true;
    TakeInterruption();
    return;
  }
  if (!setup_.secondProcessor) return;
  if (second_ == SecondState::Waiting && processor_ == 0 && resetAccesses_ == setup_.secondProcessor->atAccess) {
    // The second processor starts, on a stack of its own, with its own
    // chain of driver calls.
    second_ = SecondState::Running;
    secondStack_ = std::make_unique<std::uint8_t[]>(kSecondStackSize);
    getcontext(&contexts_[1]);
    contexts_[1].uc_stack.ss_sp = secondStack_.get();
    contexts_[1].uc_stack.ss_size = kSecondStackSize;
    // With no successor context, returning from the entry function would end the thread, so
    // RunSecondProcessor() must leave by SwitchTo().
    contexts_[1].uc_link = nullptr;
    makecontext(&contexts_[1], &Machine::SecondProcessorEntry, 0);
    states_[1] = {};
    // The second processor starts with the interrupt flag the first has at this moment; the rest
    // of its state starts empty.
    states_[1].interruptsEnabled = board_.Cpu().InterruptsEnabled();
    SwitchTo(1);
    return;
  }
  // One access each in turn while both run.
  if (second_ == SecondState::Running && !firstReturned_) SwitchTo(processor_ == 0 ? 1 : 0);
}

// Hands the simulation to the other processor. The call chain and interrupt flag of the one that
// runs live in the machine's members and the board's single CPU, so they are stored for the old
// processor and loaded for the new one.
void Machine::SwitchTo(std::uint8_t processor) {
  const std::uint8_t from = processor_;
  if (from == processor) return;
  states_[from] = {top_, inDriver_, simDepth_, openFrom_, depth_, board_.Cpu().InterruptsEnabled()};
  const ProcessorState& to = states_[processor];
  top_ = to.top;
  inDriver_ = to.inDriver;
  simDepth_ = to.simDepth;
  openFrom_ = to.openFrom;
  depth_ = to.depth;
  board_.Cpu().SetInterruptFlag(to.interruptsEnabled);
  processor_ = processor;
  // Must come last: it returns only when the other processor switches back, and by then that call
  // has restored this processor's members.
  swapcontext(&contexts_[from], &contexts_[processor]);
}

void Machine::SecondProcessorEntry() { Running().RunSecondProcessor(); }

void Machine::RunSecondProcessor() {
  const SecondProcessor& p = *setup_.secondProcessor;
  Record(Event("ResetSystem").With("type", p.type));
  const std::uint64_t arguments[kMaxArguments + 1] = {p.type, EFI_SUCCESS, 0, 0};
  // The last field marks the call as a second processor's, so RunFunction uses CallBeside and not
  // Call.
  FunctionCall call{
      image_.get(), reinterpret_cast<std::uintptr_t>(firmware_.RuntimeServices()->ResetSystem), arguments, 4, 0, true};
  CallDriver(&RunFunction, &call);
  if (!ended_) Record(Event("ResetSystemReturned"));
  // Set before the switch, so that the first processor, once resumed, no longer gives up its turn
  // at each access.
  second_ = SecondState::Done;
  SwitchTo(0);  // never comes back: this context is done
  std::abort();
}

void Machine::DrainSecondProcessor() {
  // Ends the alternation in AfterResetAccess, so the single switch below lets the second processor
  // run to its end.
  firstReturned_ = true;
  Record(Event("ResetSystemReturned"));
  // This runs inside a driver call, so the machine is entered as from the driver before the
  // contexts are switched, and the driver's state is put back afterwards.
  const int previous = EnterFromDriver();
  SwitchTo(1);
  ReturnToDriver(previous);
}

void Machine::WatchConfigurationAddress(std::uint16_t port, unsigned width, bool write, std::uint32_t value) {
  const int me = processor_;
  // Example: processor 0 latches an address and processor 1 makes an access before 0 has used the
  // data window. One PciAddressConflict with holder 0 is recorded, and conflictShown_ keeps
  // further accesses from repeating it until an address is latched anew.
  if (configHolder_ >= 0 && configHolder_ != me && !conflictShown_) {
    conflictShown_ = true;
    Record(Event("PciAddressConflict").With("holder", static_cast<std::uint64_t>(configHolder_)).With("port", port));
  }
  if (port == 0xCF8 && width == 32 && write) {
    // Bit 31 of the address register enables configuration cycles. A write with it set makes the
    // writer the holder, even if the other processor held the address; a write with it clear only
    // releases the writer's own hold.
    if ((value & 0x80000000u) != 0) {
      configHolder_ = me;
      conflictShown_ = false;
    } else if (configHolder_ == me) {
      configHolder_ = -1;
    }
  } else if (port >= 0xCFC && port <= 0xCFF && configHolder_ == me) {
    // The holder's data access completes its address and data pair, so the other processor may now
    // latch an address without a conflict.
    configHolder_ = -1;
  }
}

void Machine::TakeInterruption() {
  const Interruption& i = *setup_.interrupt;
  // The interrupt gate clears IF; IRET brings back the interrupted code's.
  const bool enabled = board_.Cpu().InterruptsEnabled();
  Record(Cpu(i.kind == InterruptKind::Nmi ? "nmi" : "machine-check").With("type", i.type));
  board_.Cpu().SetInterruptFlag(false);
  // The greater depth marks the handler's trace entries as nested and keeps its accesses out of
  // the count.
  ++depth_;
  CallDriverFunction(firmware_.RuntimeServices()->ResetSystem, i.type, EFI_SUCCESS, 0, nullptr);
  --depth_;
  // A handler that ended the scenario never gets to IRET, so the flag is not restored and no iret
  // is recorded.
  if (ended_) return;
  board_.Cpu().SetInterruptFlag(enabled);
  Record(Cpu("iret"));
}

std::optional<std::uint64_t> Machine::CallFunction(std::uintptr_t function, const std::uint64_t* arguments,
                                                   unsigned count) {
  // The processor faults on the call itself: nothing of the driver runs.
  if (!Canonical(function)) {
    // For example, 0x0000800000000000 is refused: bit 47 is set and the bits above it are clear.
    Fail("a call into " + Hex(function) + ", a non-canonical address (bits 63:47 not all equal)");
    return std::nullopt;
  }
  FunctionCall call{image_.get(), function, arguments, count, 0};
  // Marks a call made after the scenario has ended; SteadyReadUntilNs() lends no reads while it
  // lasts.
  afterEnd_ = ended_ && loaded_;
  const bool returned = CallDriver(&RunFunction, &call);
  afterEnd_ = false;
  if (!returned) return std::nullopt;
  return call.result;
}

int Machine::ImageProcessId() const { return image_->ProcessId(); }

void* Machine::Scratch() {
  void* shared = image_->Scratch();
  // The runner's own scratch memory comes first, as the driver may run in another process that
  // can't read this one's buffer.
  return shared != nullptr ? shared : hostScratch_;
}

DriverHost::Span Machine::FirmwarePages() const { return firmware_.Pages(); }

std::vector<DriverHost::Span> Machine::DriverVisible() const { return firmware_.DriverVisible(); }

void Machine::Fault(std::string&& reason) {
  const int previous = EnterFromDriver();
  {
    // ReturnToDriver does not come back, so the text is moved into a local that is destroyed with
    // this block, before control leaves the frame for good.
    const std::string taken = std::move(reason);
    Fail(taken);
  }
  ReturnToDriver(previous);  // unwinds: the scenario ended
  __builtin_unreachable();
}

bool Machine::ResetSystemReplaced() const {
  const EFI_RESET_SYSTEM reset = const_cast<FirmwareHost&>(firmware_).RuntimeServices()->ResetSystem;
  // What counts is that the entry lies inside the driver image: another provider's function in the
  // table is no replacement by the driver, and a closed image gives false.
  return image_->IsOpen() && image_->Contains(reinterpret_cast<const void*>(reset));
}

SerialOutput Machine::Serial(std::uint16_t port) const {
  const Uart16550& uart = board_.Uart(port);
  SerialOutput out{port, std::nullopt, {}, uart.Lost().size()};
  const std::vector<LineByte> line = uart.LineAfterDrain();
  for (const LineByte& b : line) out.text += static_cast<char>(b.byte);
  if (!line.empty()) {
    // The rate of the last byte on the line: three bytes at 115200 followed by one at 9600 give
    // 9600. With no bytes, the port's present rate is reported if it shifts at all, and otherwise
    // none.
    out.baud = line.back().baud;
  } else if (uart.Shifts()) {
    out.baud = uart.Baud();
  }
  return out;
}

// ---------------------------------------------------------------------------
// Trace and endings.

std::size_t Machine::Record(TraceEntry entry) {
  // Time, processor and depth are stamped here, so callers fill in only what is particular to
  // their entry.
  entry.timeNs = NowNs();
  entry.processor = processor_;
  entry.depth = depth_;
  trace_.Settle(SettledEnd());
  return trace_.Add(std::move(entry));
}

void Machine::Fail(const std::string& reason) {
  // The first ending wins: a fault noticed after a reset or hang neither adds an entry nor changes
  // the outcome.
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

void Machine::BoardEnded(sim::Outcome outcome) {
  if (outcome == sim::Outcome::Fault) {
    // A board fault carries its own reason, which goes into the trace; the other outcomes are
    // recorded by name.
    Fail(board_.Terminal().Reason());
  } else {
    EndWith(outcome);
  }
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

namespace {

// The access written as the trace would show it: "out32 0xCF8", "read8 0x3FA".
std::string AccessName(Space space, bool write, unsigned width, std::uint64_t address) {
  const char* op = space == Space::Port ? (write ? "out" : "in") : (write ? "write" : "read");
  return op + std::to_string(width) + " " + Hex(address);
}

// PCI configuration mechanism #1: the address latch takes only 32-bit
// accesses at 0xCF8 (an 8-bit access at 0xCF9 is the reset control port);
// every access to the data window 0xCFC-0xCFF is a configuration cycle.
bool IsConfigurationAccess(const Access& a) {
  // So a 16-bit read at 0xCFE is a configuration access, while an 8-bit write at 0xCF8 is not.
  return a.space == Space::Port &&
         ((a.address == ConfigAddress::kAddress && a.width == 32) ||
          (a.address >= PciConfigPorts::kDataPort && a.address < PciConfigPorts::kDataPort + 4));
}

}  // namespace

void Machine::Malformed(Access a) {
  simCalls_ = simCalls_ + 1;
  Fail(std::string(a.space == Space::Port ? "port" : "memory") + (a.write ? " write" : " read") + " of width " +
       std::to_string(a.width) + " at " + Hex(a.address));
}

bool Machine::RefusedAfterExit(const Access& a) {
  // Only the kind of access is judged here; whether boot services have been exited is for the
  // caller to know. True means that the scenario has just been failed or had already ended.
  if (!IsConfigurationAccess(a)) return false;
  Fail("PCI configuration access (" + AccessName(a.space, a.write, a.width, a.address) +
       ") after exit from boot services: configuration space belongs to the operating system");
  return true;
}

// Gives the virtual time until which repeated reads of the port may be taken to return the same
// value. A result equal to now means that the next read has to be made in full.
std::uint64_t Machine::SteadyReadUntilNs(std::uint16_t port, unsigned width, std::uint32_t value) {
  const std::uint64_t now = NowNs();
  if (ended_ || afterEnd_) return now;
  // Such a read has to reach the bus, where it is refused, and must not be answered from an
  // earlier value.
  if (firmware_.BootServicesExited() && IsConfigurationAccess({Space::Port, false, width, port, 0})) return now;
  std::uint64_t until = std::min(board_.Bus().SteadyUntilNs(port, width, value, now), hangAtNs_);
  // No read lent past the access at which the interruption comes: what the
  // handler does may change the register.
  if (resetAccesses_ != kNotCounting && setup_.interrupt && !interrupted_ &&
      setup_.interrupt->atAccess > resetAccesses_) {
    // With 2 accesses counted and atAccess 5, the limit is now + 2 * kPortAccessNs + 1: room for
    // the third and fourth, while the fifth is made in full and brings the interruption. The test
    // above keeps the subtraction from wrapping below zero.
    until = std::min(until, now + (setup_.interrupt->atAccess - resetAccesses_ - 1) * kPortAccessNs + 1);
  }
  // Nor past the access at which a second processor starts, and none while
  // the two take turns at every access.
  if (resetAccesses_ != kNotCounting && setup_.secondProcessor) {
    if (second_ == SecondState::Running) return now;
    if (second_ == SecondState::Waiting && setup_.secondProcessor->atAccess > resetAccesses_) {
      until = std::min(until, now + (setup_.secondProcessor->atAccess - resetAccesses_ - 1) * kPortAccessNs + 1);
    }
  }
  return until;
}

bool Machine::SpendServiceTime() {
  board_.Clock().Advance(kServiceCallNs);
  // Reaching the bound exactly already counts as a hang. False tells the caller that the scenario
  // is over.
  if (NowNs() < hangAtNs_) return true;
  HangAtTimeBound();
  return false;
}

void Machine::HangAtTimeBound() {
  Hang("no return or reset within " + std::to_string(setup_.hangAfterNs / 1000000) + " ms of virtual time");
}

void Machine::RecordMemoryAccess(Access a) {
  TraceEntry e = Io(a.write ? IoDir::Out : IoDir::In, static_cast<std::uint8_t>(a.width), 0, a.value);
  // The entry is built as a port access with port 0 and then turned into a memory access, whose
  // address has a field of its own.
  e.kind = TraceKind::Mmio;
  e.address = a.address;
  Record(std::move(e));
}

std::optional<std::uint64_t> Machine::MemoryTarget(std::uint64_t address, unsigned width, bool write) {
  // Page 0 is refused both before and after the switch to virtual addresses.
  if (address < kPageSize) {
    Fail("memory access (" + AccessName(Space::Memory, write, width, address) +
         ") in page 0: that is RAM (the real-mode interrupt vector table), no device's registers");
    return std::nullopt;
  }
  if (!firmware_.VirtualMode()) return address;
  const std::uint64_t page = address & ~(kPageSize - 1);
  for (const MappedPage& mapped : mappedPages_) {
    // The page is replaced and the offset kept: with pages of 0x1000 bytes, offset 0x30 in the
    // virtual page becomes offset 0x30 in the physical one.
    if (mapped.virtualPage == page) return mapped.physicalPage | (address & (kPageSize - 1));
  }
  Fail("memory access (" + AccessName(Space::Memory, write, width, address) +
       ") after the switch to virtual addresses to an address that was not converted: nothing is mapped there");
  return std::nullopt;
}

bool Machine::IsDeviceMemory(void* address) const {
  return const_cast<Board&>(board_).Bus().MemoryDecoder(reinterpret_cast<std::uintptr_t>(address)) != nullptr;
}

void* Machine::MapForRuntime(void* address) {
  const auto physical = reinterpret_cast<std::uintptr_t>(address);
  if (board_.Bus().MemoryDecoder(physical) == nullptr) return address;
  const std::uint64_t page = physical & ~(kPageSize - 1);
  std::uint64_t virtualPage = 0;
  for (const MappedPage& mapped : mappedPages_) {
    // A page mapped before keeps its virtual page, so registers of one device page stay at the
    // same distance from each other after conversion.
    if (mapped.physicalPage == page) virtualPage = mapped.virtualPage;
  }
  if (virtualPage == 0) {
    // Virtual pages are given out in order of first use: the third new page gets
    // kRuntimeVirtualBase + 2 * kPageSize.
    virtualPage = kRuntimeVirtualBase + mappedPages_.size() * kPageSize;
    mappedPages_.push_back({virtualPage, page});
  }
  return reinterpret_cast<void*>(static_cast<std::uintptr_t>(virtualPage | (physical & (kPageSize - 1))));
}

std::uint32_t Machine::MemoryRead(std::uint64_t address, unsigned width) {
  const std::optional<std::uint64_t> physical = MemoryTarget(address, width, false);
  // The scenario has been failed by now; all ones merely fills the return value.
  if (!physical) return 0xFFFFFFFFu;
  return board_.Bus().Issue(*this, {Space::Memory, false, width, *physical, 0});
}

void Machine::MemoryWrite(std::uint64_t address, unsigned width, std::uint32_t value) {
  const std::optional<std::uint64_t> physical = MemoryTarget(address, width, true);
  if (!physical) return;
  board_.Bus().Issue(*this, {Space::Memory, true, width, *physical, value});
}

void Machine::Breakpoint() {
  board_.Cpu().Breakpoint();
  Record(Cpu("breakpoint"));
}

void Machine::SetInterruptFlag(bool enable) {
  board_.Cpu().SetInterruptFlag(enable);
  // Only a change made through this method is traced as sti or cli; the interruption and the
  // processor switch set the board's flag directly.
  Record(Cpu(enable ? "sti" : "cli"));
}

void Machine::Cpuid(std::uint32_t leaf, UINT32* eax, UINT32* ebx, UINT32* ecx, UINT32* edx) {
  const CpuidResult r = board_.Cpu().Cpuid(leaf);
  Record(Cpu("cpuid").With("leaf", leaf));
  // A caller may pass null for a register it doesn't want; the trace entry is made in any case.
  if (eax != nullptr) *eax = r.eax;
  if (ebx != nullptr) *ebx = r.ebx;
  if (ecx != nullptr) *ecx = r.ecx;
  if (edx != nullptr) *edx = r.edx;
}

}  // namespace sim

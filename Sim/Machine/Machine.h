// The machine: a board, its firmware and one freshly loaded driver image,
// driven through a scenario (load, signals, ResetSystem) with every event in
// one trace.
//
//   sim::ScenarioSetup setup;
//   setup.pm[0x10] = 0x02;
//   sim::Machine m(sim::HostModule::ForVariant("default"), setup);
//   m.Load();                                   // entry point at setup.entryTpl
//   m.ExitBootServices(); m.SetVirtualAddressMap();
//   sim::Outcome o = m.ResetSystem(EfiResetWarm);
//   m.Trace().Io({0xCF9});                      // compare with sim::Out8(0xCF9, 0x06) ...
//
// Terminal events (a reset, a power-off, a fault, a hang) end the scenario:
// the machine unwinds out of the driver and later steps do nothing but
// return the outcome. A machine opens its image on Load and closes it when
// destroyed, so every Machine starts from static data as at load; only one
// Machine runs at a time in a process (the services reach it through a
// process-wide pointer), and two machines may not have the same module file
// open at once.
//
// The driver runs behind the driver port (Sim/Common/DriverPort.h): the
// host build in this process, the PE32+ image in a process of its own
// (Sim/Sandbox/ImageDriver.h); either way its accesses arrive through the
// connector, and every call into it goes through CallDriverFunction.
//
// Time: the virtual clock (the board's, which the UARTs follow) advances by
// kPortAccessNs for every port or memory register access, after the access
// has reached its device at the time its trace entry shows, and by
// kServiceCallNs for every firmware service call, after its entry; other
// entries take no time. Bounds of one call into the driver: setup.hangAfterNs of
// virtual time (checked before each port or memory access); and of the
// whole scenario, setup.watchdog of wall-clock time in all and
// setup.idle of it without a port or memory register access (0 turns the
// watchdog off). The board's bus carries every access
// and asks the machine, as its client, to admit, record and time it.
//
// The rules of the world the driver runs in are listed above the class.
#pragma once

#include <ucontext.h>

#include <csetjmp>
#include <csignal>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <Uefi.h>
#include <Host/HostConnector.h>

#include "Sim/Board/Board.h"
#include "Sim/Common/DriverPort.h"
#include "Sim/Machine/FirmwareHost.h"
#include "Sim/Machine/HostModule.h"
#include "Sim/Board/Outcome.h"
#include "Sim/Scenario/Setup.h"
#include "Sim/Common/SimError.h"
#include "Sim/Machine/Trace.h"

namespace sim {

// What a UART sent on the line: its bytes in order, including those still in
// its transmitter when the scenario ended, which leave at the rate it runs
// at (a UART that does not shift keeps them, and they are not in text).
// baud: the rate the last byte left at; with nothing sent, the rate the UART
// is programmed to now; none when it does not shift (divisor latch 0, stuck).
// lost: bytes written to it while its FIFO was full.
struct SerialOutput {
  std::uint16_t port = 0;
  std::optional<std::uint32_t> baud;
  std::string text;
  std::size_t lost = 0;
};

// The rules of the world the driver runs in, each a fault when broken:
// - Page 0 of memory is RAM (the real-mode interrupt vector table), never a
//   device's registers: a memory access to an address below 0x1000 faults,
//   at any time.
// - Configuration space belongs to the operating system after exit from
//   boot services (another processor may be between its own 0xCF8 write
//   and 0xCFC access): a 32-bit access to 0xCF8 or any access to
//   0xCFC-0xCFF then faults as a conflict with the operating system.
// - After the switch to virtual addresses the operating system maps only
//   what was converted: each device memory address that ConvertPointer
//   converts during the switch (only one in runtime memory space: the
//   firmware refuses the others, Firmware/MemorySpace.cpp) has its page mapped at a virtual address of
//   its own (pages from kRuntimeVirtualBase on, in the order converted); a
//   memory access is then to a virtual address, and one outside those pages
//   (a physical address used as it was at boot time) faults. The trace shows
//   the physical address an access reached.
//
// Machine.cpp holds the scenario steps, the endings and the accesses;
// MachineConnector.cpp the connector's entries; MachineSignals.cpp the calls
// into the driver, the way back out and their signal handlers.
class Machine final : public DriverHost {
 public:
  static constexpr std::uint64_t kPortAccessNs = 1000;   // 1 us per port access
  static constexpr std::uint64_t kServiceCallNs = 1000;  // 1 us per firmware service call
  static constexpr std::uint64_t kPageSize = 0x1000;
  // Where the operating system maps converted device memory: clear of the
  // board's devices, inside the memory window the image's accesses trap in.
  static constexpr std::uint64_t kRuntimeVirtualBase = 0x40000000;

  Machine(std::unique_ptr<DriverRunner> image, ScenarioSetup setup = {});
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // Opens the image (SimError if it cannot), hands it the connector, applies
  // the setup's patches and calls the entry point with the image handle and
  // the system table. Returns the entry point's status; when the entry point
  // does not return (the scenario ended inside it) returns EFI_ABORTED and
  // LoadStatus() is empty.
  EFI_STATUS Load();
  // The firmware signals exit from boot services (runs the notify functions
  // of EVT_SIGNAL_EXIT_BOOT_SERVICES events), then boot services are gone.
  sim::Outcome ExitBootServices();
  // After exit: the switch to virtual addresses (runs the notify functions of
  // EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE events). The map is the identity.
  sim::Outcome SetVirtualAddressMap();
  // Calls ResetSystem through the runtime services table at setup.resetTpl
  // (interrupts disabled at TPL_HIGH_LEVEL, as firmware keeps them, and at
  // any TPL with setup.resetInterruptsOff).
  sim::Outcome ResetSystem(EFI_RESET_TYPE type, EFI_STATUS status = EFI_SUCCESS,
                           const std::vector<std::uint8_t>& data = {});

  // Loaded while the scenario runs; the terminal outcome once it ended;
  // Returned after a ResetSystem call that came back.
  sim::Outcome Result() const { return outcome_; }
  bool Ended() const { return ended_; }
  std::optional<EFI_STATUS> LoadStatus() const { return loadStatus_; }

  const sim::Trace& Trace() const { return trace_; }
  // From now on the trace streams: each entry goes to sink once settled,
  // and is then forgotten (Sim/Machine/Trace.h). Add sinks before Load. An entry
  // is settled when no simulator routine that may still fill it in is
  // running; SettleTrace settles the rest once the scenario's steps are done.
  void AddTraceSink(TraceSink& sink) { trace_.AddSink(sink); }
  void SettleTrace() { trace_.Settle(trace_.size()); }
  // The connector this machine hands its image: a program that links the
  // driver's routines directly (a benchmark) attaches them to the same board.
  const BRISEL_HOST_CONNECTOR& Connector() const override { return connector_; }
  // Does the runtime services table's ResetSystem point into the driver image?
  bool ResetSystemReplaced() const;
  std::uint64_t NowNs() const { return board_.Clock().NowNs(); }

  Board& GetBoard() { return board_; }
  FirmwareHost& GetFirmware() { return firmware_; }
  DriverRunner& Image() { return *image_; }
  // The firmware as a runner sees it (Sim/Common/DriverPort.h).
  fwcore::Core& FirmwareCore() override { return firmware_.Core(); }
  Span FirmwarePages() const override;
  std::vector<Span> DriverVisible() const override;
  [[noreturn]] void Fault(std::string&& reason) override;
  const ScenarioSetup& Setup() const { return setup_; }
  // What the UART named by its legacy base (0x3F8, 0x2F8) sent; SimError
  // for another port.
  SerialOutput Serial(std::uint16_t port) const;

  // The process the PE32+ image runs in (Sim/Sandbox/ImageProcess.h) while it runs;
  // -1 for the host build, before Load and once the scenario ended.
  int ImageProcessId() const;

  // The machine the services reach (the last one that ran a step).
  static Machine& Running();

  // --- For the firmware model and the connector (simulator code only). ---
  // A simulator routine the driver called starts: returns the previous
  // "in driver" state, to hand back to ReturnToDriver.
  int EnterFromDriver() {
    if (simDepth_++ == 0) openFrom_ = trace_.size();
    const int previous = inDriver_;
    inDriver_ = 0;
    return previous;
  }
  // It ends: if the scenario ended, unwinds out of the driver to the
  // innermost CallDriver; otherwise resumes driver code. Call it last, from
  // the outermost simulator frame of the call, with no live object that has
  // a destructor.
  void ReturnToDriver(int previous) {
    if (simDepth_ > 0) --simDepth_;
    if (ended_ && previous != 0 && top_ != nullptr) UnwindOutOfDriver();
    inDriver_ = previous;
  }
  // Runs fn(arg), which is driver code or simulator code standing for
  // another component that may call the driver (CallDriverFunction).
  // Returns false when the scenario ended inside it (the machine unwound
  // back here).
  bool CallDriver(void (*fn)(void*), void* arg);
  // Calls a function of the driver (EFIAPI) with up to five integer or
  // pointer arguments, as driver code: in the image's process when the
  // driver is the PE32+ image. Gives what it returns in RAX; nothing when the
  // scenario ended inside it. A pointer argument must point into the driver
  // image or into Scratch(): memory of the simulator is not the driver's.
  // After the end it still runs (a test looking at the driver's state), and
  // gives nothing as soon as it reaches a port, a register or a service.
  template <typename F, typename... A>
  std::optional<std::uint64_t> CallDriverFunction(F function, A... arguments) {
    static_assert(sizeof...(A) <= kMaxArguments, "at most five arguments");
    const std::uint64_t values[kMaxArguments + 1] = {Argument(arguments)...};
    return CallFunction(reinterpret_cast<std::uintptr_t>(function), values, sizeof...(A));
  }
  // Memory the simulator and the driver both reach at the same address
  // (kScratchSize bytes, valid after Load), for arguments passed by pointer.
  static constexpr std::size_t kScratchSize = 4096;
  void* Scratch();
  // Records an entry stamped with the current time; returns its index.
  // A firmware service call takes virtual time too, so that the virtual
  // bound counts a loop of calls as it counts a loop of accesses; false
  // when the call comes past the bound (the scenario then ends in a hang).
  bool SpendServiceTime();
  std::size_t Record(TraceEntry entry);
  TraceEntry& EntryAt(std::size_t index) { return trace_.Mutable(index); }
  // Ends the scenario with a fault or hang (recorded with its reason) or a
  // board event.
  void Fail(const std::string& reason);
  void Hang(const std::string& reason);
  void EndWith(sim::Outcome outcome);

  // Port and memory accesses and processor events, as the connector hands
  // them over (public for simulator tests that drive the board directly).
  [[gnu::always_inline]] std::uint32_t PortRead(std::uint16_t port, unsigned width) {
    return board_.Bus().Issue(*this, {Space::Port, false, width, port, 0});
  }
  [[gnu::always_inline]] void PortWrite(std::uint16_t port, unsigned width, std::uint32_t value) {
    board_.Bus().Issue(*this, {Space::Port, true, width, port, value});
  }
  // After a read of port (width bits) that gave value: until when reads
  // of it from now on may be answered with value and carried out later, in
  // order, each at the time it would have had (the image's leases,
  // Sim/Sandbox/InstructionTraps.h). The region's promise (Bus::SteadyUntilNs),
  // cut at the call's time bound; now, nothing, once the scenario ended or
  // when a rule of the machine may refuse the access.
  std::uint64_t SteadyReadUntilNs(std::uint16_t port, unsigned width, std::uint32_t value) override;
  // How many accesses, one after another from now, start before atNs.
  std::uint64_t AccessesBefore(std::uint64_t atNs) const override {
    const std::uint64_t now = NowNs();
    return atNs > now ? (atNs - now - 1) / kPortAccessNs + 1 : 0;
  }
  std::uint32_t MemoryRead(std::uint64_t address, unsigned width);
  void MemoryWrite(std::uint64_t address, unsigned width, std::uint32_t value);
  void Breakpoint();
  void SetInterruptFlag(bool enable);
  void Cpuid(std::uint32_t leaf, UINT32* eax, UINT32* ebx, UINT32* ecx, UINT32* edx);
  // After each port access of the driver, once it is done (the connector's
  // last step before the driver resumes): counts the accesses of the
  // scenario's ResetSystem call and, at the one the setup names, takes the
  // interruption (ReentrySettings).
  void AfterPortAccess(std::uint16_t port, unsigned width, bool write, std::uint32_t value) {
    if (resetAccesses_ != kNotCounting) AfterResetAccess(port, width, write, value);
  }
  // The processor whose driver code runs now: 0, or 1 for the second
  // processor of setup.secondProcessor.
  std::uint8_t Processor() const { return processor_; }

  // For the firmware model's ConvertPointer during the switch to virtual
  // addresses: an address that a device decodes in memory space gets its
  // virtual address (its page mapped, see above); any other comes back
  // unchanged.
  void* MapForRuntime(void* address);
  // Whether a device decodes address in memory space.
  bool IsDeviceMemory(void* address) const;

 private:
  struct MappedPage {
    std::uint64_t virtualPage;
    std::uint64_t physicalPage;
  };

  // The physical address a memory access of the driver reaches, or none when
  // the access breaks a rule (the scenario has then ended with a fault).
  std::optional<std::uint64_t> MemoryTarget(std::uint64_t address, unsigned width, bool write);
  struct JumpFrame {
    sigjmp_buf buf;
    JumpFrame* outer;
    int wasInDriver;
    unsigned simDepth;
  };
  enum JumpCode : int { kNormal = 0, kUnwind = 1, kWatchdog = 2, kCrash = 3, kBudget = 4 };

  static constexpr unsigned kMaxArguments = 5;
  template <typename T>
  static std::uint64_t Argument(T v) {
    if constexpr (std::is_null_pointer_v<T>) {
      return 0;
    } else if constexpr (std::is_pointer_v<T>) {
      return reinterpret_cast<std::uintptr_t>(v);
    } else {
      return static_cast<std::uint64_t>(v);
    }
  }
  std::optional<std::uint64_t> CallFunction(std::uintptr_t function, const std::uint64_t* arguments, unsigned count);
  void BeginCall();  // outermost CallDriver: bounds, signal handlers
  void EndCall();
  // The entries before this index are settled.
  std::size_t SettledEnd() const { return simDepth_ > 0 ? openFrom_ : trace_.size(); }
  [[noreturn]] void UnwindOutOfDriver();
  // The bus's client (Sim/Board/Bus.h): every access the processor issues.
  friend class Bus;
  void Malformed(Access access);
  bool Admit(const Access& access) {
    simCalls_ = simCalls_ + 1;
    if (firmware_.BootServicesExited() && RefusedAfterExit(access)) return false;
    if (NowNs() >= hangAtNs_) {
      HangAtTimeBound();
      return false;
    }
    return true;
  }
  [[gnu::always_inline]] void Carried(const Access& access) {
    if (access.space == Space::Port) {
      trace_.Settle(SettledEnd());
      trace_.AddPortAccess({NowNs(), access.value, static_cast<std::uint16_t>(access.address),
                            access.write ? IoDir::Out : IoDir::In, static_cast<std::uint8_t>(access.width), processor_,
                            depth_});
    } else {
      RecordMemoryAccess(access);
    }
    board_.Clock().Advance(kPortAccessNs);
  }
  void RecordMemoryAccess(Access access);
  void BoardEnded(sim::Outcome outcome);
  // After exit from boot services: faults a PCI configuration access.
  bool RefusedAfterExit(const Access& access);
  void HangAtTimeBound();
  void AfterResetAccess(std::uint16_t port, unsigned width, bool write, std::uint32_t value);
  // The NMI or machine check of setup.interrupt: its handler's ResetSystem.
  void TakeInterruption();
  // The second processor of setup.secondProcessor: its own stack and
  // context, in which it calls ResetSystem; the two take turns at each port
  // access (SwitchTo, from simulator code only).
  void SwitchTo(std::uint8_t processor);
  static void SecondProcessorEntry();
  void RunSecondProcessor();
  // The first processor's ResetSystem returned: the second runs on alone.
  void DrainSecondProcessor();
  friend void RunResetFunction(void*);
  // The PCI configuration address a processor holds (0xCF8 written with the
  // enable bit, its data access not made yet), and a port access by the
  // other processor meanwhile: recorded as a conflict.
  void WatchConfigurationAddress(std::uint16_t port, unsigned width, bool write, std::uint32_t value);
  static void OnAlarm(int);
  static void OnCrash(int sig, siginfo_t* info, void* context);

  // The machine the services and the signal handlers reach.
  static Machine* running_;

  std::unique_ptr<DriverRunner> image_;
  ScenarioSetup setup_;
  Board board_;
  FirmwareHost firmware_;
  sim::Trace trace_;
  BRISEL_HOST_CONNECTOR connector_{};
  // The virtual time bound of the driver call that runs; none between calls.
  std::uint64_t hangAtNs_ = kNoBound;
  static constexpr std::uint64_t kNoBound = ~std::uint64_t{0};
  bool loaded_ = false;
  bool ended_ = false;
  bool afterEnd_ = false;  // CallDriverFunction after the end: runs, and stops at the first access
  sim::Outcome outcome_ = sim::Outcome::Loaded;
  std::optional<EFI_STATUS> loadStatus_;
  std::vector<MappedPage> mappedPages_;  // converted at the switch to virtual addresses
  // The context the driver runs in, stamped on every trace entry: the
  // processor and the depth of interrupt handlers that called it again.
  std::uint8_t processor_ = 0;
  std::uint8_t depth_ = 0;
  // Port accesses since the scenario's ResetSystem call was entered, while
  // it runs; kNotCounting otherwise.
  static constexpr std::uint64_t kNotCounting = ~std::uint64_t{0};
  std::uint64_t resetAccesses_ = kNotCounting;
  bool interrupted_ = false;  // setup.interrupt was taken
  // What each processor's driver calls keep while the other one runs.
  struct ProcessorState {
    JumpFrame* top = nullptr;
    sig_atomic_t inDriver = 0;
    unsigned simDepth = 0;
    std::size_t openFrom = 0;
    std::uint8_t depth = 0;
    bool interruptsEnabled = true;  // each processor has its own interrupt flag
  };
  enum class SecondState : std::uint8_t { Waiting, Running, Done };
  SecondState second_ = SecondState::Waiting;
  bool firstReturned_ = false;  // the first processor's ResetSystem returned
  ProcessorState states_[2];
  ucontext_t contexts_[2] = {};
  std::unique_ptr<std::uint8_t[]> secondStack_;
  static constexpr std::size_t kSecondStackSize = 1 << 20;
  unsigned callDepth_ = 0;  // CallDriver frames of both processors
  // The processor that holds the PCI configuration address, if one does,
  // and whether the other one's conflict with it was recorded.
  int configHolder_ = -1;
  bool conflictShown_ = false;

  // Driver-call state, also read by the signal handlers.
  JumpFrame* volatile top_ = nullptr;
  volatile sig_atomic_t inDriver_ = 0;
  // Simulator routines the driver called that are still running, and the
  // trace's size when the outermost began: entries from there on may still
  // be filled in (a service's status), those before it are settled.
  unsigned simDepth_ = 0;
  std::size_t openFrom_ = 0;
  volatile sig_atomic_t simCalls_ = 0;
  volatile sig_atomic_t seenSimCalls_ = 0;
  volatile sig_atomic_t idleMs_ = 0;
  volatile sig_atomic_t spentMs_ = 0;  // of the scenario, in calls into the driver
  volatile sig_atomic_t crashSignal_ = 0;
  volatile sig_atomic_t crashCode_ = 0;
  void* volatile crashAddress_ = nullptr;
  struct SavedSignals;
  std::unique_ptr<SavedSignals> saved_;
  alignas(16) std::uint8_t hostScratch_[kScratchSize] = {};
};

}  // namespace sim

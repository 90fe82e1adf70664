// The machine's calls into the driver and the way back out: the jump frames
// that unwind out of the driver when a scenario ends inside it, and the
// signal plumbing of a call (the alternate stack, the watchdog's alarm, the
// crash handlers, and the traps of an image that runs the hardware
// instructions itself).
#include "Sim/Machine/MachineSignals.h"

#include <sys/time.h>

#include <algorithm>
#include <cstdio>

#include "Sim/Common/Hex.h"
#include "Sim/Common/SignalName.h"

namespace sim {

namespace {

// The watchdog's tick: SIGALRM every 50 ms of wall-clock time while the
// driver runs. Each tick spends 50 ms of the scenario's budget; one that
// finds no port access since the last one adds 50 ms of idle time.
constexpr int kTickMs = 50;

}  // namespace

// ---------------------------------------------------------------------------
// Calls into the driver and the way back out.

void Machine::UnwindOutOfDriver() {
  // Only driver frames and the trivial frame of the simulator routine it
  // called lie between here and the target.
  siglongjmp(top_->buf, kUnwind);
}

__attribute__((noinline)) bool Machine::CallDriver(void (*fn)(void*), void* arg) {
  if (ended_ && !afterEnd_) return false;
  // Outermost across both processors: the second processor's calls start
  // from a chain of their own inside the first one's call.
  const volatile bool outermost = callDepth_ == 0;
  ++callDepth_;
  if (outermost) BeginCall();
  JumpFrame frame;
  frame.outer = top_;
  frame.wasInDriver = inDriver_;
  frame.simDepth = simDepth_;
  top_ = &frame;
  const int code = sigsetjmp(frame.buf, 1);
  if (code == kNormal) {
    inDriver_ = 1;
    fn(arg);
  }
  inDriver_ = frame.wasInDriver;
  simDepth_ = frame.simDepth;  // also when a crash or the watchdog jumped out
  top_ = frame.outer;
  if (code == kWatchdog) {
    Hang("no port access for " + std::to_string(saved_->idleLimitMs) + " ms of real time");
  } else if (code == kBudget) {
    Hang("the driver ran for " + std::to_string(setup_.watchdog.count()) +
         " ms of real time in all, the scenario's budget (--watchdog)");
  } else if (code == kCrash) {
    Fail(CrashReason(crashSignal_, crashCode_, reinterpret_cast<std::uintptr_t>(crashAddress_)));
  }
  --callDepth_;
  if (outermost) {
    callDepth_ = 0;  // a second processor's call left behind when the scenario ended does not count
    EndCall();
  }
  return code == kNormal;
}

void Machine::BeginCall() {
  running_ = this;
  const std::uint64_t now = NowNs();
  hangAtNs_ = setup_.hangAfterNs > kNoBound - now ? kNoBound : now + setup_.hangAfterNs;
  simCalls_ = 0;
  seenSimCalls_ = 0;
  idleMs_ = 0;
  saved_->watchdogMs = static_cast<sig_atomic_t>(setup_.watchdog.count());
  saved_->idleLimitMs = static_cast<sig_atomic_t>(std::min(setup_.watchdog, setup_.idle).count());

  // An alternate stack, so that a driver that overflows its stack still
  // reaches the crash handler.
  stack_t current{};
  sigaltstack(nullptr, &current);
  saved_->ownAltStack = (current.ss_flags & SS_DISABLE) != 0;
  if (saved_->ownAltStack) {
    saved_->altStackMemory.resize(64 * 1024);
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
  alarm.sa_flags = SA_RESTART | SA_ONSTACK;
  sigemptyset(&alarm.sa_mask);
  sigaction(SIGALRM, &alarm, &saved_->alarm);
  if (setup_.watchdog.count() > 0) {  // 0: no watchdog (e.g. while a debugger holds the driver)
    itimerval tick{};
    tick.it_interval.tv_usec = kTickMs * 1000;
    tick.it_value.tv_usec = kTickMs * 1000;
    setitimer(ITIMER_REAL, &tick, nullptr);
  }
}

void Machine::EndCall() {
  hangAtNs_ = kNoBound;
  itimerval off{};
  setitimer(ITIMER_REAL, &off, nullptr);
  image_->EndCall();
  sigaction(SIGALRM, &saved_->alarm, nullptr);
  for (std::size_t i = 0; i < sizeof kCrashSignals / sizeof kCrashSignals[0]; ++i) {
    sigaction(kCrashSignals[i], &saved_->crash[i], nullptr);
  }
  if (saved_->ownAltStack) {
    stack_t off_stack{};
    off_stack.ss_flags = SS_DISABLE;
    if ((saved_->altStack.ss_flags & SS_DISABLE) == 0) off_stack = saved_->altStack;  // the one ours replaced
    sigaltstack(&off_stack, nullptr);
    saved_->ownAltStack = false;
  }
}

void Machine::OnAlarm(int) {
  Machine* m = running_;
  if (m == nullptr || m->top_ == nullptr) return;
  if (m->spentMs_ < m->saved_->watchdogMs) m->spentMs_ = m->spentMs_ + kTickMs;
  if (m->simCalls_ != m->seenSimCalls_) {
    m->seenSimCalls_ = m->simCalls_;
    m->idleMs_ = 0;
  } else {
    m->idleMs_ = m->idleMs_ + kTickMs;
  }
  // Jump only out of driver code; in simulator code the next tick tries again.
  if (m->inDriver_ == 0) return;
  if (m->idleMs_ >= m->saved_->idleLimitMs) siglongjmp(m->top_->buf, kWatchdog);
  if (m->spentMs_ >= m->saved_->watchdogMs) siglongjmp(m->top_->buf, kBudget);
}

void Machine::OnCrash(int sig, siginfo_t* info, void* context) {
  Machine* m = running_;
  if (m != nullptr && m->top_ != nullptr && m->inDriver_ != 0) {
    m->crashSignal_ = sig;
    m->crashCode_ = info->si_code;
    m->crashAddress_ = info->si_addr;
    siglongjmp(m->top_->buf, kCrash);
  }
  // Not the driver's: hand the signal to whoever had it before.
  if (m != nullptr) {
    for (std::size_t i = 0; i < sizeof kCrashSignals / sizeof kCrashSignals[0]; ++i) {
      if (kCrashSignals[i] != sig) continue;
      const struct sigaction& old = m->saved_->crash[i];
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

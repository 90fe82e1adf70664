#include "Sim/Sandbox/ImageRunner.h"

#include <sys/ucontext.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "Sim/Sandbox/ImageModule.h"
#include "Sim/Common/Hex.h"
#include "Sim/Common/SignalName.h"

namespace sim {

namespace {

constexpr std::uint64_t kInterruptFlag = 1ull << 9;
constexpr std::uint64_t kRedZone = 128;  // left alone below a caller's stack pointer

}  // namespace

ImageRunner::ImageRunner(DriverHost& host, ImageModule& image)
    : host_(host), image_(image), services_(host, *this), traps_(host, image, *this) {}

ImageRunner::~ImageRunner() = default;

void ImageRunner::Start() {
  services_.Learn(host_.FirmwareCore());
  traps_.PatchFlagInstructions();
  ImageProcess::Plan plan;
  plan.imageFiles = image_.Files();
  plan.imageRegions = image_.Regions();
  const DriverHost::Span pages = host_.FirmwarePages();
  plan.mirror = pages.address;
  plan.mirrorSize = pages.size;
  plan.cpuidFaulting = true;
  process_ = std::make_unique<ImageProcess>(plan);
  traps_.SetCpuidTrapped(process_->CpuidFaulting());
  // Calls start from the registers of the first stop (its segments), with
  // every general register clear.
  std::memcpy(initial_, process_->Stopped().registers, sizeof initial_);
  for (const int r : {REG_R8, REG_R9, REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15, REG_RDI, REG_RSI, REG_RBP,
                      REG_RBX, REG_RDX, REG_RAX, REG_RCX, REG_RSP, REG_RIP}) {
    initial_[r] = 0;
  }
  initial_[REG_EFL] = static_cast<std::int64_t>(0x2 | kInterruptFlag);
  stackLimit_ = process_->StackTop();
}

void* ImageRunner::Scratch() const { return reinterpret_cast<void*>(process_ ? process_->Scratch() : 0); }

pid_t ImageRunner::ProcessId() const { return process_ ? process_->Pid() : -1; }

bool ImageRunner::CpuidTrapped() const { return traps_.CpuidTrapped(); }

void* ImageRunner::Here(std::uint64_t address, std::size_t size, bool writable) const {
  if (address + size < address) return nullptr;
  if (image_.Holds(address, size, writable) || process_->OnStack(address, size) ||
      (address >= process_->Scratch() && size <= ScratchSize() &&
       address - process_->Scratch() <= ScratchSize() - size)) {
    return reinterpret_cast<void*>(address);
  }
  const DriverHost::Span pages = host_.FirmwarePages();
  if (address >= pages.address && size <= pages.size && address - pages.address <= pages.size - size) {
    return process_->MirrorView() + (address - pages.address);
  }
  return nullptr;
}

bool ImageRunner::Read(std::uint64_t address, void* out, std::size_t size) const {
  const void* at = Here(address, size, false);
  if (at == nullptr) return false;
  std::memcpy(out, at, size);
  return true;
}

bool ImageRunner::Write(std::uint64_t address, const void* data, std::size_t size) {
  void* at = Here(address, size, true);
  if (at == nullptr) return false;
  std::memcpy(at, data, size);
  return true;
}

void ImageRunner::ToProcess() {
  const std::uintptr_t base = host_.FirmwarePages().address;
  for (const DriverHost::Span& s : host_.DriverVisible()) {
    std::memcpy(process_->MirrorView() + (s.address - base), reinterpret_cast<const void*>(s.address), s.size);
  }
}

void ImageRunner::FromProcess() {
  const std::uintptr_t base = host_.FirmwarePages().address;
  for (const DriverHost::Span& s : host_.DriverVisible()) {
    std::memcpy(reinterpret_cast<void*>(s.address), process_->MirrorView() + (s.address - base), s.size);
  }
}

void ImageRunner::End(std::string&& reason) { host_.Fault(std::move(reason)); }

std::uint64_t ImageRunner::Call(std::uintptr_t function, const std::uint64_t* arguments, unsigned count) {
  if (!process_ || !process_->Running()) {
    std::string reason = "the image's process is not running";
    End(std::move(reason));
  }
  // The frame: the return address (the gate), 32 bytes of home space for
  // the register arguments, then the fifth argument on; 16-byte aligned
  // past the return address.
  const unsigned onStack = count > 4 ? count - 4 : 0;
  std::uint64_t rsp = (stackLimit_ & ~std::uint64_t{15}) - 8 * (4 + onStack) - 8;
  if ((rsp & 15) != 8) rsp -= 8;
  if (!process_->OnStack(rsp, 8 * (5 + onStack))) {
    std::string reason = "the image's stack is full";
    End(std::move(reason));
  }
  std::uint64_t frame[5 + 16] = {process_->Gate()};
  for (unsigned i = 0; i < onStack && i < 16; ++i) frame[5 + i] = arguments[4 + i];
  std::memcpy(reinterpret_cast<void*>(rsp), frame, 8 * (5 + onStack));

  std::int64_t regs[sandbox::kRegisters];
  std::memcpy(regs, initial_, sizeof regs);
  static constexpr int kInRegisters[4] = {REG_RCX, REG_RDX, REG_R8, REG_R9};
  for (unsigned i = 0; i < count && i < 4; ++i) regs[kInRegisters[i]] = static_cast<std::int64_t>(arguments[i]);
  regs[REG_RIP] = static_cast<std::int64_t>(function);
  regs[REG_RSP] = static_cast<std::int64_t>(rsp);

  const std::uintptr_t outerLimit = stackLimit_;
  // A call made while another one's stop is handled (an interrupt handler
  // that calls the driver again) keeps that stop's leases aside.
  // (Kept in a member: a scenario that ends inside the call unwinds past
  // this frame, whose objects would not be destroyed.)
  const bool nested = depth_ > 0;
  if (nested) outerLeases_.push_back(traps_.SaveLeases());
  ++depth_;
  ToProcess();
  for (;;) {
    traps_.Lend(process_->Leases());
    running_ = true;
    if (!process_->Resume(regs)) {
      std::string reason = "the image's process ended: " + process_->EndReason();
      End(std::move(reason));
    }
    running_ = false;
    sandbox::Stop stop;
    std::memcpy(&stop, &process_->Stopped(), sizeof stop);
    // The reads the process answered on its own came first.
    // A call into the driver while this stop is handled goes below the
    // stopped code's stack.
    const auto stoppedRsp = static_cast<std::uint64_t>(stop.registers[REG_RSP]);
    if (process_->OnStack(stoppedRsp - kRedZone, kRedZone)) stackLimit_ = stoppedRsp - kRedZone;
    traps_.Replay(stop, process_->AnsweredBy());
    std::memcpy(regs, stop.registers, sizeof regs);
    const auto rip = static_cast<std::uint64_t>(regs[REG_RIP]);
    if (stop.signal == SIGSEGV && stop.address == rip && rip == process_->Gate()) break;  // returned
    if (stop.signal == SIGSEGV && stop.address == rip && services_.IsEntry(rip)) {
      stackLimit_ = outerLimit;
      Service(regs);
      continue;
    }
    const bool handled = traps_.Handle(stop, regs);
    stackLimit_ = outerLimit;
    if (handled) continue;
    // A crash. The old copy's pages after the move are gone: an access
    // there is the page fault it stands for.
    const bool oldCopy = stop.signal == SIGBUS && image_.PreviousBase() != 0 && stop.address >= image_.PreviousBase() &&
                         stop.address - image_.PreviousBase() < image_.File().SizeOfImage();
    {
      std::string reason =
          oldCopy ? CrashReason(SIGSEGV, 0, stop.address) : CrashReason(stop.signal, stop.code, stop.address);
      End(std::move(reason));
    }
  }
  FromProcess();
  --depth_;
  stackLimit_ = outerLimit;
  if (nested) {
    traps_.RestoreLeases(outerLeases_.back());
    outerLeases_.pop_back();
  }
  return static_cast<std::uint64_t>(regs[REG_RAX]);
}

std::uint64_t ImageRunner::CallBeside(std::uintptr_t function, const std::uint64_t* arguments, unsigned count) {
  if (!process_ || !process_->Running()) {
    std::string reason = "the image's process is not running";
    End(std::move(reason));
  }
  stackLimit_ = process_->StackTop() - ImageProcess::kStackSize / 2;
  return Call(function, arguments, count);
}

void ImageRunner::Service(std::int64_t* regs) {
  FromProcess();
  const auto rsp = static_cast<std::uint64_t>(regs[REG_RSP]);
  const std::uintptr_t outerLimit = stackLimit_;
  // A call into the driver from inside the service goes below the caller.
  if (process_->OnStack(rsp - kRedZone, kRedZone)) stackLimit_ = rsp - kRedZone;
  const std::uint64_t result = services_.Call(static_cast<std::uint64_t>(regs[REG_RIP]), regs);
  stackLimit_ = outerLimit;
  ToProcess();
  // Back to the caller: pop the return address.
  std::uint64_t back = 0;
  if (!Read(rsp, &back, sizeof back)) {
    std::string reason =
        "a firmware call of the image with its stack at " + Hex(rsp) + ", which is not the image's memory";
    End(std::move(reason));
  }
  regs[REG_RAX] = static_cast<std::int64_t>(result);
  regs[REG_RIP] = static_cast<std::int64_t>(back);
  regs[REG_RSP] = static_cast<std::int64_t>(rsp + 8);
}

void ImageRunner::EndCall() {
  if (!process_) return;
  if (depth_ != 0) {
    // The scenario ended inside a call: the tables as the driver left them.
    if (process_->Running()) FromProcess();
    depth_ = 0;
  }
  outerLeases_.clear();
  stackLimit_ = process_->StackTop();
  // Ended while the image ran (the watchdog): it cannot be stopped where a
  // call could start again.
  if (running_) process_->Kill();
  running_ = false;
}

}  // namespace sim

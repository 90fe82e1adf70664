// The process a PE32+ image runs in, seen from brisel-sim: started with a
// fresh exec of the sandbox loader (Sim/Sandbox/SandboxLoader.cpp, installed next to
// the executable as brisel-sandbox; BRISEL_SANDBOX_LOADER names another),
// it holds the image's copies, a stack, a scratch area, a mirror of the
// firmware's tables and the loader, and nothing else: no file, no
// environment, nothing of brisel-sim. Its seccomp filter lets through only
// the channel's futex calls; any other system call stops it, and brisel-sim
// ends it.
//
// The process runs only between Resume and its next stop (Sim/Sandbox/SandboxChannel.h),
// answering on its own only the reads it was lent (Leases(), written
// before Resume; the stop says how many it answered, AnsweredBy() which
// lease answered each).
// The stack and the scratch area are mapped at the same addresses here, so
// that brisel-sim reads and writes them directly; the mirror is mapped
// elsewhere here (its addresses are the firmware's own tables).
//
// Setting it up fails with a SimError saying why ("cannot run the image in
// its sandbox: ..."); brisel-sim then never runs the image.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Sim/Sandbox/SandboxChannel.h"

namespace sim {

// An anonymous shared file (memfd) that may be mapped executable; -1 if none.
int MemoryFile(const char* name);

class ImageProcess {
 public:
  static constexpr std::size_t kStackSize = 1024 * 1024;
  static constexpr std::size_t kScratchSize = 64 * 1024;

  struct Plan {
    std::vector<int> imageFiles;                // region file 1, 2, ...
    std::vector<sandbox::Region> imageRegions;  // file indices from 1
    std::uintptr_t mirror = 0;                  // the firmware tables' pages
    std::size_t mirrorSize = 0;
    bool cpuidFaulting = false;
  };

  explicit ImageProcess(const Plan& plan);
  ~ImageProcess();
  ImageProcess(const ImageProcess&) = delete;
  ImageProcess& operator=(const ImageProcess&) = delete;

  pid_t Pid() const { return pid_; }
  bool CpuidFaulting() const { return channel_->cpuidFaultingOn != 0; }
  // Where a call into the image returns to: an address the process never
  // maps, so that the return stops it.
  std::uintptr_t Gate() const { return place_; }
  std::uintptr_t StackTop() const { return stack_ + kStackSize; }
  bool OnStack(std::uintptr_t address, std::size_t size) const;
  std::uintptr_t Scratch() const { return scratch_; }
  // The mirror of the firmware tables, as mapped here.
  std::uint8_t* MirrorView() const { return mirrorView_; }

  // The stop the process is waiting in, as it reported it (copied out of
  // the channel, which the process can write).
  const sandbox::Stop& Stopped() const { return stopped_; }
  // Resumes the process with registers (only those that differ from the
  // stop's cross); false when it ended instead of stopping again
  // (EndReason() says how).
  bool Resume(const std::int64_t* registers);
  std::string EndReason() const { return endReason_; }
  // The leases the next resume lends, as the process reads them.
  sandbox::Leases& Leases() { return channel_->leases; }
  // Which lease answered each read the stop reports answered; the process
  // writes it, so it is only a claim.
  const std::uint8_t* AnsweredBy() const { return channel_->answeredBy; }
  // Ends the process (no more stops).
  void Kill();
  bool Running() const { return pid_ > 0; }

 private:
  bool WaitForStop(std::uint32_t seen);
  bool Alive();

  pid_t pid_ = -1;
  int control_ = -1;
  std::uintptr_t place_ = 0;
  std::size_t placeSize_ = 0;
  std::uintptr_t stack_ = 0;
  std::uintptr_t scratch_ = 0;
  sandbox::Channel* channel_ = nullptr;
  sandbox::Stop stopped_{};
  std::size_t channelSize_ = 0;
  std::uint8_t* mirrorView_ = nullptr;
  std::size_t mirrorSize_ = 0;
  std::string endReason_;
};

}  // namespace sim

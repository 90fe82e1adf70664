/*
 * Hosts an image in a separate loader process and trades control with it one stop at a time. The
 * constructor puts channel, stack, scratch area and mirror into one shared memory file, describes
 * the mappings in the channel's layout, spawns the loader and waits for its first stop. After
 * that, Resume writes the changed registers and advances toChild, and WaitForStop watches toParent
 * until it moves, then copies the stop into stopped_. The protocol rests on the order of these
 * writes and counter updates. Once the process has ended, pid_ is -1 and Resume returns false.
 */
#include "Sim/Sandbox/ImageProcess.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <x86intrin.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "Sim/Sandbox/ImageArena.h"
#include "Sim/Common/SimError.h"

namespace sim {

namespace {

constexpr std::size_t kPage = 4096;
constexpr unsigned kMemfdExec = 0x0010;  // MFD_EXEC, where the kernel knows it
// How long the loader may take to reach its first stop.
constexpr int kStartMs = 10000;

// Works because kPage is a power of two: 1 gives 4096, 4097 gives 8192, and 0 stays 0, so a plan
// without a mirror keeps size zero.
std::size_t PageUp(std::size_t v) { return (v + kPage - 1) & ~(kPage - 1); }

[[noreturn]] void Refuse(const std::string& why) { throw SimError("cannot run the image in its sandbox: " + why); }

std::filesystem::path LoaderPath() {
  if (const char* path = std::getenv("BRISEL_SANDBOX_LOADER"); path != nullptr && *path != '\0') return path;
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) Refuse("cannot find the running executable: " + ec.message());
  return exe.parent_path() / "brisel-sandbox";
}

const char* LoaderStep(int status) {
  switch (status) {
    case 10: return "could not read its layout";
    case 11: return "its layout is not one it knows";
    case 12: return "it was not started by this process";
    case 13: return "could not map the channel";
    case 14: return "could not map a region at its address";
    case 15: return "could not close its files";
    case 16:
    case 17: return "could not install its signal handler";
    case 18: return "the kernel refused its seccomp filter";
    default: return "it ended before its first stop";
  }
}

// The word lies in memory shared by two processes, so op must come without FUTEX_PRIVATE_FLAG, or
// a wake would not reach the other side.
long Futex(std::uint32_t* word, int op, std::uint32_t value, const timespec* timeout) {
  return syscall(SYS_futex, word, op, value, timeout, nullptr, 0);
}

}  // namespace

int MemoryFile(const char* name) {
  int fd = static_cast<int>(syscall(SYS_memfd_create, name, MFD_CLOEXEC | kMemfdExec));
  // A kernel that does not know the exec flag answers EINVAL, so the call is repeated without it;
  // other failures return -1 with errno set for the caller.
  if (fd < 0 && errno == EINVAL) fd = static_cast<int>(syscall(SYS_memfd_create, name, MFD_CLOEXEC));
  return fd;
}

ImageProcess::ImageProcess(const Plan& plan) {
  if (plan.imageRegions.size() > sandbox::kMaxRegions) Refuse("the image has too many sections");
  channelSize_ = PageUp(sizeof(sandbox::Channel));
  mirrorSize_ = PageUp(plan.mirrorSize);
  // The control file: channel, stack, scratch, mirror.
  const std::size_t stackAt = channelSize_, scratchAt = stackAt + kStackSize, mirrorAt = scratchAt + kScratchSize;
  control_ = MemoryFile("brisel-sandbox-control");
  // A new memfd is empty, and touching a mapped page past its end raises SIGBUS. Growing it also
  // fills it with zeros, so toParent starts at 0, the value the first WaitForStop compares with.
  if (control_ < 0 || ftruncate(control_, static_cast<off_t>(mirrorAt + mirrorSize_)) != 0) {
    Refuse(std::string("cannot create its control file: ") + std::strerror(errno));
  }
  // Its place: the gate page (never mapped), the stack, a guard page, the
  // scratch area, a guard page, the channel.
  placeSize_ = kPage + kStackSize + kPage + kScratchSize + kPage + channelSize_;
  place_ = TakeArenaPlace(placeSize_);
  if (place_ == 0) Refuse("no room in the address space reserved for images");
  // For a place at P, the stack starts at P + 0x1000, the scratch area at P + 0x102000 and the
  // channel at P + 0x113000.
  stack_ = place_ + kPage;
  scratch_ = stack_ + kStackSize + kPage;
  const std::uintptr_t channelAddress = scratch_ + kScratchSize + kPage;
  const auto share = [this](std::uintptr_t address, std::size_t size, std::size_t offset) {
    void* p = mmap(reinterpret_cast<void*>(address), size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, control_,
                   static_cast<off_t>(offset));
    if (p == MAP_FAILED) Refuse(std::string("cannot map its control file: ") + std::strerror(errno));
  };
  share(stack_, kStackSize, stackAt);
  share(scratch_, kScratchSize, scratchAt);
  share(channelAddress, channelSize_, 0);
  channel_ = reinterpret_cast<sandbox::Channel*>(channelAddress);
  if (mirrorSize_ > 0) {
    // The kernel picks this address, because plan.mirror is already occupied here by the tables
    // themselves.
    void* p = mmap(nullptr, mirrorSize_, PROT_READ | PROT_WRITE, MAP_SHARED, control_, static_cast<off_t>(mirrorAt));
    if (p == MAP_FAILED) Refuse(std::string("cannot map the tables' mirror: ") + std::strerror(errno));
    mirrorView_ = static_cast<std::uint8_t*>(p);
  }

  sandbox::Layout& l = channel_->layout;
  l.magic = sandbox::kMagic;
  l.channel = channelAddress;
  l.channelSize = channelSize_;
  l.parent = static_cast<std::uint64_t>(getpid());
  l.cpuidFaulting = plan.cpuidFaulting ? 1 : 0;
  l.regionCount = 0;
  const auto add = [&l](const sandbox::Region& r) {
    // Stack, scratch area and mirror take slots too, so with a mirror the image can bring at most
    // kMaxRegions - 3 regions; the check at the top of the constructor does not cover that.
    if (l.regionCount == sandbox::kMaxRegions) Refuse("the image has too many sections");
    l.regions[l.regionCount++] = r;
  };
  add({stack_, kStackSize, stackAt, 0, sandbox::kRead | sandbox::kWrite});
  add({scratch_, kScratchSize, scratchAt, 0, sandbox::kRead | sandbox::kWrite});
  if (mirrorSize_ > 0) add({plan.mirror, mirrorSize_, mirrorAt, 0, sandbox::kRead | sandbox::kWrite});
  for (const sandbox::Region& r : plan.imageRegions) add(r);

  // Descriptor 3 the control file, 4 and up the image's files; nothing else.
  std::vector<int> files{control_};
  files.insert(files.end(), plan.imageFiles.begin(), plan.imageFiles.end());
  std::vector<int> high;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (std::size_t i = 0; i < files.size(); ++i) {
    // Duplicating to 100 or above first keeps sources and targets apart. With files {4, 3}, a
    // direct dup2 of 4 onto 3 would overwrite the second source before it was used. The high
    // copies close on exec, while the dup2 targets stay open.
    high.push_back(fcntl(files[i], F_DUPFD_CLOEXEC, 100));
    if (high.back() < 0) Refuse(std::string("cannot hand over its files: ") + std::strerror(errno));
    posix_spawn_file_actions_adddup2(&actions, high.back(), sandbox::kFirstFile + static_cast<int>(i));
  }
  posix_spawn_file_actions_addclosefrom_np(&actions, sandbox::kFirstFile + static_cast<int>(files.size()));
  const std::string loader = LoaderPath().string();
  char name[] = "brisel-sandbox";
  char* argv[] = {name, nullptr};
  char* envp[] = {nullptr};
  const int spawned = posix_spawn(&pid_, loader.c_str(), &actions, nullptr, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  for (const int fd : high) close(fd);
  // posix_spawn returns its error number instead of setting errno, and pid_ is unspecified after a
  // failure, so it is reset before anything could signal it.
  if (spawned != 0) {
    pid_ = -1;
    Refuse("cannot start its loader " + loader + ": " + std::strerror(spawned));
  }
  if (!WaitForStop(0)) Refuse("its loader " + loader + " stopped: " + endReason_);
  if (stopped_.signal != SIGTRAP) {
    // The destructor does not run when a constructor throws, so the process is ended here first.
    Kill();
    Refuse("its loader " + loader + " did not stop where it should");
  }
}

ImageProcess::~ImageProcess() {
  // The process is ended and reaped before the memory and the arena place it shares are given
  // back.
  Kill();
  if (mirrorView_ != nullptr) munmap(mirrorView_, mirrorSize_);
  if (place_ != 0) GiveArenaPlace(place_);
  if (control_ >= 0) close(control_);
}

bool ImageProcess::OnStack(std::uintptr_t address, std::size_t size) const {
  // Testing size first keeps the subtraction from wrapping, and no sum of address and size can
  // overflow. For 8 bytes the last accepted address is stack_ + 1048568.
  return address >= stack_ && size <= kStackSize && address - stack_ <= kStackSize - size;
}

void ImageProcess::Kill() {
  // Makes repeated calls harmless and keeps -1 away from kill, where it would mean every process
  // this one may signal.
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

// Needs a positive pid_, since waitpid(-1) would take any child. A finished process is reaped by
// this very call, so pid_ is dropped at once: the number may be reused.
bool ImageProcess::Alive() {
  int status = 0;
  const pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == 0) return true;
  if (r == pid_) {
    if (WIFEXITED(status)) {
      endReason_ =
          std::string(LoaderStep(WEXITSTATUS(status))) + " (exit status " + std::to_string(WEXITSTATUS(status)) + ")";
    } else if (WIFSIGNALED(status)) {
      endReason_ = std::string("killed by signal ") + std::to_string(WTERMSIG(status)) + " (" +
                   strsignal(WTERMSIG(status)) + ")";
    }
  } else {
    endReason_ = std::string("lost: ") + std::strerror(errno);
  }
  pid_ = -1;
  return false;
}

bool ImageProcess::Resume(const std::int64_t* registers) {
  if (pid_ <= 0) return false;
  // The process's signal context holds the stop's registers: it takes only
  // the ones that differ.
  sandbox::Resume& resume = channel_->resume;
  // Values are packed in register order, with one mask bit each: if only registers 3 and 7 differ,
  // changed is 0x88 and their values go to values[0] and values[1].
  std::uint32_t changed = 0;
  unsigned next = 0;
  for (unsigned r = 0; r < sandbox::kRegisters; ++r) {
    if (registers[r] == stopped_.registers[r]) continue;
    changed |= 1u << r;
    resume.values[next++] = registers[r];
  }
  resume.changed = changed;
  // Must be read before toChild advances. Read later, it could already count the next stop, and
  // WaitForStop would then wait for one more that never comes.
  const std::uint32_t seen = __atomic_load_n(&channel_->toParent, __ATOMIC_SEQ_CST);
  __atomic_add_fetch(&channel_->toChild, 1, __ATOMIC_SEQ_CST);
  // The flag is read after the increment; in the reverse order, a process falling asleep in
  // between could miss its wake.
  if (__atomic_load_n(&channel_->childSleeps, __ATOMIC_SEQ_CST) != 0) Futex(&channel_->toChild, FUTEX_WAKE, 1, nullptr);
  return WaitForStop(seen);
}

bool ImageProcess::WaitForStop(std::uint32_t seen) {
  // Spin for about 50 us (the next stop of a busy image comes sooner), then
  // sleep in 10 ms turns, looking after each whether the process ended.
  const std::uint64_t start = __rdtsc();
  int sleptMs = 0;
  while (__atomic_load_n(&channel_->toParent, __ATOMIC_SEQ_CST) == seen) {
    if (__rdtsc() - start < sandbox::kSpinTicks) {
      _mm_pause();
      continue;
    }
    // The flag goes up before toParent is read again, so a stop posted in between is noticed here.
    // FUTEX_WAIT also returns at once if the word no longer equals seen, and the timeout bounds a
    // missed wake.
    __atomic_store_n(&channel_->parentSleeps, 1, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(&channel_->toParent, __ATOMIC_SEQ_CST) == seen) {
      const timespec tick{0, 10 * 1000 * 1000};
      Futex(&channel_->toParent, FUTEX_WAIT, seen, &tick);
    }
    __atomic_store_n(&channel_->parentSleeps, 0, __ATOMIC_SEQ_CST);
    // Looked at before Alive, so a stop posted just before the process ended is still delivered.
    if (__atomic_load_n(&channel_->toParent, __ATOMIC_SEQ_CST) != seen) break;
    if (!Alive()) return false;
    // Before its first stop the loader has a bounded time.
    if (seen == 0 && (sleptMs += 10) >= kStartMs) {
      Kill();
      endReason_ = "no first stop within " + std::to_string(kStartMs / 1000) + " s";
      return false;
    }
  }
  // Copied only once toParent has moved, which is what announces that the stop is completely
  // written.
  std::memcpy(&stopped_, &channel_->stop, sizeof stopped_);
  return true;
}

}  // namespace sim

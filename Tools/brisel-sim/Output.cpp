/*
 * Buffers stream output in a fixed array and writes it to a file descriptor, keeping the first
 * failure as text. An object enters itself in a table of atomic slots while one is free, and the
 * signal handler finds the buffers still to be written through that table. Normal code and the
 * handler share used_ and flushed_, so the order in which the two are stored matters. Close must
 * run before destruction, since the destructor writes nothing.
 */
#include "Tools/brisel-sim/Output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

namespace brisel_sim {

namespace {

// The live outputs, for the signal handler: brisel-sim has two at most.
constexpr std::size_t kMaxOutputs = 4;
std::atomic<Output*> gOutputs[kMaxOutputs];

}  // namespace

Output::Output(int fd, std::string what, bool owned) : fd_(fd), what_(std::move(what)), owned_(owned), stream_(this) {
  // Claims the first empty slot. With all four taken the object still works, but a termination
  // signal does not write out its buffer.
  for (auto& slot : gOutputs) {
    Output* empty = nullptr;
    if (slot.compare_exchange_strong(empty, this)) break;
  }
}

Output::~Output() {
  for (auto& slot : gOutputs) {
    // Set again for each slot, because a failed exchange overwrites the expected value with what
    // the slot holds.
    Output* self = this;
    slot.compare_exchange_strong(self, nullptr);
  }
  if (owned_ && fd_ >= 0) ::close(fd_);
}

int Output::Open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
  return fd;
}

bool Output::Drain() {
  const std::size_t used = used_.load();
  std::size_t done = flushed_.load();
  while (error_.empty() && done < used) {
    const ssize_t n = ::write(fd_, buf_ + done, used - done);
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 does not set errno, so it is reported as EIO.
    if (n <= 0) {
      error_ = "cannot write " + what_ + ": " + std::strerror(n < 0 ? errno : EIO);
      break;
    }
    done += static_cast<std::size_t>(n);
    flushed_.store(done);
  }
  // In this order, so that a signal handler never sees bytes written twice.
  used_.store(0);
  flushed_.store(0);
  return error_.empty();
}

void Output::DrainForSignal() {
  const std::size_t used = used_.load();
  std::size_t done = flushed_.load();
  while (done < used) {
    const ssize_t n = ::write(fd_, buf_ + done, used - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

int Output::overflow(int c) {
  if (used_.load() == kBufferBytes && !Drain()) return traits_type::eof();
  if (c == traits_type::eof()) return traits_type::not_eof(c);
  if (!error_.empty()) return traits_type::eof();
  const std::size_t used = used_.load();
  buf_[used] = static_cast<char>(c);
  used_.store(used + 1);
  return c;
}

std::streamsize Output::xsputn(const char* s, std::streamsize n) {
  std::streamsize written = 0;
  // With 65,000 bytes buffered, a 1,000-byte write copies 536, drains, then copies the other 464.
  while (written < n) {
    if (!error_.empty()) return written;
    std::size_t used = used_.load();
    if (used == kBufferBytes) {
      if (!Drain()) return written;
      used = 0;
    }
    const std::size_t chunk = std::min(kBufferBytes - used, static_cast<std::size_t>(n - written));
    std::memcpy(buf_ + used, s + written, chunk);
    used_.store(used + chunk);
    written += static_cast<std::streamsize>(chunk);
  }
  return written;
}

int Output::sync() { return Drain() ? 0 : -1; }

bool Output::Close() {
  stream_.flush();
  // Covers a stream already in error, where flush may not reach sync.
  Drain();
  if (owned_ && fd_ >= 0) {
    if (::close(fd_) != 0 && error_.empty()) error_ = "cannot write " + what_ + ": " + std::strerror(errno);
    fd_ = -1;
  }
  return error_.empty() && !stream_.bad();
}

void Output::OnTermination(int signal) {
  for (auto& slot : gOutputs) {
    if (Output* out = slot.load()) out->DrainForSignal();
  }
  std::signal(signal, SIG_DFL);
  // The signal is blocked while its handler runs, so this one stays pending and takes the default
  // action on return.
  std::raise(signal);
}

void Output::FlushOnTermination() {
  struct sigaction action {};
  action.sa_handler = OnTermination;
  sigemptyset(&action.sa_mask);
  sigaddset(&action.sa_mask, SIGTERM);
  sigaddset(&action.sa_mask, SIGINT);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
}

}  // namespace brisel_sim

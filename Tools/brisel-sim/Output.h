// brisel-sim's outputs (the report on the standard output, the waveform in
// a file): a stream over a file descriptor that remembers why a write
// failed, so that no output is lost without a word, and that is written out
// when SIGTERM or SIGINT ends the run, so that a run stopped by a timeout
// keeps what it had reported.
//
//   brisel_sim::Output out(STDOUT_FILENO, "the standard output");
//   brisel_sim::Output::FlushOnTermination();
//   out.Stream() << ...;
//   if (!out.Close()) ... out.Error() says why ...
#pragma once

#include <atomic>
#include <cstddef>
#include <ostream>
#include <streambuf>
#include <string>

namespace brisel_sim {

class Output final : private std::streambuf {
 public:
  // Writes to fd, named what in messages; owned: closed by Close.
  Output(int fd, std::string what, bool owned = false);
  // Opens path for writing (created or truncated); throws std::runtime_error
  // naming it when it cannot.
  static int Open(const std::string& path);
  ~Output() override;
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  std::ostream& Stream() { return stream_; }
  // Writes what is buffered and, when owned, closes the file; false when
  // any write failed (Error says why).
  bool Close();
  const std::string& Error() const { return error_; }

  // From now on SIGTERM and SIGINT write out every live Output's buffer and
  // then end the process as the signal does.
  static void FlushOnTermination();

 private:
  static constexpr std::size_t kBufferBytes = 64 * 1024;

  int overflow(int c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;
  // Writes buf_[0, used_); false (and error_ set) when a write fails.
  bool Drain();
  // From a signal handler: writes what is buffered, with write(2) only.
  void DrainForSignal();
  static void OnTermination(int signal);

  int fd_;
  std::string what_;
  bool owned_;
  std::string error_;
  char buf_[kBufferBytes];
  // The bytes of buf_ that are ready, as a signal handler reads them: a byte
  // is copied in before used_ counts it.
  std::atomic<std::size_t> used_{0};
  std::atomic<std::size_t> flushed_{0};  // of those, already written
  std::ostream stream_;
};

}  // namespace brisel_sim

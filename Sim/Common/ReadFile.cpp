#include "Sim/Common/ReadFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace sim {

namespace {

const char* Kind(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  return "of an unknown kind";
}

// Closes the descriptor however the read ends.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int Get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::vector<std::uint8_t> ReadBoundedFile(const std::filesystem::path& path, const std::string& what,
                                          std::size_t maxBytes) {
  const std::string name = path.string();
  const auto fail = [&](const std::string& why) -> FileError { return FileError(name + ": " + why); };
  const auto notRegular = [&](mode_t mode) {
    return fail("the " + what + " is not a regular file (" + Kind(mode) + ")");
  };
  const auto tooLarge = [&] { return fail("the " + what + " is larger than " + std::to_string(maxBytes) + " bytes"); };

  // Looked at before it is opened, since opening some devices does
  // something (a tape rewinds, a watchdog starts); looked at again once
  // open, since that is the file actually read.
  struct stat before {};
  if (stat(name.c_str(), &before) != 0) throw fail("cannot open the " + what + ": " + std::strerror(errno));
  if (!S_ISREG(before.st_mode)) throw notRegular(before.st_mode);
  // Not blocking: a FIFO put in the file's place meanwhile must not wait
  // for a writer.
  const Descriptor fd(open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.Get() < 0) throw fail("cannot open the " + what + ": " + std::strerror(errno));
  struct stat opened {};
  if (fstat(fd.Get(), &opened) != 0) throw fail("cannot read the " + what + ": " + std::strerror(errno));
  if (!S_ISREG(opened.st_mode)) throw notRegular(opened.st_mode);
  if (static_cast<std::uint64_t>(opened.st_size) > maxBytes) throw tooLarge();

  // The size is only a hint (the file may grow while it is read, and some
  // files report 0): read until the end, one byte past the limit at most.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(opened.st_size) + 1);
  std::size_t size = 0;
  for (;;) {
    if (size == bytes.size()) {
      if (size > maxBytes) throw tooLarge();
      bytes.resize(std::min(maxBytes + 1, std::max<std::size_t>(size * 2, 4096)));
    }
    const ssize_t n = read(fd.Get(), bytes.data() + size, bytes.size() - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw fail("cannot read the " + what + ": " + std::strerror(errno));
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
  }
  if (size > maxBytes) throw tooLarge();
  bytes.resize(size);
  return bytes;
}

}  // namespace sim

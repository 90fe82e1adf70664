// Whether this process may read a byte: write(2) of it into a pipe fails
// with EFAULT where the address is not mapped readable, without a signal.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace memtest {

inline bool Readable(std::uintptr_t address) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  const ssize_t n = write(fds[1], reinterpret_cast<const void*>(address), 1);
  const int error = errno;
  close(fds[0]);
  close(fds[1]);
  return n == 1 || error != EFAULT;
}

}  // namespace memtest

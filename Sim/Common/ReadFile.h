// Reading a whole input file with a bound on what it may hold. A file the
// simulator takes from its user (a board file, an image) is a regular file
// of at most a given size: a directory, a device, a FIFO or an endless file
// (/dev/zero) gets one clear line instead of a hang or exhausted memory.
//
//   const std::vector<std::uint8_t> text = sim::ReadBoundedFile(path, "board file", 1 << 20);  // FileError
//
// Messages start with the path and name the file by what it is for:
//   "PATH: cannot open the board file: No such file or directory"
//   "PATH: the board file is not a regular file (a directory)"
//   "PATH: the board file is larger than 1048576 bytes"
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "Sim/Common/SimError.h"

namespace sim {

class FileError : public SimError {
 public:
  explicit FileError(const std::string& what) : SimError(what) {}
};

// The bytes of the regular file at path, at most maxBytes of them; what
// names the file in messages ("board file", "image").
std::vector<std::uint8_t> ReadBoundedFile(const std::filesystem::path& path, const std::string& what,
                                          std::size_t maxBytes);

}  // namespace sim

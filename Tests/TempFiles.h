// Files a test writes for the programs it runs (brisel-sim, sigrok-cli,
// GTKWave's converters) or for the simulator to read.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace testfiles {

// A file name in a folder of this process's own under the test's temporary
// directory. The two presets' trees run the same cases at the same time, so
// a name shared by both would have one tree's case read the other's file;
// and the folder goes when the process ends (each case runs in one of its
// own), so that nothing piles up there run after run.
inline std::string TempPath(const std::string& name) {
  static const struct Folder {
    std::string path = ::testing::TempDir() + "/brisel-test-" + std::to_string(getpid());
    Folder() { std::filesystem::create_directories(path); }
    ~Folder() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  } folder;
  return folder.path + "/" + name;
}

}  // namespace testfiles

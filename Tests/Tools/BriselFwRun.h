// Runs brisel-fw as a user does, and reads and writes the files it works on.
#pragma once

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "Tests/TempFiles.h"
#include "Tests/Tools/FlashFixtures.h"

namespace fwtest {

using flashfixtures::Bytes;

// status holds the exit code, or -1 when the shell did not exit normally, so a check against 0
// fails in that case too.
struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

// A file that cannot be opened reads as an empty string, the same as an empty file.
inline std::string SlurpText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline Bytes ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The stream is a temporary, so the file is flushed and closed by the time this returns and a
// program run next sees all of it.
inline void WriteBytes(const std::string& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::string Temp(const std::string& name) { return testfiles::TempPath(name); }

// A program with its arguments, each single-quoted for the shell.
inline Result Run(const std::string& program, const std::vector<std::string>& args) {
  // Numbers the calls, so each run in this process keeps its own .out and .err files.
  static int counter = 0;
  const std::string base = Temp("run-" + std::to_string(counter++));
  std::string command = "'" + program + "'";
  for (const std::string& a : args) command += " '" + a + "'";
  // With /dev/null as its input, a program that reads stdin gets end of file instead of waiting.
  command += " >'" + base + ".out' 2>'" + base + ".err' </dev/null";
  const int raw = std::system(command.c_str());
  Result r;
  // system() returns a wait status, not the exit code: on Linux, exit code 2 arrives as 512.
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.out = SlurpText(base + ".out");
  r.err = SlurpText(base + ".err");
  return r;
}

inline Result RunFw(const std::vector<std::string>& args) { return Run(BRISEL_FW, args); }

}  // namespace fwtest

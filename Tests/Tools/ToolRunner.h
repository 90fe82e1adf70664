// Runs brisel-sim as a user does, from a shell, and collects its exit
// status and both output streams.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Tests/TempFiles.h"
#include "Tests/TestJson.h"

namespace tooltest {

struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

inline std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

using testfiles::TempPath;

// Runs brisel-sim with args (each single-quoted for the shell); without
// --module it runs the variants built next to it.
inline Result RunTool(const std::vector<std::string>& args) {
  const std::string base = TempPath("brisel-sim");
  std::string command = std::string("'") + BRISEL_SIM + "'";
  for (const std::string& a : args) command += " '" + a + "'";
  command += " >'" + base + ".out' 2>'" + base + ".err' </dev/null";
  const int raw = std::system(command.c_str());
  Result r;
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.out = Slurp(base + ".out");
  r.err = Slurp(base + ".err");
  return r;
}

// brisel-sim's --help with each wrapped entry on one line again: a line
// break followed by the indent of a continued line becomes one blank.
inline std::string Unwrapped(const std::string& help) {
  std::string out;
  for (std::size_t i = 0; i < help.size(); ++i) {
    if (help[i] == '\n' && help.compare(i + 1, 6, "      ") == 0) {
      std::size_t j = i + 1;
      while (j < help.size() && help[j] == ' ') ++j;
      out += ' ';
      i = j - 1;
      continue;
    }
    out += help[i];
  }
  return out;
}

// brisel-sim's --json --trace report of a run that must succeed.
inline nlohmann::json RunJson(std::vector<std::string> args) {
  args.insert(args.begin(), {"--json", "--trace"});
  const Result r = RunTool(args);
  EXPECT_EQ(r.status, 0) << r.err;
  return testjson::Parse(r.out);
}

}  // namespace tooltest

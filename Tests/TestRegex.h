// Regular expressions in the test programs. std::regex is all templates, so
// each translation unit that used it compiled the pattern compiler and the
// matcher again (over a second of each such unit's compile), and the test
// programs ran them unoptimised (Tests/CMakeLists.txt). They are compiled
// once, optimised, in the BriselTestRegex library; use Regex, not std::regex.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testregex {

// What a match found: [0] the whole match, [1] on its groups (an empty
// string for a group that took no part).
using Groups = std::vector<std::string>;

// An ECMAScript regular expression, as std::regex reads it, compiled once.
class Regex {
 public:
  // multiline: ^ and $ also match at each line's start and end.
  explicit Regex(const std::string& pattern, bool multiline = false);
  ~Regex();

  // Its match of the whole of text.
  std::optional<Groups> Match(const std::string& text) const;
  // Its first match in text.
  std::optional<Groups> Search(const std::string& text) const;
  // Each of its matches in text, in order.
  std::vector<Groups> SearchAll(const std::string& text) const;
  // text with each match replaced by with ($1 and so on for its groups).
  std::string Replace(const std::string& text, const std::string& with) const;

 private:
  struct Compiled;
  std::unique_ptr<Compiled> compiled_;
};

}  // namespace testregex

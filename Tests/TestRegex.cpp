/*
 * Keeps std::regex behind a pointer to a type defined only here, so that users of the header need
 * not include <regex>; matches are copied into plain strings, since an smatch only points into the
 * searched text.
 */
#include "Tests/TestRegex.h"

#include <regex>

namespace testregex {

struct Regex::Compiled {
  std::regex re;
};

namespace {

Groups Found(const std::smatch& m) {
  Groups groups;
  for (const auto& group : m) groups.push_back(group.str());
  return groups;
}

}  // namespace

Regex::Regex(const std::string& pattern, bool multiline)
    : compiled_(std::make_unique<Compiled>(Compiled{
          std::regex(pattern, multiline ? std::regex::ECMAScript | std::regex::multiline : std::regex::ECMAScript)})) {}
// Defaulted here, where Compiled is complete: unique_ptr cannot delete an incomplete type.
Regex::~Regex() = default;

std::optional<Groups> Regex::Match(const std::string& text) const {
  std::smatch m;
  if (!std::regex_match(text, m, compiled_->re)) return std::nullopt;
  return Found(m);
}

std::optional<Groups> Regex::Search(const std::string& text) const {
  std::smatch m;
  if (!std::regex_search(text, m, compiled_->re)) return std::nullopt;
  return Found(m);
}

std::vector<Groups> Regex::SearchAll(const std::string& text) const {
  std::vector<Groups> all;
  // The iterator steps past empty matches, so the loop ends: a* over "baa" gives "", "aa", "".
  for (auto it = std::sregex_iterator(text.begin(), text.end(), compiled_->re); it != std::sregex_iterator(); ++it) {
    all.push_back(Found(*it));
  }
  return all;
}

std::string Regex::Replace(const std::string& text, const std::string& with) const {
  // Text without a match comes back unchanged.
  return std::regex_replace(text, compiled_->re, with);
}

}  // namespace testregex

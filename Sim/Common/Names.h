// The names of a vocabulary users type and read (UART states, reset types,
// outcomes, status codes, ...): one table beside each enum, which board
// files, the command line, help, reports and errors all read, so that a
// name is written once.
//
//   inline constexpr std::array<Name<Colour>, 2> kColourNames = {{{Colour::Red, "red"}, {Colour::Blue, "blue"}}};
//   FromName(kColourNames, "blue")  -> Colour::Blue
//   NameOf(kColourNames, Colour::Red) -> "red"
//   NameList(kColourNames)          -> "red or blue"
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace sim {

template <typename T>
struct Name {
  T value;
  std::string_view name;
  std::string_view help = {};  // what the value means, for help texts
};

template <typename T, std::size_t N>
constexpr std::optional<T> FromName(const std::array<Name<T>, N>& table, std::string_view name) {
  for (const Name<T>& n : table) {
    if (n.name == name) return n.value;
  }
  return std::nullopt;
}

// The value's name; "?" for a value the table does not name.
template <typename T, std::size_t N>
constexpr std::string_view NameOf(const std::array<Name<T>, N>& table, T value) {
  for (const Name<T>& n : table) {
    if (n.value == value) return n.name;
  }
  return "?";
}

// Joins the table's names as "a, b or c" (last: the word before the last
// name), each name in quote marks when quote is set and followed by what it
// means when withHelp is set.
template <typename T, std::size_t N>
std::string JoinNames(const std::array<Name<T>, N>& table, std::string_view last, bool quote, bool withHelp) {
  std::string out;
  for (std::size_t i = 0; i < N; ++i) {
    if (i > 0) out += i + 1 == N ? " " + std::string(last) + " " : ", ";
    if (quote) out += '"';
    out += table[i].name;
    if (quote) out += '"';
    if (withHelp && !table[i].help.empty()) out += " (" + std::string(table[i].help) + ")";
  }
  return out;
}

// "a, b or c", each name in quote marks when quote is set.
template <typename T, std::size_t N>
std::string NameList(const std::array<Name<T>, N>& table, std::string_view last = "or", bool quote = false) {
  return JoinNames(table, last, quote, false);
}

// "a (what a means), b (what b means) or c" for a help text.
template <typename T, std::size_t N>
std::string NameListWithHelp(const std::array<Name<T>, N>& table, std::string_view last = "or") {
  return JoinNames(table, last, false, true);
}

}  // namespace sim

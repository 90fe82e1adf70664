/*
 * Turns a JSON board description into a BoardSetup. ReadBoardFile loads the text and
 * ParseBoardDescription parses it, has ReadBoard walk the tree into a copy of the caller's setup,
 * runs CheckPciSetup on the copy and only then stores it. The small readers check type and range
 * as they go and carry the path of the current field along. Any of them reports a bad field by
 * throwing Invalid, which becomes a BoardFileError naming the file and the field. A field the file
 * leaves out keeps the value the setup already had.
 */
#include "Sim/BoardFile.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <sstream>

namespace sim {

namespace {

using Json = nlohmann::json;

// A field that is wrong: its path in the file and what is wrong with it.
struct Invalid {
  std::string path;
  std::string what;
};

// Since this never returns, functions with a result, such as Number and ReadUartState, can end in
// a call to it.
[[noreturn]] void Bad(const std::string& path, const std::string& what) { throw Invalid{path, what}; }

std::string Hex(std::uint64_t v) {
  char b[24];
  std::snprintf(b, sizeof b, "0x%llX", static_cast<unsigned long long>(v));
  return b;
}

// An empty path stands for the top level, whose keys come out bare. Deeper steps add up to paths
// such as devices[0].bars[1].size.
std::string Join(const std::string& path, const std::string& key) { return path.empty() ? key : path + "." + key; }
std::string Index(const std::string& path, std::size_t i) { return path + "[" + std::to_string(i) + "]"; }

// "123" or "0x7B".
std::optional<std::uint64_t> ParseDigits(const std::string& text) {
  // A bare "0x" does not count as hex; it is then read as decimal and fails at the x.
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::string digits = hex ? text.substr(2) : text;
  // Sixteen hex digits fill 64 bits exactly, so only decimals are tested for overflow below.
  // Leading zeros count towards the limit.
  if (digits.empty() || digits.size() > 16) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : digits) {
    unsigned d = 0;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (hex && c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (hex && c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    // For "0x3F8", v goes 3, then 3 * 16 + 15 = 63, then 63 * 16 + 8 = 1016.
    const std::uint64_t next = v * (hex ? 16 : 10) + d;
    if (!hex && next / 10 != v) return std::nullopt;  // past 64 bits
    v = next;
  }
  return v;
}

std::uint64_t Range(std::uint64_t v, const std::string& path, std::uint64_t max) {
  if (v > max) Bad(path, Hex(v) + " is out of range (at most " + Hex(max) + ")");
  return v;
}

// A number: a JSON integer, or a string holding a decimal or 0x number.
std::uint64_t Number(const Json& j, const std::string& path, std::uint64_t max) {
  // The parser stores integers without a minus sign as unsigned, so -1 and 1.5 match neither
  // branch and end in the error below, as does a string that ParseDigits refuses.
  if (j.is_number_unsigned()) return Range(j.get<std::uint64_t>(), path, max);
  if (j.is_string()) {
    if (const auto v = ParseDigits(j.get<std::string>())) return Range(*v, path, max);
  }
  Bad(path, "expected a number from 0 to " + Hex(max) + " (an integer, or a string such as \"0x3F8\"), not " + j.dump());
}

// A number written as an object key ("0x6F").
std::uint64_t Key(const std::string& key, const std::string& path, std::uint64_t max) {
  const auto v = ParseDigits(key);
  if (!v) Bad(path, "expected a decimal or 0x number as the key");
  return Range(*v, path, max);
}

bool Boolean(const Json& j, const std::string& path) {
  if (!j.is_boolean()) Bad(path, "expected true or false, not " + j.dump());
  return j.get<bool>();
}

// Refuses any key that is not in fields, so a misspelled name is an error instead of a setting
// silently ignored. A field that a reader starts to use must therefore be added to its caller's
// list too.
const Json& Object(const Json& j, const std::string& path, std::initializer_list<const char*> fields) {
  if (!j.is_object()) Bad(path.empty() ? "(top level)" : path, "expected an object, not " + j.dump());
  for (const auto& [key, value] : j.items()) {
    bool known = false;
    for (const char* f : fields) known = known || key == f;
    if (!known) {
      std::string list;
      for (const char* f : fields) list += std::string(list.empty() ? "" : ", ") + f;
      Bad(Join(path, key), "unknown field (expected one of " + list + ")");
    }
    (void)value;
  }
  return j;
}

const Json& Array(const Json& j, const std::string& path, std::size_t max) {
  if (!j.is_array()) Bad(path, "expected an array, not " + j.dump());
  if (j.size() > max) Bad(path, "at most " + std::to_string(max) + " entries, not " + std::to_string(j.size()));
  return j;
}

// The cast to T is not checked, so max must not exceed what T can hold. A missing key leaves out
// as it was.
template <typename T>
void Set(const Json& obj, const std::string& path, const char* key, T& out, std::uint64_t max) {
  if (obj.contains(key)) out = static_cast<T>(Number(obj.at(key), Join(path, key), max));
}

// Leaves out untouched when the key is missing, so an explicit 0 stays distinct from no value
// given.
template <typename T>
void SetOptional(const Json& obj, const std::string& path, const char* key, std::optional<T>& out, std::uint64_t max) {
  if (obj.contains(key)) out = static_cast<T>(Number(obj.at(key), Join(path, key), max));
}

void SetBool(const Json& obj, const std::string& path, const char* key, bool& out) {
  if (obj.contains(key)) out = Boolean(obj.at(key), Join(path, key));
}

UartState ReadUartState(const Json& j, const std::string& path) {
  // Comparing a JSON value of another type with a string gives false, so a number or null also
  // reaches the error at the end.
  if (j == "power-on") return UartState::PowerOn;
  if (j == "absent") return UartState::Absent;
  if (j == "ready") return UartState::Ready;
  if (j == "stuck") return UartState::Stuck;
  if (j == "fifo-off") return UartState::FifoOff;
  Bad(path, "expected \"power-on\", \"absent\", \"ready\", \"stuck\" or \"fifo-off\", not " + j.dump());
}

// Does not look for unknown keys. The callers do that first, because a PCI UART also allows "bar"
// and a board UART does not.
void ReadUart(const Json& j, const std::string& path, UartSetup& u) {
  if (j.contains("state")) u.state = ReadUartState(j.at("state"), Join(path, "state"));
  SetBool(j, path, "cts", u.cts);
  SetBool(j, path, "dsr", u.dsr);
}

// Fills the part that bridges and endpoints share, after the caller has checked the keys. Device
// and function are held only to a byte here, so device 200 passes this step; CheckPciSetup sees
// the finished setup later.
void ReadFunction(const Json& j, const std::string& path, PciFunctionSetup& f) {
  if (!j.contains("device")) Bad(Join(path, "device"), "missing (every function names its device number)");
  Set(j, path, "bus", f.bus, 0xFF);
  Set(j, path, "device", f.device, 0xFF);
  Set(j, path, "function", f.function, 0xFF);
  SetOptional(j, path, "vendorId", f.vendorId, 0xFFFF);
  SetOptional(j, path, "deviceId", f.deviceId, 0xFFFF);
  Set(j, path, "command", f.command, 0xFFFF);
  Set(j, path, "pmcsrOffset", f.pmcsrOffset, 0xFFFF);
  Set(j, path, "pmcsr", f.pmcsr, 0xFFFF);
  if (j.contains("registers")) {
    const std::string at = Join(path, "registers");
    const Json& regs = j.at("registers");
    if (!regs.is_object()) Bad(at, "expected an object of offset: value pairs, not " + regs.dump());
    // Two spellings of one offset share an entry and the later one stays. Keys come in sorted
    // order, so with "0x10" and "16" the value of "16" is kept.
    for (const auto& [key, value] : regs.items()) {
      const std::string field = Join(at, key);
      f.registers[static_cast<std::uint16_t>(Key(key, field, 0xFFFF))] =
          static_cast<std::uint32_t>(Number(value, field, 0xFFFFFFFF));
    }
  }
}

// The keys ReadFunction reads, for the field lists of both its callers. Keep the two in step, or
// Object rejects the new key.
#define BRISEL_FUNCTION_FIELDS \
  "bus", "device", "function", "vendorId", "deviceId", "command", "pmcsrOffset", "pmcsr", "registers"

PciBridgeSetup ReadBridge(const Json& j, const std::string& path) {
  Object(j, path,
         {BRISEL_FUNCTION_FIELDS, "primaryBus", "secondaryBus", "subordinateBus", "io32", "ioBase", "ioLimit",
          "memoryBase", "memoryLimit"});
  PciBridgeSetup b;
  ReadFunction(j, path, b);
  // Checked by hand because Set skips a missing key without complaint.
  for (const char* required : {"secondaryBus", "subordinateBus"}) {
    if (!j.contains(required)) Bad(Join(path, required), "missing (every bridge names its bus range)");
  }
  SetOptional(j, path, "primaryBus", b.primaryBus, 0xFF);
  Set(j, path, "secondaryBus", b.secondaryBus, 0xFF);
  Set(j, path, "subordinateBus", b.subordinateBus, 0xFF);
  SetBool(j, path, "io32", b.io32);
  Set(j, path, "ioBase", b.ioBase, 0xFFFFFFFF);
  Set(j, path, "ioLimit", b.ioLimit, 0xFFFFFFFF);
  Set(j, path, "memoryBase", b.memoryBase, 0xFFFFFFFF);
  Set(j, path, "memoryLimit", b.memoryLimit, 0xFFFFFFFF);
  return b;
}

PciBarSetup ReadBar(const Json& j, const std::string& path) {
  PciBarSetup bar;
  // A null entry still takes up its place in the array, so the BARs after it keep their numbers.
  if (j.is_null()) return bar;
  Object(j, path, {"kind", "size", "initial", "prefetchable"});
  if (!j.contains("kind")) Bad(Join(path, "kind"), "missing (\"io\" or \"memory\"; null for a BAR that is not implemented)");
  const Json& kind = j.at("kind");
  if (kind == "io") {
    bar.kind = PciBarSetup::Kind::Io;
  } else if (kind == "memory") {
    bar.kind = PciBarSetup::Kind::Memory;
  } else {
    Bad(Join(path, "kind"), "expected \"io\" or \"memory\", not " + kind.dump());
  }
  if (!j.contains("size")) Bad(Join(path, "size"), "missing");
  Set(j, path, "size", bar.size, 0xFFFFFFFF);
  Set(j, path, "initial", bar.initial, 0xFFFFFFFF);
  SetBool(j, path, "prefetchable", bar.prefetchable);
  return bar;
}

PciEndpointSetup ReadEndpoint(const Json& j, const std::string& path) {
  Object(j, path, {BRISEL_FUNCTION_FIELDS, "classCode", "bars", "uart"});
  PciEndpointSetup d;
  ReadFunction(j, path, d);
  SetOptional(j, path, "classCode", d.classCode, 0xFFFFFF);
  if (j.contains("bars")) {
    const std::string at = Join(path, "bars");
    // The limit keeps n within 0 to 5 in the loop below.
    const Json& bars = Array(j.at("bars"), at, 6);
    for (std::size_t n = 0; n < bars.size(); ++n) d.bars[n] = ReadBar(bars[n], Index(at, n));
  }
  if (j.contains("uart")) {
    const std::string at = Join(path, "uart");
    const Json& u = Object(j.at("uart"), at, {"bar", "state", "cts", "dsr"});
    PciUartSetup uart;
    Set(u, at, "bar", uart.bar, 0xFF);
    ReadUart(u, at, uart.uart);
    // Set whenever the key is present, so an empty "uart" object still gives a UART, with the
    // defaults of PciUartSetup.
    d.uart = uart;
  }
  return d;
}

void ReadBoard(const Json& j, BoardSetup& setup) {
  Object(j, "",
         {"description", "apicId", "cmos", "pm", "superIoActivate", "uarts", "configAddress", "fabricAccessControl",
          "bridges", "devices"});
  // The description is only checked for its type; its text is not stored.
  if (j.contains("description") && !j.at("description").is_string()) {
    Bad("description", "expected a string, not " + j.at("description").dump());
  }
  Set(j, "", "apicId", setup.apicId, 0xFF);
  // Walks an object whose keys are numbers, checks each key against maxKey and hands store the
  // field's path, for its own messages, with the key's number and the raw value.
  const auto byteMap = [&](const char* name, std::uint64_t maxKey, auto&& store) {
    if (!j.contains(name)) return;
    const Json& m = j.at(name);
    if (!m.is_object()) Bad(name, "expected an object of key: value pairs, not " + m.dump());
    for (const auto& [key, value] : m.items()) {
      const std::string field = Join(name, key);
      store(field, Key(key, field, maxKey), value);
    }
  };
  byteMap("cmos", 0x7F, [&](const std::string& field, std::uint64_t offset, const Json& value) {
    setup.cmos[static_cast<std::uint8_t>(offset)] = static_cast<std::uint8_t>(Number(value, field, 0xFF));
  });
  byteMap("pm", 0xFF, [&](const std::string& field, std::uint64_t index, const Json& value) {
    setup.pm[static_cast<std::uint8_t>(index)] = static_cast<std::uint8_t>(Number(value, field, 0xFF));
  });
  byteMap("superIoActivate", 0xFF, [&](const std::string& field, std::uint64_t ldn, const Json& value) {
    if (ldn != 2 && ldn != 3) Bad(field, "expected logical device 2 or 3 (the Super I/O's UARTs)");
    setup.superIoActivate[static_cast<std::uint8_t>(ldn)] = static_cast<std::uint8_t>(Number(value, field, 0xFF));
  });
  byteMap("uarts", 0xFFFF, [&](const std::string& field, std::uint64_t port, const Json& value) {
    if (port != 0x3F8 && port != 0x2F8) Bad(field, "expected the UART at 0x3F8 or 0x2F8");
    Object(value, field, {"state", "cts", "dsr"});
    // Reads into the port's own entry, so "cts" alone leaves its state and dsr as they were.
    ReadUart(value, field, setup.uarts[static_cast<std::uint16_t>(port)]);
  });
  Set(j, "", "configAddress", setup.pci.configAddress, 0xFFFFFFFF);
  byteMap("fabricAccessControl", 0xFF, [&](const std::string& field, std::uint64_t device, const Json& value) {
    setup.pci.fabricAccessControl[static_cast<std::uint8_t>(device)] =
        static_cast<std::uint32_t>(Number(value, field, 0xFFFFFFFF));
  });
  if (j.contains("bridges")) {
    const Json& bridges = Array(j.at("bridges"), "bridges", 256);
    // A list in the file replaces the earlier one as a whole: an empty array removes every bridge,
    // while a missing key keeps them. File order is kept, and it matters, since the first of two
    // bridges claiming a cycle takes it.
    setup.pci.bridges.clear();
    for (std::size_t i = 0; i < bridges.size(); ++i) setup.pci.bridges.push_back(ReadBridge(bridges[i], Index("bridges", i)));
  }
  if (j.contains("devices")) {
    const Json& devices = Array(j.at("devices"), "devices", 256);
    setup.pci.devices.clear();
    for (std::size_t i = 0; i < devices.size(); ++i) setup.pci.devices.push_back(ReadEndpoint(devices[i], Index("devices", i)));
  }
}

// Line and column (from 1) of the byte at position (from 1) of text.
std::string Place(std::string_view text, std::size_t position) {
  // Counts the bytes before the position, limited to the text's length. With an open brace, a
  // newline, two spaces and an x, position 5 gives end 4 and the result 2:3.
  const std::size_t end = std::min(position == 0 ? 0 : position - 1, text.size());
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return std::to_string(line) + ":" + std::to_string(column);
}

// nlohmann's message without its own prefix and position.
std::string ParseDetail(const std::string& what) {
  std::string s = what;
  // The library's bracketed prefix spells parse_error with an underscore, so this finds the words
  // after it; 11 is their length. What follows the next colon and space is the detail. Text
  // without these marks is kept whole.
  if (const auto at = s.find("parse error"); at != std::string::npos) s = s.substr(at + 11);
  if (const auto colon = s.find(": "); colon != std::string::npos) s = s.substr(colon + 2);
  return s;
}

}  // namespace

void ParseBoardDescription(std::string_view text, const std::string& name, BoardSetup& setup) {
  Json j;
  try {
    j = Json::parse(text.begin(), text.end());
  } catch (const Json::parse_error& e) {
    throw BoardFileError(name + ":" + Place(text, e.byte) + ": not valid JSON: " + ParseDetail(e.what()));
  }
  // Work goes into a copy, so the caller's setup is unchanged if anything below throws.
  BoardSetup result = setup;
  try {
    ReadBoard(j, result);
  } catch (const Invalid& e) {
    throw BoardFileError(name + ": " + e.path + ": " + e.what);
  }
  try {
    // Runs after all fields are read, because it judges the PCI setup as a whole, including parts
    // the file did not mention. Its errors therefore carry no field path.
    CheckPciSetup(result.pci);
  } catch (const SimError& e) {
    throw BoardFileError(name + ": " + e.what());
  }
  setup = std::move(result);
}

void ReadBoardFile(const std::filesystem::path& path, BoardSetup& setup) {
  // Binary mode keeps line endings as they are, so the parser's byte positions match the file.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw BoardFileError(path.string() + ": cannot open the board file");
  std::stringstream text;
  text << in.rdbuf();
  ParseBoardDescription(text.str(), path.string(), setup);
}

}  // namespace sim

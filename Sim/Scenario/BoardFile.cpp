#include "Sim/Scenario/BoardFile.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <initializer_list>
#include <map>
#include <utility>
#include <vector>

#include "Sim/Common/ReadFile.h"
#include "Sim/Common/Hex.h"

namespace sim {

namespace {

using Json = nlohmann::json;

// A board file is a few kilobytes; this leaves room for any board the
// format can describe and keeps a wrong file from filling memory.
constexpr std::size_t kMaxFileBytes = std::size_t{1} << 20;
// How deep the JSON may nest. The format itself goes five levels deep
// (devices[0].bars[0].kind); the reading after the parse walks the document
// recursively, so the depth is bounded before that.
constexpr std::size_t kMaxDepth = 8;
// Text from the file that a message quotes (a value, a key, the token the
// parser stopped at) is cut to this many bytes, so that a message stays one
// short line whatever the file holds.
constexpr std::size_t kQuoteLimit = 48;
// A path is cut to this many bytes: each of its keys is cut to a quote, but
// eight levels of quoted keys would still make a line of over 400 bytes.
constexpr std::size_t kPathLimit = 160;

// A field that is wrong: its path in the file and what is wrong with it.
struct Invalid {
  std::string path;
  std::string what;
};

// Text that is not JSON: the position (from 1) of the byte the parser
// stopped at, and why.
struct NotJson {
  std::size_t position;
  std::string detail;
};

[[noreturn]] void Bad(const std::string& path, const std::string& what) { throw Invalid{path, what}; }

// text, or its first limit bytes and "..." (never cutting a UTF-8 sequence).
std::string Cut(const std::string& text, std::size_t limit = kQuoteLimit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end) + "...";
}

// j as JSON text, written only as far as a quote shows it.
void AppendJson(const Json& j, std::string& out) {
  if (j.is_object() || j.is_array()) {
    const bool object = j.is_object();
    out += object ? '{' : '[';
    bool first = true;
    for (const auto& [key, value] : j.items()) {
      if (out.size() > kQuoteLimit) break;
      if (!first) out += ',';
      first = false;
      if (object) out += Json(key).dump() + ':';
      AppendJson(value, out);
    }
    out += object ? '}' : ']';
  } else {
    out += j.dump();  // escapes control characters: the quote stays on one line
  }
}

// A value of the file as a message quotes it.
std::string Quote(const Json& j) {
  std::string text;
  AppendJson(j, text);
  return Cut(text);
}

// A key of the file as a path shows it: as written when it is a plain name
// or number, else quoted and escaped.
std::string KeyName(const std::string& key) {
  bool plain = !key.empty() && key.size() <= kQuoteLimit;
  for (const char c : key) {
    plain =
        plain && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-');
  }
  return plain ? key : Cut(Json(key).dump());
}

std::string Join(const std::string& path, const std::string& key) {
  return path.empty() ? KeyName(key) : path + "." + KeyName(key);
}
std::string Index(const std::string& path, std::size_t i) { return path + "[" + std::to_string(i) + "]"; }

// "123" or "0x7B".
std::optional<std::uint64_t> ParseDigits(const std::string& text) {
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::string digits = hex ? text.substr(2) : text;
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
  if (j.is_number_unsigned()) return Range(j.get<std::uint64_t>(), path, max);
  if (j.is_string()) {
    if (const auto v = ParseDigits(j.get<std::string>())) return Range(*v, path, max);
  }
  Bad(path,
      "expected a number from 0 to " + Hex(max) + " (an integer, or a string such as \"0x3F8\"), not " + Quote(j));
}

// A number written as an object key ("0x6F").
std::uint64_t Key(const std::string& key, const std::string& path, std::uint64_t max) {
  const auto v = ParseDigits(key);
  if (!v) Bad(path, "expected a decimal or 0x number as the key");
  return Range(*v, path, max);
}

// The entries of an object keyed by numbers ("0x6F": VALUE): store(field,
// number, value) for each, every number at most maxKey and given once,
// however it is spelt ("0x10" and "16" are one).
template <typename Store>
void Numbered(const Json& m, const std::string& path, std::uint64_t maxKey, Store&& store) {
  if (!m.is_object()) Bad(path, "expected an object of key: value pairs, not " + Quote(m));
  std::map<std::uint64_t, std::string> spelt;
  for (const auto& [key, value] : m.items()) {
    const std::string field = Join(path, key);
    const std::uint64_t number = Key(key, field, maxKey);
    if (const auto [first, fresh] = spelt.emplace(number, key); !fresh) {
      Bad(field, "given twice (also as " + Join(path, first->second) + ")");
    }
    store(field, number, value);
  }
}

bool Boolean(const Json& j, const std::string& path) {
  if (!j.is_boolean()) Bad(path, "expected true or false, not " + Quote(j));
  return j.get<bool>();
}

const Json& Object(const Json& j, const std::string& path, std::initializer_list<const char*> fields) {
  if (!j.is_object()) Bad(path, "expected an object, not " + Quote(j));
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
  if (!j.is_array()) Bad(path, "expected an array, not " + Quote(j));
  if (j.size() > max) Bad(path, "at most " + std::to_string(max) + " entries, not " + std::to_string(j.size()));
  return j;
}

template <typename T>
void Set(const Json& obj, const std::string& path, const char* key, T& out, std::uint64_t max) {
  if (obj.contains(key)) out = static_cast<T>(Number(obj.at(key), Join(path, key), max));
}

template <typename T>
void SetOptional(const Json& obj, const std::string& path, const char* key, std::optional<T>& out, std::uint64_t max) {
  if (obj.contains(key)) out = static_cast<T>(Number(obj.at(key), Join(path, key), max));
}

void SetBool(const Json& obj, const std::string& path, const char* key, bool& out) {
  if (obj.contains(key)) out = Boolean(obj.at(key), Join(path, key));
}

UartState ReadUartState(const Json& j, const std::string& path) {
  if (j.is_string()) {
    if (const std::optional<UartState> state = FromName(kUartStateNames, j.get<std::string>())) return *state;
  }
  Bad(path, "expected " + NameList(kUartStateNames, "or", true) + ", not " + Quote(j));
}

void ReadUart(const Json& j, const std::string& path, UartSetup& u) {
  if (j.contains("state")) u.state = ReadUartState(j.at("state"), Join(path, "state"));
  SetBool(j, path, "cts", u.cts);
  SetBool(j, path, "dsr", u.dsr);
}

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
    Numbered(j.at("registers"), Join(path, "registers"), 0xFFFF,
             [&](const std::string& field, std::uint64_t offset, const Json& value) {
               f.registers[static_cast<std::uint16_t>(offset)] =
                   static_cast<std::uint32_t>(Number(value, field, 0xFFFFFFFF));
             });
  }
}

#define BRISEL_FUNCTION_FIELDS \
  "bus", "device", "function", "vendorId", "deviceId", "command", "pmcsrOffset", "pmcsr", "registers"

PciBridgeSetup ReadBridge(const Json& j, const std::string& path) {
  Object(j, path,
         {BRISEL_FUNCTION_FIELDS, "primaryBus", "secondaryBus", "subordinateBus", "io32", "ioBase", "ioLimit",
          "memoryBase", "memoryLimit"});
  PciBridgeSetup b;
  ReadFunction(j, path, b);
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
  if (j.is_null()) return bar;
  Object(j, path, {"kind", "size", "initial", "prefetchable"});
  if (!j.contains("kind"))
    Bad(Join(path, "kind"), "missing (\"io\" or \"memory\"; null for a BAR that is not implemented)");
  const Json& kind = j.at("kind");
  if (kind == "io") {
    bar.kind = PciBarSetup::Kind::Io;
  } else if (kind == "memory") {
    bar.kind = PciBarSetup::Kind::Memory;
  } else {
    Bad(Join(path, "kind"), "expected \"io\" or \"memory\", not " + Quote(kind));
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
    const Json& bars = Array(j.at("bars"), at, 6);
    for (std::size_t n = 0; n < bars.size(); ++n) d.bars[n] = ReadBar(bars[n], Index(at, n));
  }
  if (j.contains("uart")) {
    const std::string at = Join(path, "uart");
    const Json& u = Object(j.at("uart"), at, {"bar", "state", "cts", "dsr"});
    PciUartSetup uart;
    Set(u, at, "bar", uart.bar, 0xFF);
    ReadUart(u, at, uart.uart);
    d.uart = uart;
  }
  return d;
}

void ReadBoard(const Json& j, BoardSettings& setup) {
  Object(j, "",
         {"description", "variant", "apicId", "cmos", "pm", "pm1Enable", "pm1Control", "superIoActivate", "uarts",
          "configAddress", "fabricAccessControl", "bridges", "devices"});
  for (const char* text : {"description", "variant"}) {
    if (j.contains(text) && !j.at(text).is_string()) Bad(text, "expected a string, not " + Quote(j.at(text)));
  }
  if (j.contains("variant")) {
    setup.variant = j.at("variant").get<std::string>();
    if (setup.variant.empty() || setup.variant.size() > 64) Bad("variant", "expected a build variant's name");
  }
  Set(j, "", "apicId", setup.apicId, 0xFF);
  Set(j, "", "pm1Enable", setup.pm1Enable, 0xFFFF);
  Set(j, "", "pm1Control", setup.pm1Control, 0xFFFF);
  const auto byteMap = [&](const char* name, std::uint64_t maxKey, auto&& store) {
    if (j.contains(name)) Numbered(j.at(name), name, maxKey, store);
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
    ReadUart(value, field, setup.uarts[static_cast<std::uint16_t>(port)]);
  });
  Set(j, "", "configAddress", setup.pci.configAddress, 0xFFFFFFFF);
  byteMap("fabricAccessControl", 0xFF, [&](const std::string& field, std::uint64_t device, const Json& value) {
    setup.pci.fabricAccessControl[static_cast<std::uint8_t>(device)] =
        static_cast<std::uint32_t>(Number(value, field, 0xFFFFFFFF));
  });
  if (j.contains("bridges")) {
    const Json& bridges = Array(j.at("bridges"), "bridges", 256);
    setup.pci.bridges.clear();
    for (std::size_t i = 0; i < bridges.size(); ++i)
      setup.pci.bridges.push_back(ReadBridge(bridges[i], Index("bridges", i)));
  }
  if (j.contains("devices")) {
    const Json& devices = Array(j.at("devices"), "devices", 256);
    setup.pci.devices.clear();
    for (std::size_t i = 0; i < devices.size(); ++i)
      setup.pci.devices.push_back(ReadEndpoint(devices[i], Index("devices", i)));
  }
}

// Builds the document from the parser's events and refuses on the way what
// the parser itself would take: nesting deeper than kMaxDepth, a key given
// twice in one object (the parser would keep the last one silently), a
// number too large for a double. It knows the path of every value, for
// those messages.
class DocumentReader {
 public:
  explicit DocumentReader(Json& root) : root_(root) {}

  bool null() { return Add(nullptr); }
  bool boolean(bool v) { return Add(v); }
  bool number_integer(Json::number_integer_t v) { return Add(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return Add(v); }
  bool number_float(Json::number_float_t v, const std::string&) { return Add(v); }
  bool string(std::string& v) { return Add(std::move(v)); }
  bool binary(Json::binary_t&) { return false; }  // JSON text has none
  bool start_object(std::size_t) { return Open(Json::object()); }
  bool start_array(std::size_t) { return Open(Json::array()); }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }
  bool key(std::string& key) {
    Level& level = open_.back();
    level.key = std::move(key);
    if (level.value->contains(level.key)) Bad(Path(false), "given twice");
    return true;
  }
  [[noreturn]] bool parse_error(std::size_t position, const std::string& token, const nlohmann::detail::exception& e) {
    if (e.id == 406) Bad(Path(true), Cut(token) + " is out of range");  // a number past a double's range
    // nlohmann's message without its own prefix and position, with the
    // token it stopped at cut short.
    std::string detail = e.what();
    if (const auto at = detail.find("parse error"); at != std::string::npos) detail = detail.substr(at + 11);
    if (const auto colon = detail.find(": "); colon != std::string::npos) detail = detail.substr(colon + 2);
    const std::string read = "last read: '" + token + "'";
    if (const auto at = detail.find(read); at != std::string::npos) {
      detail.replace(at, read.size(), "last read: '" + Cut(token) + "'");
    }
    throw NotJson{position, detail};
  }

 private:
  struct Level {
    Json* value;      // the open object or array
    std::string key;  // an object's key being read
  };

  // Puts v where the parser is: the document itself, the next element of
  // the open array, or the open object's current key. Open levels are only
  // ever added to at the innermost one, so the pointers of the outer ones
  // stay valid.
  Json* Put(Json v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json& container = *open_.back().value;
    if (container.is_array()) {
      container.push_back(std::move(v));
      return &container.back();
    }
    Json& slot = container[open_.back().key];
    slot = std::move(v);
    return &slot;
  }
  bool Add(Json v) {
    Put(std::move(v));
    return true;
  }
  bool Open(Json v) {
    if (open_.size() == kMaxDepth) Bad(Path(true), "nested more than " + std::to_string(kMaxDepth) + " levels deep");
    open_.push_back({Put(std::move(v)), {}});
    return true;
  }
  bool Close() {
    open_.pop_back();
    return true;
  }
  // The path of the value the parser is at: the last one added, or with
  // next, the one it is about to add.
  std::string Path(bool next) const {
    std::string path;
    for (std::size_t i = 0; i < open_.size(); ++i) {
      const Json& container = *open_[i].value;
      const bool innermost = i + 1 == open_.size();
      path =
          container.is_array() ? Index(path, container.size() - (innermost && next ? 0 : 1)) : Join(path, open_[i].key);
    }
    return path;
  }

  Json& root_;
  std::vector<Level> open_;
};

// Line and column (from 1) of the byte at position (from 1) of text.
std::string Place(std::string_view text, std::size_t position) {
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

}  // namespace

void ParseBoardDescription(std::string_view text, const std::string& name, BoardSettings& setup) {
  BoardSettings result = setup;
  try {
    Json j;
    DocumentReader reader(j);
    Json::sax_parse(text.begin(), text.end(), &reader);
    ReadBoard(j, result);
    CheckPciSetup(result.pci);
    CheckPciBusNumbers(result.pci);
  } catch (const NotJson& e) {
    throw BoardFileError(name + ":" + Place(text, e.position) + ": not valid JSON: " + e.detail);
  } catch (const Invalid& e) {
    throw BoardFileError(name + ": " + (e.path.empty() ? "(top level)" : Cut(e.path, kPathLimit)) + ": " + e.what);
  } catch (const SimError& e) {  // from the PCI checks, which name the field
    throw BoardFileError(name + ": " + e.what());
  }
  setup = std::move(result);
}

void ReadBoardFile(const std::filesystem::path& path, BoardSettings& setup) {
  std::vector<std::uint8_t> text;
  try {
    text = ReadBoundedFile(path, "board file", kMaxFileBytes);
  } catch (const FileError& e) {
    throw BoardFileError(e.what());
  }
  ParseBoardDescription(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()), path.string(),
                        setup);
}

}  // namespace sim

// A GUID value for the simulator: parsed from and printed in registry format
// ("27CFAC88-46CC-11D4-9A38-0090273FC14D", upper case), comparable and
// hashable, convertible to and from the EFI_GUID layout the tables use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <Uefi/UefiBaseType.h>

namespace sim {

struct Guid {
  EFI_GUID value{};

  constexpr Guid() = default;
  constexpr explicit Guid(const EFI_GUID& g) : value(g) {}

  // Parses registry format; throws std::invalid_argument otherwise. Usable in
  // constant expressions, so the simulator's well-known GUIDs are written out
  // as text once.
  static constexpr Guid Parse(std::string_view text) {
    if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') {
      throw std::invalid_argument("not a GUID in registry format");
    }
    Guid g;
    g.value.Data1 = static_cast<UINT32>(Hex(text, 0, 8));
    g.value.Data2 = static_cast<UINT16>(Hex(text, 9, 4));
    g.value.Data3 = static_cast<UINT16>(Hex(text, 14, 4));
    g.value.Data4[0] = static_cast<UINT8>(Hex(text, 19, 2));
    g.value.Data4[1] = static_cast<UINT8>(Hex(text, 21, 2));
    for (int i = 0; i < 6; ++i) {
      g.value.Data4[2 + i] = static_cast<UINT8>(Hex(text, 24 + 2 * i, 2));
    }
    return g;
  }

  std::string ToString() const;  // registry format, upper case

  const EFI_GUID* Ptr() const { return &value; }

  friend constexpr bool operator==(const Guid& a, const Guid& b) {
    if (a.value.Data1 != b.value.Data1 || a.value.Data2 != b.value.Data2 || a.value.Data3 != b.value.Data3) {
      return false;
    }
    for (int i = 0; i < 8; ++i) {
      if (a.value.Data4[i] != b.value.Data4[i]) return false;
    }
    return true;
  }

 private:
  static constexpr std::uint64_t Hex(std::string_view text, std::size_t at, std::size_t digits) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < digits; ++i) {
      const char c = text[at + i];
      int d = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                     : -1;
      if (d < 0) throw std::invalid_argument("not a hexadecimal digit in a GUID");
      v = v * 16 + static_cast<std::uint64_t>(d);
    }
    return v;
  }
};

// GUIDs the firmware model knows, written from the UEFI/PI specifications and
// the platform's protocol documents.
namespace guids {
inline constexpr Guid kResetArchProtocol = Guid::Parse("27CFAC88-46CC-11D4-9A38-0090273FC14D");
inline constexpr Guid kPcdProtocol = Guid::Parse("11B34006-D85B-4D0A-A290-D5A571310EF7");
inline constexpr Guid kVariableAccessProtocol = Guid::Parse("85A3C2A8-0B8A-41D9-9153-1447AC375EFF");
inline constexpr Guid kHobList = Guid::Parse("7739F24C-93D7-11D4-9A3A-0090273FC14D");
inline constexpr Guid kColdResetNeededVariable = Guid::Parse("DB4B9AA9-459A-488C-A3E6-07E63CF20308");
}  // namespace guids

}  // namespace sim

template <>
struct std::hash<sim::Guid> {
  std::size_t operator()(const sim::Guid& g) const noexcept {
    std::size_t h = g.value.Data1 ^ (std::size_t{g.value.Data2} << 32) ^ (std::size_t{g.value.Data3} << 48);
    for (auto b : g.value.Data4) h = h * 131 + b;
    return h;
  }
};

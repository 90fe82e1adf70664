#include "Tools/brisel-fw/Pi.h"

#include <algorithm>
#include <cstdio>

namespace brisel_fw {

Guid Guid::At(const std::uint8_t* p) {
  Guid g;
  std::copy(p, p + 16, g.bytes.begin());
  return g;
}

std::optional<Guid> Guid::Parse(std::string_view text) {
  // 8-4-4-4-12 hexadecimal digits.
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') {
    return std::nullopt;
  }
  std::array<std::uint8_t, 16> digits{};  // in the order written
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) continue;
    const char c = text[i];
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    digits[n / 2] = static_cast<std::uint8_t>(digits[n / 2] << 4 | v);
    ++n;
  }
  Guid g;
  // Data1, Data2 and Data3 are stored little endian.
  const std::size_t order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  for (std::size_t i = 0; i < 16; ++i) g.bytes[i] = digits[order[i]];
  return g;
}

std::string Guid::ToString() const {
  char s[37];
  std::snprintf(s, sizeof s, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", Le32(bytes.data()),
                Le16(bytes.data() + 4), Le16(bytes.data() + 6), bytes[8], bytes[9], bytes[10], bytes[11], bytes[12],
                bytes[13], bytes[14], bytes[15]);
  return s;
}

void Guid::WriteTo(std::uint8_t* p) const { std::copy(bytes.begin(), bytes.end(), p); }

std::uint16_t Le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t Le24(const std::uint8_t* p) { return p[0] | p[1] << 8 | static_cast<std::uint32_t>(p[2]) << 16; }
std::uint32_t Le32(const std::uint8_t* p) { return Le24(p) | static_cast<std::uint32_t>(p[3]) << 24; }
std::uint64_t Le64(const std::uint8_t* p) { return Le32(p) | static_cast<std::uint64_t>(Le32(p + 4)) << 32; }
void Put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void Put24(std::uint8_t* p, std::uint32_t v) {
  Put16(p, static_cast<std::uint16_t>(v));
  p[2] = static_cast<std::uint8_t>(v >> 16);
}
void Put32(std::uint8_t* p, std::uint32_t v) {
  Put16(p, static_cast<std::uint16_t>(v));
  Put16(p + 2, static_cast<std::uint16_t>(v >> 16));
}
void Put64(std::uint8_t* p, std::uint64_t v) {
  Put32(p, static_cast<std::uint32_t>(v));
  Put32(p + 4, static_cast<std::uint32_t>(v >> 32));
}

std::string Hex(std::uint64_t v) {
  char s[24];
  std::snprintf(s, sizeof s, "0x%llx", static_cast<unsigned long long>(v));
  return s;
}

namespace ffs {

std::size_t DataAlignment(std::uint8_t attributes) {
  // Bits 5:3 give 1, 16, 128, 512 bytes, 1, 4, 32, 64 KiB; with
  // kAttribDataAlignment2 (FFS3) 128 KiB to 16 MiB.
  static constexpr std::size_t kAlignments[8] = {1, 16, 128, 512, 1024, 4096, 32768, 65536};
  const unsigned index = (attributes & kAttribDataAlignmentMask) >> 3;
  if (attributes & kAttribDataAlignment2) return std::size_t{128 * 1024} << index;
  return kAlignments[index];
}

std::uint8_t Checksum8(const std::uint8_t* p, std::size_t n) {
  std::uint8_t sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum = static_cast<std::uint8_t>(sum + p[i]);
  return static_cast<std::uint8_t>(0x100 - sum);
}

void SealHeader(std::uint8_t* header, std::size_t headerSize) {
  const std::uint8_t file = header[kFileChecksum], state = header[kState];
  header[kHeaderChecksum] = header[kFileChecksum] = header[kState] = 0;
  header[kHeaderChecksum] = Checksum8(header, headerSize);
  header[kFileChecksum] = file;
  header[kState] = state;
}

void SealData(std::uint8_t* file, std::size_t headerSize, std::size_t size) {
  file[kFileChecksum] =
      (file[kAttributes] & kAttribChecksum) ? Checksum8(file + headerSize, size - headerSize) : kFixedFileChecksum;
}

std::string TypeName(std::uint8_t type) {
  switch (type) {
    case 0x01: return "RAW";
    case 0x02: return "FREEFORM";
    case 0x03: return "SECURITY_CORE";
    case 0x04: return "PEI_CORE";
    case 0x05: return "DXE_CORE";
    case 0x06: return "PEIM";
    case 0x07: return "DRIVER";
    case 0x08: return "COMBINED_PEIM_DRIVER";
    case 0x09: return "APPLICATION";
    case 0x0A: return "MM";
    case 0x0B: return "FIRMWARE_VOLUME_IMAGE";
    case 0x0C: return "COMBINED_MM_DXE";
    case 0x0D: return "MM_CORE";
    case 0x0E: return "MM_STANDALONE";
    case 0x0F: return "MM_CORE_STANDALONE";
    case 0xF0: return "PAD";
    default: return "type " + Hex(type);
  }
}

}  // namespace ffs

namespace sec {

std::string TypeName(std::uint8_t type) {
  switch (type) {
    case 0x01: return "COMPRESSION";
    case 0x02: return "GUID_DEFINED";
    case 0x03: return "DISPOSABLE";
    case 0x10: return "PE32";
    case 0x11: return "PIC";
    case 0x12: return "TE";
    case 0x13: return "DXE_DEPEX";
    case 0x14: return "VERSION";
    case 0x15: return "USER_INTERFACE";
    case 0x16: return "COMPATIBILITY16";
    case 0x17: return "FIRMWARE_VOLUME_IMAGE";
    case 0x18: return "FREEFORM_SUBTYPE_GUID";
    case 0x19: return "RAW";
    case 0x1B: return "PEI_DEPEX";
    case 0x1C: return "MM_DEPEX";
    default: return "type " + Hex(type);
  }
}

Bytes Header(std::uint8_t type, std::size_t payloadAndExtra) {
  if (kHeaderSize + payloadAndExtra < kSizeInExtension) {
    Bytes h(kHeaderSize);
    Put24(h.data() + kSize, static_cast<std::uint32_t>(kHeaderSize + payloadAndExtra));
    h[kType] = type;
    return h;
  }
  if (kLargeHeaderSize + payloadAndExtra > 0xFFFFFFFFu) throw FwError("a section of more than 4 GiB");
  Bytes h(kLargeHeaderSize);
  Put24(h.data() + kSize, kSizeInExtension);
  h[kType] = type;
  Put32(h.data() + kExtendedSize, static_cast<std::uint32_t>(kLargeHeaderSize + payloadAndExtra));
  return h;
}

}  // namespace sec

}  // namespace brisel_fw

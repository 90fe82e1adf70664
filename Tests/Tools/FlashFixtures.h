// Small flash images made by hand from the PI specification's layouts, for
// the tests of brisel-fw and as seeds of its fuzz target: volumes, files
// and sections written field by field with their checksums, and the
// LZMA-compressed GUID-defined section through liblzma's own "LZMA alone"
// encoder. Nothing here comes from brisel-fw.
#pragma once

#include <lzma.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace flashfixtures {

using Bytes = std::vector<std::uint8_t>;

inline void Put(Bytes& b, std::size_t at, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) b[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

inline std::uint64_t Get(const Bytes& b, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | b[at + i];
  return v;
}

inline Bytes Slice(const Bytes& b, std::size_t at, std::size_t size) {
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + size));
}

// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" as stored: the first three fields
// little endian.
inline Bytes GuidBytes(const std::string& text) {
  std::string hex;
  for (char c : text) {
    if (c != '-') hex += c;
  }
  Bytes in(16);
  for (int i = 0; i < 16; ++i) in[i] = static_cast<std::uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
  return {in[3], in[2], in[1],  in[0],  in[5],  in[4],  in[7],  in[6],
          in[8], in[9], in[10], in[11], in[12], in[13], in[14], in[15]};
}

inline const char* const kFfs2 = "8C8CE578-8A3D-4F1C-9935-896185C32DD3";
inline const char* const kLzma = "EE4E5898-3914-4259-9D6E-DC7BD79403CF";

// Section types and file types.
enum : std::uint8_t {
  kSectionGuidDefined = 0x02,
  kSectionPe32 = 0x10,
  kSectionDepex = 0x13,
  kSectionUi = 0x15,
  kSectionFvImage = 0x17,
  kSectionRaw = 0x19,
  kFileRaw = 0x01,
  kFileDriver = 0x07,
  kFileFvImage = 0x0B,
  kFilePad = 0xF0,
};

inline Bytes Utf16(const std::string& text) {
  Bytes out;
  for (char c : text) out.insert(out.end(), {static_cast<std::uint8_t>(c), 0});
  out.insert(out.end(), {0, 0});
  return out;
}

// A section: 24-bit size with the 4-byte header, type, payload.
inline Bytes Section(std::uint8_t type, const Bytes& payload) {
  Bytes s(4);
  Put(s, 0, 4 + payload.size(), 3);
  s[3] = type;
  s.insert(s.end(), payload.begin(), payload.end());
  return s;
}

// Sections one after the other, each 4-byte aligned (zeros between).
inline Bytes Sections(const std::vector<Bytes>& sections) {
  Bytes out;
  for (const Bytes& s : sections) {
    while (out.size() % 4) out.push_back(0);
    out.insert(out.end(), s.begin(), s.end());
  }
  return out;
}

// The "LZMA alone" stream of data, with the real size in its header
// (liblzma's encoder writes "unknown" and an end marker; the size is
// written over it).
inline Bytes LzmaAlone(const Bytes& data) {
  lzma_options_lzma options;
  lzma_lzma_preset(&options, 6);
  lzma_stream z = LZMA_STREAM_INIT;
  if (lzma_alone_encoder(&z, &options) != LZMA_OK) std::abort();
  Bytes out(data.size() + 1024);
  z.next_in = data.data();
  z.avail_in = data.size();
  z.next_out = out.data();
  z.avail_out = out.size();
  while (lzma_code(&z, LZMA_FINISH) == LZMA_OK) {
  }
  out.resize(z.total_out);
  lzma_end(&z);
  Put(out, 5, data.size(), 8);
  return out;
}

// A GUID-defined LZMA section holding sections (data offset 24, processing
// required), or holding data given as it is.
inline Bytes LzmaSectionOfStream(const Bytes& stream) {
  Bytes payload = GuidBytes(kLzma);
  payload.insert(payload.end(), {24, 0, 0x01, 0x00});
  payload.insert(payload.end(), stream.begin(), stream.end());
  return Section(kSectionGuidDefined, payload);
}
inline Bytes LzmaSection(const Bytes& sections) { return LzmaSectionOfStream(LzmaAlone(sections)); }

inline std::uint8_t Sum(const Bytes& b, std::size_t at, std::size_t size) {
  std::uint8_t sum = 0;
  for (std::size_t i = at; i < at + size; ++i) sum = static_cast<std::uint8_t>(sum + b[i]);
  return sum;
}

// A firmware file (24-byte header): the header's bytes sum to 0 with the
// file checksum and state counted as 0; the file checksum makes the data
// sum to 0 with attribute 0x40, else it is 0xAA; a finished file's state
// 0x07, stored inverted on a volume of erase polarity 1.
inline Bytes File(const std::string& guid, std::uint8_t type, std::uint8_t attributes, const Bytes& data,
                  bool erasePolarity = true) {
  Bytes f = GuidBytes(guid);
  f.resize(24);
  f[18] = type;
  f[19] = attributes;
  Put(f, 20, 24 + data.size(), 3);
  f.insert(f.end(), data.begin(), data.end());
  f[16] = static_cast<std::uint8_t>(0x100 - Sum(f, 0, 24));
  f[17] = (attributes & 0x40) ? static_cast<std::uint8_t>(0x100 - Sum(f, 24, data.size())) : 0xAA;
  f[23] = erasePolarity ? 0xF8 : 0x07;
  return f;
}

// A driver file with a user-interface section and some data.
inline Bytes Driver(const std::string& guid, const std::string& name, std::size_t dataBytes,
                    std::uint8_t attributes = 0, bool erasePolarity = true) {
  Bytes data(dataBytes);
  for (std::size_t i = 0; i < dataBytes; ++i) data[i] = static_cast<std::uint8_t>(i * 7 + name.size());
  return File(guid, kFileDriver, attributes, Sections({Section(kSectionRaw, data), Section(kSectionUi, Utf16(name))}),
              erasePolarity);
}

// A pad file of size bytes in all (name all ones, data of erase bytes).
inline Bytes Pad(std::size_t size, bool erasePolarity = true) {
  return File("FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF", kFilePad, 0, Bytes(size - 24, erasePolarity ? 0xFF : 0x00),
              erasePolarity);
}

// A volume of length bytes: the 0x48-byte header (one block map entry of
// length/0x1000 blocks and the terminator, no extended header), the files
// from 0x48 on, each 8-byte aligned, then erase bytes.
inline Bytes Volume(const std::vector<Bytes>& files, std::size_t length, bool erasePolarity = true) {
  const std::uint8_t erase = erasePolarity ? 0xFF : 0x00;
  Bytes v(0x48, 0);
  Bytes fs = GuidBytes(kFfs2);
  std::copy(fs.begin(), fs.end(), v.begin() + 16);
  Put(v, 32, length, 8);
  Put(v, 40, 0x4856465F, 4);  // "_FVH"
  Put(v, 44, erasePolarity ? 0x4FEFF : 0x4F6FF, 4);
  Put(v, 48, 0x48, 2);
  v[55] = 2;
  Put(v, 56, length / 0x1000, 4);
  Put(v, 60, 0x1000, 4);
  std::uint16_t sum = 0;
  for (std::size_t i = 0; i < 0x48; i += 2) sum = static_cast<std::uint16_t>(sum + Get(v, i, 2));
  Put(v, 50, static_cast<std::uint16_t>(0x10000 - sum), 2);
  for (const Bytes& f : files) {
    while (v.size() % 8) v.push_back(erase);
    v.insert(v.end(), f.begin(), f.end());
  }
  if (v.size() > length) std::abort();
  v.resize(length, erase);
  return v;
}

// The image the tests start from, two volumes:
//   at 0x0 (0x3000 bytes, erase polarity 1)
//     0x48   file 11111111-... FIRMWARE_VOLUME_IMAGE: one LZMA section of
//            a RAW section "pre" and a FIRMWARE_VOLUME_IMAGE section with
//            the volume (0x1000 bytes, erase polarity 1):
//              0x48   file AAAAAAAA-... DRIVER "Alpha" (0x30 bytes of data)
//              then   file 7A7A7A7A-... DRIVER "Target" (0x100 bytes)
//              then   a pad file, then
//                     file DDDDDDDD-... DRIVER "Aligned" (data 512-byte aligned)
//     then   file 22222222-... RAW "after" data, with data checksum
//   at 0x3000 (0x1000 bytes, erase polarity 0)
//     0x48   file 0000000A-... DRIVER "Twin", file 0000000B-... DRIVER "Twin",
//            file 0000000C-... DRIVER "Zero"
inline const char* const kAlpha = "AAAAAAAA-AAAA-4AAA-8AAA-AAAAAAAAAAAA";
inline const char* const kTarget = "7A7A7A7A-7A7A-4A7A-8A7A-7A7A7A7A7A7A";
inline const char* const kAligned = "DDDDDDDD-DDDD-4DDD-8DDD-DDDDDDDDDDDD";
inline const char* const kOuter = "11111111-1111-4111-8111-111111111111";
inline const char* const kAfter = "22222222-2222-4222-8222-222222222222";
inline const char* const kTwinA = "0000000A-0000-4000-8000-000000000000";
inline const char* const kTwinB = "0000000B-0000-4000-8000-000000000000";
inline const char* const kZero = "0000000C-0000-4000-8000-000000000000";
inline const char* const kNewFile = "0E0E0E0E-0E0E-4E0E-8E0E-0E0E0E0E0E0E";

inline Bytes InnerVolume() {
  const Bytes alpha = Driver(kAlpha, "Alpha", 0x30);
  const Bytes target = Driver(kTarget, "Target", 0x100);
  // The aligned file's data must start on 512 bytes: its header at 0x3e8
  // (0x3e8 + 24 = 0x400), a pad file before it from the end of Target.
  const std::size_t targetEnd = 0x48 + ((alpha.size() + 7) / 8 * 8) + target.size();
  const std::size_t padAt = (targetEnd + 7) / 8 * 8;
  return Volume({alpha, target, Pad(0x3E8 - padAt), Driver(kAligned, "Aligned", 0x40, 0x18)}, 0x1000);
}

inline Bytes OuterFile(const Bytes& innerVolume) {
  const Bytes inner = Sections({Section(kSectionRaw, {'p', 'r', 'e'}), Section(kSectionFvImage, innerVolume)});
  return File(kOuter, kFileFvImage, 0, LzmaSection(inner));
}

inline Bytes AfterFile() { return File(kAfter, kFileRaw, 0x40, {'a', 'f', 't', 'e', 'r', 1, 2, 3, 4}); }

inline Bytes SecondVolume() {
  return Volume({Driver(kTwinA, "Twin", 0x10, 0, false), Driver(kTwinB, "Twin", 0x10, 0, false),
                 Driver(kZero, "Zero", 0x20, 0, false)},
                0x1000, false);
}

inline Bytes Image() {
  Bytes image = Volume({OuterFile(InnerVolume()), AfterFile()}, 0x3000);
  const Bytes second = SecondVolume();
  image.insert(image.end(), second.begin(), second.end());
  return image;
}

// A firmware file to put in: a driver of dataBytes data, named kNewFile
// and "New", with a data checksum.
inline Bytes NewFile(std::size_t dataBytes) { return Driver(kNewFile, "New", dataBytes, 0x40); }

}  // namespace flashfixtures

#include "Tools/brisel-fw/FlashImage.h"

#include <algorithm>

#include "Tools/brisel-fw/Lzma.h"

namespace brisel_fw {

namespace {

// Volumes inside sections inside files inside volumes: deeper than this,
// an image is taken as made to exhaust the reader.
constexpr int kMaxDepth = 8;
// The smallest volume header: the fields up to the block map and the block
// map's terminating entry.
constexpr std::size_t kMinVolumeHeader = fvh::kBlockMap + 8;
// Larger than any volume header written in practice (a block map of
// hundreds of entries).
constexpr std::size_t kMaxVolumeHeader = 0x1000;

std::string Quote(const std::string& s) { return "\"" + s + "\""; }

bool AllBytes(const std::uint8_t* p, std::size_t n, std::uint8_t value) {
  return std::all_of(p, p + n, [value](std::uint8_t b) { return b == value; });
}

// UTF-16 text up to its NUL or the end, characters outside ASCII as '?'.
std::string Utf16Text(const std::uint8_t* p, std::size_t bytes) {
  std::string s;
  for (std::size_t i = 0; i + 1 < bytes; i += 2) {
    const std::uint16_t c = Le16(p + i);
    if (c == 0) break;
    s += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
  }
  return s;
}

// The UI text of the first user-interface section, at the top of the list
// or in sections it encapsulates.
std::string FindUserInterface(const std::vector<Section>& sections) {
  for (const Section& s : sections) {
    if (s.type == sec::kTypeUserInterface) return s.userInterface;
  }
  for (const Section& s : sections) {
    if (!s.children.empty()) {
      std::string inner = FindUserInterface(s.children);
      if (!inner.empty()) return inner;
    }
  }
  return "";
}

class Reader {
 public:
  Volume ReadVolume(const std::uint8_t* p, std::size_t available, std::size_t offset, const std::string& where,
                    int depth) {
    Volume v;
    v.offset = offset;
    const std::string at = where + "volume at " + Hex(offset);
    if (depth > kMaxDepth) throw FwError(at + ": volumes nested more than " + std::to_string(kMaxDepth) + " deep");
    if (available < kMinVolumeHeader) throw FwError(at + ": the image ends inside the volume header");
    v.headerLength = Le16(p + fvh::kHeaderLength);
    if (v.headerLength < kMinVolumeHeader || v.headerLength > kMaxVolumeHeader || v.headerLength % 2 != 0) {
      throw FwError(at + ": header length " + Hex(v.headerLength) + " is not a volume header's");
    }
    if (v.headerLength > available) throw FwError(at + ": the image ends inside the volume header");
    std::uint16_t sum = 0;
    for (std::size_t i = 0; i < v.headerLength; i += 2) sum = static_cast<std::uint16_t>(sum + Le16(p + i));
    if (sum != 0) throw FwError(at + ": header checksum wrong");
    if (p[fvh::kRevision] != fvh::kRevisionValue) {
      throw FwError(at + ": header revision " + std::to_string(p[fvh::kRevision]) + ", not 2");
    }
    const std::uint64_t length = Le64(p + fvh::kLength);
    if (length < v.headerLength) throw FwError(at + ": length " + Hex(length) + " is shorter than its header");
    if (length > available) {
      throw FwError(at + ": " + Hex(length) + " bytes long, but the data holding it ends " + Hex(available) +
                    " bytes after its start (truncated)");
    }
    v.length = static_cast<std::size_t>(length);
    v.erasePolarity = (Le32(p + fvh::kAttributes) & fvh::kErasePolarity) != 0;
    v.fileSystem = Guid::At(p + fvh::kFileSystemGuid);
    v.ffs3 = v.fileSystem == kFfs3Guid;
    v.ffs = v.ffs3 || v.fileSystem == kFfs2Guid;
    v.filesStart = v.headerLength;
    if (const std::size_t ext = Le16(p + fvh::kExtHeaderOffset); ext != 0) {
      if (ext < v.headerLength || ext + fvh::kExtMinSize > v.length) {
        throw FwError(at + ": extended header at " + Hex(ext) + " lies outside the volume");
      }
      const std::size_t extSize = Le32(p + ext + fvh::kExtSize);
      if (extSize < fvh::kExtMinSize || extSize > v.length - ext) {
        throw FwError(at + ": extended header of " + Hex(extSize) + " bytes does not fit the volume");
      }
      v.fvName = Guid::At(p + ext + fvh::kExtFvName);
      v.filesStart = ext + extSize;
    }
    v.filesStart = AlignUp(v.filesStart, ffs::kFileAlignment);
    v.freeStart = std::min(v.filesStart, v.length);
    if (!v.ffs) return v;  // another file system: kept as it is, not read

    const std::uint8_t erase = v.erasePolarity ? 0xFF : 0x00;
    std::size_t pos = v.filesStart;
    while (pos < v.length) {
      const std::size_t left = v.length - pos;
      if (left < ffs::kHeaderSize || AllBytes(p + pos, ffs::kHeaderSize, erase)) {
        // Free space to the end.
        if (!AllBytes(p + pos, left, erase)) {
          throw FwError(at + ": bytes other than " + Hex(erase) + " in its free space, from " + Hex(pos));
        }
        break;
      }
      v.files.push_back(ReadFile(p + pos, left, pos, v.ffs3, v.erasePolarity, at + ", ", depth, true));
      pos = AlignUp(pos + v.files.back().size, ffs::kFileAlignment);
    }
    v.freeStart = std::min(pos, v.length);
    return v;
  }

  File ReadFile(const std::uint8_t* p, std::size_t available, std::size_t offset, bool ffs3, bool erasePolarity,
                const std::string& where, int depth, bool checkState) {
    File f;
    f.offset = offset;
    f.name = Guid::At(p + ffs::kName);
    const std::string at = where + "file " + f.name.ToString() + " at " + Hex(offset);
    f.type = p[ffs::kType];
    f.attributes = p[ffs::kAttributes];
    f.state = p[ffs::kState];
    f.headerSize = ffs::kHeaderSize;
    std::uint64_t size = Le24(p + ffs::kSize);
    if (f.attributes & ffs::kAttribLargeFile) {
      if (!ffs3) throw FwError(at + ": a large file, in a volume whose file system is not FFS3");
      if (available < ffs::kLargeHeaderSize) throw FwError(at + ": the volume ends inside the file header");
      f.headerSize = ffs::kLargeHeaderSize;
      size = Le64(p + ffs::kExtendedSize);
    }
    if (size < f.headerSize || size > available) {
      throw FwError(at + ": size " + Hex(size) + " does not fit the " + Hex(available) + " bytes left");
    }
    f.size = static_cast<std::size_t>(size);
    {
      std::uint8_t header[ffs::kLargeHeaderSize];
      std::copy(p, p + f.headerSize, header);
      header[ffs::kFileChecksum] = header[ffs::kState] = 0;
      if (ffs::Checksum8(header, f.headerSize) != 0) throw FwError(at + ": header checksum wrong");
    }
    if (checkState) {
      const std::uint8_t state = erasePolarity ? static_cast<std::uint8_t>(~f.state) : f.state;
      // The state is the most significant bit set (EFI_FILE_HEADER_INVALID,
      // 0x20, and above: not a file to read).
      if (state & 0xE0) throw FwError(at + ": state " + Hex(f.state) + " (header invalid)");
      if (state & ffs::kStateDeleted) {
        f.deleted = true;
      } else if (!(state & (ffs::kStateDataValid | ffs::kStateMarkedForUpdate))) {
        throw FwError(at + ": state " + Hex(f.state) + " (not finished)");
      }
    }
    if (f.deleted) return f;
    if (f.attributes & ffs::kAttribChecksum) {
      if (ffs::Checksum8(p + f.headerSize, f.size - f.headerSize) != p[ffs::kFileChecksum]) {
        throw FwError(at + ": data checksum wrong");
      }
    } else if (p[ffs::kFileChecksum] != ffs::kFixedFileChecksum) {
      throw FwError(at + ": data checksum " + Hex(p[ffs::kFileChecksum]) + " where a file without one holds 0xaa");
    }
    if (ffs::HasSections(f.type)) {
      f.sections = ReadSections(p + f.headerSize, f.size - f.headerSize, at + ", ", depth);
      f.userInterface = FindUserInterface(f.sections);
    }
    return f;
  }

  std::vector<Section> ReadSections(const std::uint8_t* p, std::size_t size, const std::string& where, int depth) {
    std::vector<Section> sections;
    std::size_t pos = 0;
    while (pos < size) {
      Section s;
      s.offset = pos;
      const std::string at = where + "section at " + Hex(pos);
      const std::size_t left = size - pos;
      if (left < sec::kHeaderSize) throw FwError(at + ": the file ends inside the section header");
      s.type = p[pos + sec::kType];
      s.headerSize = sec::kHeaderSize;
      s.size = Le24(p + pos + sec::kSize);
      if (s.size == sec::kSizeInExtension) {
        if (left < sec::kLargeHeaderSize) throw FwError(at + ": the file ends inside the section header");
        s.headerSize = sec::kLargeHeaderSize;
        s.size = Le32(p + pos + sec::kExtendedSize);
      }
      if (s.size < s.headerSize || s.size > left) {
        throw FwError(at + ": size " + Hex(s.size) + " does not fit the " + Hex(left) + " bytes left");
      }
      const std::uint8_t* body = p + pos + s.headerSize;
      const std::size_t bodySize = s.size - s.headerSize;
      switch (s.type) {
        case sec::kTypeGuidDefined: {
          if (bodySize < sec::kGuidHeaderSize) throw FwError(at + ": a GUID-defined section shorter than its header");
          s.definition = Guid::At(body + sec::kGuidDefinition);
          s.dataOffset = Le16(body + sec::kGuidDataOffset);
          const std::uint16_t attributes = Le16(body + sec::kGuidAttributes);
          if (s.dataOffset < s.headerSize + sec::kGuidHeaderSize || s.dataOffset > s.size) {
            throw FwError(at + ": data offset " + Hex(s.dataOffset) + " outside the section");
          }
          const std::string inner = at + " (" + s.definition.ToString() + "), ";
          if (s.definition == kLzmaSectionGuid) {
            s.inner = LzmaDecodeAt(p + pos + s.dataOffset, s.size - s.dataOffset, at);
            s.children = ReadSections(s.inner.data(), s.inner.size(), inner, depth);
            s.encapsulates = true;
          } else if (!(attributes & sec::kGuidProcessingRequired)) {
            s.children = ReadSections(p + pos + s.dataOffset, s.size - s.dataOffset, inner, depth);
            s.encapsulates = true;
          }
          break;
        }
        case sec::kTypeCompression:
          if (bodySize < sec::kCompressionHeaderSize)
            throw FwError(at + ": a compression section shorter than its header");
          s.dataOffset = s.headerSize + sec::kCompressionHeaderSize;
          if (body[sec::kCompressionType] == sec::kNotCompressed) {
            s.children = ReadSections(p + pos + s.dataOffset, s.size - s.dataOffset, at + ", ", depth);
            s.encapsulates = true;
          }
          break;
        case sec::kTypeFirmwareVolumeImage:
          s.volumes.push_back(ReadVolume(body, bodySize, pos + s.headerSize, at + ", ", depth + 1));
          break;
        case sec::kTypeUserInterface: s.userInterface = Utf16Text(body, bodySize); break;
        default: break;
      }
      sections.push_back(std::move(s));
      pos = AlignUp(pos + sections.back().size, sec::kAlignment);
    }
    return sections;
  }

 private:
  Bytes LzmaDecodeAt(const std::uint8_t* p, std::size_t size, const std::string& at) {
    try {
      Bytes out = LzmaDecode(p, size, kDecodedLimit - decoded_);
      decoded_ += out.size();
      return out;
    } catch (const FwError& e) {
      throw FwError(at + ": " + e.what());
    }
  }

  std::size_t decoded_ = 0;
};

// ---------------------------------------------------------------------------
// Listing.

void ListVolume(std::string& out, const Volume& v, int depth);

void ListSections(std::string& out, const std::vector<Section>& sections, int depth) {
  const std::string indent(2 * depth, ' ');
  for (const Section& s : sections) {
    if (s.type == sec::kTypeGuidDefined) {
      out += indent + "section GUID_DEFINED " + s.definition.ToString() +
             (s.definition == kLzmaSectionGuid ? " (LZMA)" : "") + ", " + Hex(s.size) + " bytes";
      if (s.definition == kLzmaSectionGuid) out += ", " + Hex(s.inner.size()) + " bytes decoded";
      if (!s.encapsulates) out += ", not read";
      out += "\n";
      ListSections(out, s.children, depth + 1);
    } else if (s.type == sec::kTypeCompression) {
      out += indent + "section COMPRESSION, " + Hex(s.size) + " bytes" + (s.encapsulates ? "" : ", not read") + "\n";
      ListSections(out, s.children, depth + 1);
    } else if (!s.volumes.empty()) {
      ListVolume(out, s.volumes.front(), depth);
    }
  }
}

void ListVolume(std::string& out, const Volume& v, int depth) {
  const std::string indent(2 * depth, ' ');
  out += indent + "volume at " + Hex(v.offset) + ", " + Hex(v.length) + " bytes, " +
         (v.ffs3  ? "FFS3"
          : v.ffs ? "FFS2"
                  : "file system " + v.fileSystem.ToString() + ", not read") +
         ", erase polarity " + (v.erasePolarity ? "1" : "0") + (v.fvName ? ", name " + v.fvName->ToString() : "") +
         "\n";
  for (const File& f : v.files) {
    out += indent + "  file " + f.name.ToString() + " " + ffs::TypeName(f.type) +
           (f.userInterface.empty() ? "" : " " + Quote(f.userInterface)) + ", " + Hex(f.size) + " bytes at " +
           Hex(f.offset) + (f.deleted ? ", deleted" : "") + "\n";
    ListSections(out, f.sections, depth + 2);
  }
  if (v.ffs) out += indent + "  free space, " + Hex(v.length - v.freeStart) + " bytes at " + Hex(v.freeStart) + "\n";
}

// ---------------------------------------------------------------------------
// Replacing a file.

bool Contains(const std::vector<Section>& sections, const File* target);

bool Contains(const Volume& v, const File* target) {
  for (const File& f : v.files) {
    if (&f == target || Contains(f.sections, target)) return true;
  }
  return false;
}

bool Contains(const std::vector<Section>& sections, const File* target) {
  for (const Section& s : sections) {
    for (const Volume& v : s.volumes) {
      if (Contains(v, target)) return true;
    }
    if (Contains(s.children, target)) return true;
  }
  return false;
}

struct Match {
  const File* file;
  std::string where;
};

void FindIn(const Volume& v, const std::optional<Guid>& guid, const std::string& name, const std::string& where,
            std::vector<Match>& matches);

void FindIn(const std::vector<Section>& sections, const std::optional<Guid>& guid, const std::string& name,
            const std::string& where, std::vector<Match>& matches) {
  for (const Section& s : sections) {
    for (const Volume& v : s.volumes) FindIn(v, guid, name, where, matches);
    FindIn(s.children, guid, name, where, matches);
  }
}

void FindIn(const Volume& v, const std::optional<Guid>& guid, const std::string& name, const std::string& where,
            std::vector<Match>& matches) {
  const std::string at = where + "volume at " + Hex(v.offset) + ", ";
  for (const File& f : v.files) {
    if (f.deleted || f.type == ffs::kTypePad) continue;
    if (guid ? f.name == *guid : f.userInterface == name) {
      matches.push_back({&f, at + "file " + f.name.ToString() + " at " + Hex(f.offset)});
    }
    FindIn(f.sections, guid, name, at, matches);
  }
}

class Writer {
 public:
  Writer(const File* target, const Bytes& replacement) : target_(target), replacement_(replacement) {}

  // The volume at old with the target inside it re-laid.
  Bytes LayVolume(const std::uint8_t* old, const Volume& v) {
    Bytes out(old, old + v.length);
    std::size_t index = 0;
    while (&v.files[index] != target_ && !Contains(v.files[index].sections, target_)) ++index;
    const File& changed = v.files[index];
    Bytes fresh;
    if (&changed == target_) {
      fresh = replacement_;
      if (fresh.size() > ffs::kMaxSmallSize && !v.ffs3) {
        throw FwError("the replacement is a large file, and the volume at " + Hex(v.offset) + " is not FFS3");
      }
      fresh[ffs::kState] = ffs::FinishedState(v.erasePolarity);
      const Guid name = Guid::At(fresh.data());
      for (const File& f : v.files) {
        if (&f != target_ && !f.deleted && f.type != ffs::kTypePad && f.name == name) {
          throw FwError("the volume at " + Hex(v.offset) + " already holds a file " + name.ToString() + " at " +
                        Hex(f.offset));
        }
      }
    } else {
      fresh = LayFile(old + changed.offset, changed, v.ffs3);
    }

    // Files before the changed one stay where they are, and so do the pad
    // files before it only if a file that stays comes after them: the
    // layout starts again after the last file before it that is not a pad.
    std::size_t cursor = v.filesStart;
    for (std::size_t i = 0; i < index; ++i) {
      if (v.files[i].type != ffs::kTypePad) cursor = AlignUp(v.files[i].offset + v.files[i].size, ffs::kFileAlignment);
    }
    struct Laid {
      const std::uint8_t* bytes;
      std::size_t size;
      bool moves;  // laid out again from the old volume
    };
    std::vector<Laid> files = {{fresh.data(), fresh.size(), false}};
    for (std::size_t i = index + 1; i < v.files.size(); ++i) {
      const File& f = v.files[i];
      if (f.type == ffs::kTypePad) continue;
      files.push_back({old + f.offset, f.size, true});
    }
    const std::uint8_t erase = v.erasePolarity ? 0xFF : 0x00;
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(cursor), out.end(), erase);
    for (std::size_t i = 0; i < files.size(); ++i) {
      const Laid& f = files[i];
      const Guid name = Guid::At(f.bytes);
      const std::uint8_t attributes = f.bytes[ffs::kAttributes];
      const std::size_t headerSize = (attributes & ffs::kAttribLargeFile) ? ffs::kLargeHeaderSize : ffs::kHeaderSize;
      const std::size_t alignment = std::max(ffs::DataAlignment(attributes), std::size_t{1});
      std::size_t at;
      if (name == kVolumeTopFileGuid) {
        // It ends where the volume ends; a pad file fills the gap before it.
        if (i + 1 != files.size()) throw FwError("the volume top file is not the last file of its volume");
        if (f.size > v.length) throw FwError("the volume top file does not fit its volume");
        at = v.length - f.size;
        if (at < cursor || (at > cursor && at - cursor < ffs::kHeaderSize) || (at + headerSize) % alignment != 0) {
          throw FwError(NoFit(v, "the files before the volume top file run into it"));
        }
      } else {
        at = cursor;
        while ((at + headerSize) % alignment != 0 || (at != cursor && at - cursor < ffs::kHeaderSize)) {
          at += ffs::kFileAlignment;
        }
      }
      if (at > v.length || f.size > v.length - at) {
        throw FwError(NoFit(v, "it would need " + Hex(at + f.size) + " bytes"));
      }
      if (at > cursor) Pad(out, cursor, at - cursor, v.erasePolarity);
      if (f.moves && at != static_cast<std::size_t>(f.bytes - old) && (attributes & ffs::kAttribFixed)) {
        throw FwError("file " + name.ToString() + " in the volume at " + Hex(v.offset) +
                      " is fixed at its offset and would move");
      }
      std::copy(f.bytes, f.bytes + f.size, out.begin() + static_cast<std::ptrdiff_t>(at));
      cursor = AlignUp(at + f.size, ffs::kFileAlignment);
    }
    return out;
  }

 private:
  static std::string NoFit(const Volume& v, const std::string& why) {
    return "the result does not fit the volume at " + Hex(v.offset) + " (" + Hex(v.length) + " bytes): " + why;
  }

  // A pad file of size bytes at offset in a volume's bytes: header only,
  // data of erase-polarity bytes.
  static void Pad(Bytes& out, std::size_t offset, std::size_t size, bool erasePolarity) {
    if (size > ffs::kMaxSmallSize) throw FwError("a gap of " + Hex(size) + " bytes, more than a pad file can fill");
    std::uint8_t* p = out.data() + offset;
    const std::uint8_t erase = erasePolarity ? 0xFF : 0x00;
    std::fill(p, p + ffs::kHeaderSize, 0);
    std::fill(p, p + 16, 0xFF);  // a pad file's name: all ones, as pad files are written
    p[ffs::kType] = ffs::kTypePad;
    p[ffs::kAttributes] = 0;
    Put24(p + ffs::kSize, static_cast<std::uint32_t>(size));
    p[ffs::kState] = ffs::FinishedState(erasePolarity);
    ffs::SealHeader(p, ffs::kHeaderSize);
    std::fill(p + ffs::kHeaderSize, p + size, erase);
    ffs::SealData(p, ffs::kHeaderSize, size);
  }

  Bytes LayFile(const std::uint8_t* old, const File& f, bool ffs3) {
    Bytes data = Sections(old + f.headerSize, f.size - f.headerSize, f.sections);
    const std::size_t size = f.headerSize + data.size();
    Bytes out(old, old + f.headerSize);
    if (f.headerSize == ffs::kHeaderSize) {
      if (size > ffs::kMaxSmallSize) {
        throw FwError("file " + f.name.ToString() + " would grow to " + Hex(size) + " bytes, more than" +
                      (ffs3 ? " its header can give" : " a file of a volume that is not FFS3 can hold"));
      }
      Put24(out.data() + ffs::kSize, static_cast<std::uint32_t>(size));
    } else {
      Put64(out.data() + ffs::kExtendedSize, size);
    }
    out.insert(out.end(), data.begin(), data.end());
    ffs::SealHeader(out.data(), f.headerSize);
    ffs::SealData(out.data(), f.headerSize, size);
    return out;
  }

  // A list of sections (in old, size bytes) with the one that holds the
  // target written again; the sections before it keep their bytes, and so
  // do those after it when its size stays.
  Bytes Sections(const std::uint8_t* old, std::size_t size, const std::vector<Section>& sections) {
    std::size_t k = 0;
    while (!Holds(sections[k])) ++k;
    const Section& s = sections[k];
    Bytes fresh = LaySection(old + s.offset, s);
    Bytes out(old, old + s.offset);
    out.insert(out.end(), fresh.begin(), fresh.end());
    if (fresh.size() == s.size) {
      out.insert(out.end(), old + s.offset + s.size, old + size);
      return out;
    }
    for (std::size_t j = k + 1; j < sections.size(); ++j) {
      const Section& after = sections[j];
      // Images and volumes can depend on where they lie (alignment); the
      // others are data.
      switch (after.type) {
        case sec::kTypePe32:
        case sec::kTypePic:
        case sec::kTypeTe:
        case sec::kTypeFirmwareVolumeImage:
        case sec::kTypeCompression:
        case sec::kTypeGuidDefined:
          throw FwError("a " + sec::TypeName(after.type) + " section after the section that changes size would move");
        default: break;
      }
      out.resize(AlignUp(out.size(), sec::kAlignment), 0);
      out.insert(out.end(), old + after.offset, old + after.offset + after.size);
    }
    return out;
  }

  bool Holds(const Section& s) const {
    for (const Volume& v : s.volumes) {
      if (Contains(v, target_)) return true;
    }
    return Contains(s.children, target_);
  }

  Bytes LaySection(const std::uint8_t* old, const Section& s) {
    if (!s.volumes.empty()) {
      const Volume& v = s.volumes.front();
      Bytes out(old, old + s.size);
      const Bytes body = LayVolume(old + s.headerSize, v);
      std::copy(body.begin(), body.end(), out.begin() + static_cast<std::ptrdiff_t>(s.headerSize));
      return out;
    }
    Bytes data;
    if (s.type == sec::kTypeGuidDefined && s.definition == kLzmaSectionGuid) {
      data = LzmaEncodeLike(Sections(s.inner.data(), s.inner.size(), s.children), old + s.dataOffset);
    } else if (s.type == sec::kTypeCompression) {
      data = Sections(old + s.dataOffset, s.size - s.dataOffset, s.children);
    } else {
      // Another GUID-defined section: its definition may check what it
      // holds (a CRC, a signature), which brisel-fw cannot write again.
      throw FwError("the file lies in a GUID-defined section " + s.definition.ToString() +
                    " that brisel-fw cannot write");
    }
    // The header fields after the common header, up to the data.
    Bytes extra(old + s.headerSize, old + s.dataOffset);
    Bytes out = sec::Header(s.type, extra.size() + data.size());
    if (s.type == sec::kTypeGuidDefined) {
      Put16(extra.data() + sec::kGuidDataOffset, static_cast<std::uint16_t>(out.size() + extra.size()));
    } else {
      Put32(extra.data() + sec::kCompressionLength, static_cast<std::uint32_t>(data.size()));
    }
    out.insert(out.end(), extra.begin(), extra.end());
    out.insert(out.end(), data.begin(), data.end());
    return out;
  }

  const File* target_;
  const Bytes& replacement_;
};

}  // namespace

FlashImage ReadFlashImage(Bytes bytes) {
  FlashImage image;
  image.bytes = std::move(bytes);
  const Bytes& b = image.bytes;
  Reader reader;
  // A volume is where a header's signature lies at its offset and its
  // other fields look like a volume header's; anything else between
  // volumes is data that is kept as it is.
  std::size_t pos = 0;
  while (b.size() >= kMinVolumeHeader && pos <= b.size() - kMinVolumeHeader) {
    if (Le32(b.data() + pos + fvh::kSignature) != fvh::kSignatureValue) {
      ++pos;
      continue;
    }
    const std::size_t headerLength = Le16(b.data() + pos + fvh::kHeaderLength);
    const bool plausible = b[pos + fvh::kRevision] == fvh::kRevisionValue && headerLength >= kMinVolumeHeader &&
                           headerLength <= kMaxVolumeHeader && headerLength % 2 == 0;
    if (!plausible) {
      ++pos;
      continue;
    }
    image.volumes.push_back(reader.ReadVolume(b.data() + pos, b.size() - pos, pos, "", 0));
    pos += image.volumes.back().length;
  }
  if (image.volumes.empty()) throw FwError("no firmware volume in the image");
  return image;
}

std::string ListFlashImage(const FlashImage& image) {
  std::string out;
  for (const Volume& v : image.volumes) ListVolume(out, v, 0);
  return out;
}

File ReadFirmwareFile(const Bytes& bytes) {
  if (bytes.size() < ffs::kHeaderSize) throw FwError("shorter than a firmware file header");
  Reader reader;
  const bool large = (bytes[ffs::kAttributes] & ffs::kAttribLargeFile) != 0;
  File f = reader.ReadFile(bytes.data(), bytes.size(), 0, large, false, "", 0, false);
  if (f.size != bytes.size()) {
    throw FwError("a firmware file of " + Hex(f.size) + " bytes followed by " + Hex(bytes.size() - f.size) +
                  " more bytes");
  }
  if (f.type == ffs::kTypePad) throw FwError("a pad file");
  return f;
}

Bytes ReplaceFile(const FlashImage& image, const std::string& which, const Bytes& ffsFile) {
  const File replacement = ReadFirmwareFile(ffsFile);
  const std::optional<Guid> guid = Guid::Parse(which);
  std::vector<Match> matches;
  for (const Volume& v : image.volumes) FindIn(v, guid, which, "", matches);
  const std::string named = guid ? "file " + guid->ToString() : "file named " + Quote(which);
  if (matches.empty()) throw FwError("no " + named + " in the image");
  if (matches.size() > 1) {
    std::string where;
    for (const Match& m : matches) where += (where.empty() ? "" : "; ") + m.where;
    throw FwError(std::to_string(matches.size()) + " files match " + Quote(which) + ": " + where);
  }
  Writer writer(matches.front().file, ffsFile);
  Bytes out = image.bytes;
  for (const Volume& v : image.volumes) {
    if (!Contains(v, matches.front().file)) continue;
    const Bytes fresh = writer.LayVolume(image.bytes.data() + v.offset, v);
    std::copy(fresh.begin(), fresh.end(), out.begin() + static_cast<std::ptrdiff_t>(v.offset));
  }
  // The result is read again as a whole, and must hold the new file once.
  const FlashImage check = ReadFlashImage(out);
  std::vector<Match> found;
  for (const Volume& v : check.volumes) FindIn(v, replacement.name, "", "", found);
  if (found.size() != 1) throw FwError("the result holds the new file " + std::to_string(found.size()) + " times");
  return out;
}

}  // namespace brisel_fw

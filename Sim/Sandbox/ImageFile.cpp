#include "Sim/Sandbox/ImageFile.h"

#include <algorithm>
#include <fstream>
#include <iterator>

#include "Sim/Common/SimError.h"

namespace sim {

namespace {

constexpr char kPatchSignature[] = "BRISEL_PATCH_PCD";
constexpr std::size_t kPatchSignatureSize = 16;
constexpr std::size_t kPatchRecordSize = 32;  // signature, 32-bit value at 16, 64-bit value at 24

void AddTarget(void* targets, UINT32 rva) { static_cast<std::vector<std::uint32_t>*>(targets)->push_back(rva); }

}  // namespace

std::string PeSection::Attributes() const {
  std::string out;
  const auto add = [&out](bool on, const char* what) {
    if (!on) return;
    if (!out.empty()) out += ", ";
    out += what;
  };
  add((characteristics & fwcore::kPeSectionCode) != 0, "code");
  add((characteristics & fwcore::kPeSectionInitializedData) != 0, "initialized data");
  add((characteristics & fwcore::kPeSectionUninitializedData) != 0, "uninitialized data");
  add((characteristics & fwcore::kPeSectionDiscardable) != 0, "discardable");
  add(Readable(), "read");
  add(Writable(), "write");
  add(Executable(), "execute");
  return out.empty() ? "none" : out;
}

PeImage PeImage::ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw SimInputError("cannot load image " + path.string() + ": no such file");
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  try {
    return Parse(std::move(bytes));
  } catch (const SimError& e) {
    throw SimInputError("cannot load image " + path.string() + ": " + e.what());
  }
}

PeImage PeImage::Parse(std::vector<std::uint8_t> file) {
  PeImage image;
  image.file_ = std::move(file);
  auto layout = std::make_shared<fwcore::PeLayout>();
  fwcore::Text problem;
  if (!fwcore::PeCheck(image.file_.data(), image.file_.size(), *layout, problem)) throw SimError(problem.Get());
  const fwcore::PeLayout& l = *layout;
  image.machine_ = l.Machine;
  image.fileCharacteristics_ = l.FileCharacteristics;
  image.subsystem_ = l.Subsystem;
  image.imageBase_ = l.ImageBase;
  image.sectionAlignment_ = l.SectionAlignment;
  image.fileAlignment_ = l.FileAlignment;
  image.sizeOfImage_ = l.SizeOfImage;
  image.sizeOfHeaders_ = l.SizeOfHeaders;
  image.entryRva_ = l.EntryPointRva;
  for (UINTN i = 0; i < l.SectionCount; ++i) {
    const fwcore::PeSection& s = l.Sections[i];
    image.sections_.push_back(
        {s.Name, s.VirtualAddress, s.VirtualSize, s.RawOffset, s.RawSize, s.FileSize, s.Characteristics});
  }
  fwcore::PeForEachDir64(image.file_.data(), l, &AddTarget, &image.dir64_);
  image.relocationBlocks_ = l.RelocationBlocks;
  image.absoluteEntries_ = l.AbsoluteEntries;
  image.relocationRva_ = l.RelocationRva;
  image.relocationSize_ = l.RelocationSize;
  image.layout_ = std::move(layout);
  return image;
}

const PeSection* PeImage::SectionAt(std::uint64_t rva, std::uint64_t size) const {
  for (const PeSection& s : sections_) {
    if (s.Holds(rva, size)) return &s;
  }
  return nullptr;
}

std::uint64_t PeImage::FileQword(std::uint32_t rva) const { return fwcore::PeFileQword(file_.data(), *layout_, rva); }

std::optional<std::uint32_t> PeImage::PatchRecordRva() const {
  for (const PeSection& s : sections_) {
    if (!s.Writable() || s.rawSize < kPatchRecordSize) continue;
    const auto begin = file_.begin() + s.rawOffset;
    const auto end = begin + (s.rawSize - (kPatchRecordSize - kPatchSignatureSize));
    const auto found = std::search(begin, end, kPatchSignature, kPatchSignature + kPatchSignatureSize);
    if (found != end) return s.virtualAddress + static_cast<std::uint32_t>(found - begin);
  }
  return std::nullopt;
}

}  // namespace sim

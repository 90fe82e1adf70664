#include "Tools/brisel-sim/ImageReport.h"
#include "Sim/Common/Hex.h"

#include <cstdio>
#include <string>

namespace brisel_sim {

namespace {

using sim::Hex;

// Pads on the right and never cuts: ".text" at width 10 gains five spaces, while a string of 10 or
// more comes back unchanged and touches the next column.
std::string Padded(std::string s, std::size_t width) {
  if (s.size() < width) s.resize(width, ' ');
  return s;
}

// An RVA outside every section gives "?" instead of following a null pointer.
std::string SectionNameAt(const sim::PeImage& image, std::uint32_t rva) {
  const sim::PeSection* s = image.SectionAt(rva);
  return s != nullptr ? s->name : std::string("?");
}

}  // namespace

void PrintImageReport(std::ostream& out, const std::filesystem::path& path, const sim::PeImage& image) {
  out << "Image:         " << path.string() << "\n";
  out << "File size:     " << image.Bytes().size() << " bytes\n";
  // The names in brackets are fixed text that fits only machine 0x8664 and subsystem 12, so images
  // with other values must be turned away before this call.
  out << "Format:        PE32+, machine " << Hex(image.Machine()) << " (x86-64), subsystem " << image.Subsystem()
      << " (EFI runtime driver)\n";
  out << "Size of image: " << image.SizeOfImage() << " bytes (" << Hex(image.SizeOfImage()) << "), headers "
      << image.SizeOfHeaders() << " bytes, sections aligned to " << image.SectionAlignment() << "\n";
  out << "Image base:    " << Hex(image.ImageBase()) << "\n";
  out << "Entry point:   RVA " << Hex(image.EntryPointRva()) << " (" << SectionNameAt(image, image.EntryPointRva())
      << ")\n";
  out << "Sections:      " << image.Sections().size() << "\n";
  // These widths must match those of the rows below, or the headings drift from their columns.
  out << "  " << Padded("Name", 10) << Padded("RVA", 10) << Padded("Size", 8) << Padded("In file", 9) << "Attributes\n";
  for (const sim::PeSection& s : image.Sections()) {
    out << "  " << Padded(s.name, 10) << Padded(Hex(s.virtualAddress), 10) << Padded(std::to_string(s.virtualSize), 8)
        << Padded(std::to_string(s.fileSize), 9) << s.Attributes() << "\n";
  }
  out << "Relocations:   " << image.Dir64Targets().size() << " DIR64 in " << image.RelocationBlocks()
      << (image.RelocationBlocks() == 1 ? " block" : " blocks") << " (" << image.AbsoluteEntries()
      << " ABSOLUTE padding), directory " << image.RelocationDirectorySize() << " bytes at RVA "
      << Hex(image.RelocationDirectoryRva()) << "\n";
  // The test is for presence, not value, so a record at RVA 0 would still be printed. The offsets
  // are fixed text and must follow the record's layout.
  if (const auto record = image.PatchRecordRva()) {
    out << "Patch record:  RVA " << Hex(*record) << " (" << SectionNameAt(image, *record)
        << "): print level at +16 (32-bit), no-table level at +24 (64-bit)\n";
  } else {
    out << "Patch record:  none\n";
  }
}

// ordered_json keeps keys in the order they are assigned here. Numbers stay plain integers, so
// machine 0x8664 appears as 34404.
nlohmann::ordered_json ImageReportJson(const std::filesystem::path& path, const sim::PeImage& image) {
  nlohmann::ordered_json j;
  j["image"] = path.string();
  j["file_size"] = image.Bytes().size();
  j["machine"] = image.Machine();
  j["subsystem"] = image.Subsystem();
  j["size_of_image"] = image.SizeOfImage();
  j["size_of_headers"] = image.SizeOfHeaders();
  j["section_alignment"] = image.SectionAlignment();
  j["image_base"] = image.ImageBase();
  j["entry_point"] = image.EntryPointRva();
  // Starting from an explicit array makes an image without sections give [] and not null.
  nlohmann::ordered_json sections = nlohmann::ordered_json::array();
  for (const sim::PeSection& s : image.Sections()) {
    nlohmann::ordered_json e;
    e["name"] = s.name;
    e["rva"] = s.virtualAddress;
    e["size"] = s.virtualSize;
    e["file_size"] = s.fileSize;
    e["characteristics"] = s.characteristics;
    e["attributes"] = s.Attributes();
    sections.push_back(e);
  }
  j["sections"] = sections;
  j["relocations"] = image.Dir64Targets().size();
  j["relocation_blocks"] = image.RelocationBlocks();
  const auto record = image.PatchRecordRva();
  // The key is present even without a record, with null as its value.
  j["patch_record"] = record ? nlohmann::ordered_json(*record) : nlohmann::ordered_json(nullptr);
  return j;
}

}  // namespace brisel_sim

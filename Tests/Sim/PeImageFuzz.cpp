// libFuzzer target of the PE32+ image loader: any bytes are either a
// checked image, whose sections, relocations and patch record then read
// only what lies inside the file, or a refusal with a reason. A checked
// image is then loaded as the simulator loads it (Sim/Sandbox/ImageModule.h): mapped
// at a fresh address with its sections' protections and relocated, then
// moved and relocated again; each time the mapped bytes must be the file's,
// and each relocated location the file's value plus the distance the image
// moved from its image base. It is never entered. A crash, an out-of-bounds
// access (AddressSanitizer), undefined behaviour or a wrong byte is a
// finding. Seeded with the built images; CTest runs it for a bounded time,
// and replays the inputs kept in fuzz/pe-image/ with every build.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Sim/Sandbox/ImageModule.h"
#include "Sim/Sandbox/ImageFile.h"
#include "Sim/Common/SimError.h"

namespace {

[[noreturn]] void Finding() { __builtin_trap(); }

// The parsed image, read as the loader reads it.
void ReadParsed(const sim::PeImage& image) {
  unsigned sum = 0;
  for (const sim::PeSection& s : image.Sections()) {
    if (s.rawSize != 0) sum += image.Bytes()[s.rawOffset + s.rawSize - 1];
    if (s.virtualAddress + std::uint64_t{s.virtualSize} > image.SizeOfImage()) Finding();
  }
  for (const std::uint32_t target : image.Dir64Targets()) sum += static_cast<unsigned>(image.FileQword(target));
  if (const auto record = image.PatchRecordRva()) sum += *record;
  if (image.SectionAt(image.EntryPointRva()) == nullptr) Finding();
  volatile unsigned sink = sum;
  (void)sink;
}

// A file the loader opens by name: the input in memory, reached through
// /proc/self/fd.
class MemoryFile {
 public:
  MemoryFile() : fd_(memfd_create("pe-image-fuzz", MFD_CLOEXEC)) {
    if (fd_ < 0) Finding();
  }
  std::string Hold(const std::uint8_t* data, std::size_t size) {
    if (ftruncate(fd_, 0) != 0 || pwrite(fd_, data, size, 0) != static_cast<ssize_t>(size)) Finding();
    return "/proc/self/fd/" + std::to_string(fd_);
  }

 private:
  int fd_;
};

// The mapped image at base against the file: the headers and each
// accessible section hold the file's bytes (zero past a section's data, as
// far as the check looks), except where a relocation applies, where the
// location holds the file's value plus the distance from the image base.
// Locations that more than one relocation covers (the same target twice,
// or overlapping targets) are left out: what a second relocation of a
// location means is a choice of the loader, not a fact of the file.
void CheckMapped(const sim::PeImage& image, std::uintptr_t base) {
  const auto at = [&](std::uint64_t rva) { return reinterpret_cast<const std::uint8_t*>(base + rva); };
  std::vector<std::uint32_t> targets = image.Dir64Targets();
  std::sort(targets.begin(), targets.end());
  const auto relocated = [&](std::uint64_t rva) {
    const auto after = std::upper_bound(targets.begin(), targets.end(), rva);
    return after != targets.begin() && *std::prev(after) + std::uint64_t{8} > rva;
  };
  const auto accessible = [](const sim::PeSection& s) { return s.Readable() || s.Writable() || s.Executable(); };

  if (std::memcmp(at(0), image.Bytes().data(), image.SizeOfHeaders()) != 0) Finding();
  for (const sim::PeSection& s : image.Sections()) {
    if (!accessible(s)) continue;
    const std::uint32_t checked = std::min<std::uint32_t>(s.virtualSize, s.rawSize + 64);
    for (std::uint32_t i = 0; i < checked; ++i) {
      const std::uint64_t rva = std::uint64_t{s.virtualAddress} + i;
      if (relocated(rva)) continue;
      if (*at(rva) != (i < s.rawSize ? image.Bytes()[s.rawOffset + i] : 0)) Finding();
    }
  }
  const std::uint64_t delta = base - image.ImageBase();
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const std::uint32_t t = targets[i];
    const bool shared = (i > 0 && targets[i - 1] + 8 > t) || (i + 1 < targets.size() && t + 8 > targets[i + 1]);
    const sim::PeSection* s = image.SectionAt(t, 8);
    if (shared || s == nullptr || !accessible(*s)) continue;
    std::uint64_t value = 0;
    std::memcpy(&value, at(t), sizeof value);
    if (value != image.FileQword(t) + delta) Finding();
  }
}

void LoadAndMove(const sim::PeImage& image, const std::uint8_t* data, std::size_t size) {
  static MemoryFile file;
  sim::ImageModule module(file.Hold(data, size));
  module.Open();
  CheckMapped(module.File(), module.Base());
  if (module.EntryPoint() == nullptr || !module.ContainsCode(reinterpret_cast<void*>(module.EntryPoint()), 1)) {
    Finding();
  }
  const std::uintptr_t loaded = module.Base();
  module.PrepareMove();
  void* entry = reinterpret_cast<void*>(module.EntryPoint());
  const auto moved = reinterpret_cast<std::uintptr_t>(module.Translate(entry));
  module.Move();
  if (module.PreviousBase() != loaded || module.Base() == loaded || moved != module.Base() + image.EntryPointRva()) {
    Finding();
  }
  CheckMapped(module.File(), module.Base());
  module.Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> bytes(data, data + size);
  try {
    const sim::PeImage image = sim::PeImage::Parse(bytes);
    ReadParsed(image);
    LoadAndMove(image, data, size);
  } catch (const sim::SimError& e) {
    if (e.what()[0] == '\0') Finding();  // a refusal always says why
  }
  return 0;
}

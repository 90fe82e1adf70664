// libFuzzer target of the PE32+ image checker: any bytes are either a
// checked image, whose sections, relocations and patch record then read
// only what lies inside the file, or a refusal with a reason. A crash, an
// out-of-bounds read (AddressSanitizer) or undefined behaviour is a finding.
// Seeded with the built images; CTest runs it for a bounded time.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "Sim/PeImage.h"
#include "Sim/SimError.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const sim::PeImage image = sim::PeImage::Parse(std::vector<std::uint8_t>(data, data + size));
    // What the loader reads next: each section's raw bytes, the unrelocated
    // values at the relocation targets, the patch record.
    unsigned sum = 0;
    for (const sim::PeSection& s : image.Sections()) {
      if (s.rawSize != 0) sum += image.Bytes()[s.rawOffset + s.rawSize - 1];
      if (s.virtualAddress + std::uint64_t{s.virtualSize} > image.SizeOfImage()) __builtin_trap();
    }
    for (const std::uint32_t target : image.Dir64Targets()) sum += static_cast<unsigned>(image.FileQword(target));
    if (const auto record = image.PatchRecordRva()) sum += *record;
    if (image.SectionAt(image.EntryPointRva()) == nullptr) __builtin_trap();
    volatile unsigned sink = sum;
    (void)sink;
  } catch (const sim::SimError& e) {
    if (e.what()[0] == '\0') __builtin_trap();  // a refusal always says why
  }
  return 0;
}

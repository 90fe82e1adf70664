// libFuzzer target of brisel-fw's volume reader: any bytes are either read
// as a flash image (volumes, files, sections, the volumes nested in them,
// LZMA sections decoded) and listed, or refused with a FwError. An image
// that reads then has its first file replaced by a small driver file: the
// result is refused, or it is the image's size and reads again (ReplaceFile
// reads its result before it returns it). A crash, an out-of-bounds access
// (AddressSanitizer), undefined behaviour, another exception or a result
// of another size is a finding. Seeded with the hand-made images of
// FlashFixtures.h (BriselFlashSeeds writes them); CTest runs it for a
// bounded time, and replays the seeds and the kept inputs with every build.
#include <cstddef>
#include <cstdint>
#include <string>

#include "Tools/brisel-fw/FirmwareFile.h"
#include "Tools/brisel-fw/FlashImage.h"

namespace {

[[noreturn]] void Finding() { __builtin_trap(); }

const brisel_fw::Bytes& SmallDriverFile() {
  static const brisel_fw::Bytes file = [] {
    brisel_fw::FirmwareFileContent content;
    content.pe32.assign(64, 0xCC);
    content.version = "1";
    return brisel_fw::BriselFirmwareFile(content);
  }();
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  brisel_fw::FlashImage image;
  try {
    image = brisel_fw::ReadFlashImage(brisel_fw::Bytes(data, data + size));
  } catch (const brisel_fw::FwError&) {
    return 0;
  }
  if (image.volumes.empty() || brisel_fw::ListFlashImage(image).empty()) Finding();
  for (const brisel_fw::Volume& v : image.volumes) {
    if (v.offset + v.length > size) Finding();
    for (const brisel_fw::File& f : v.files) {
      if (f.offset + f.size > v.length) Finding();
      if (f.type == 0xF0 || f.deleted) continue;
      try {
        const brisel_fw::Bytes out = brisel_fw::ReplaceFile(image, f.name.ToString(), SmallDriverFile());
        if (out.size() != size) Finding();
      } catch (const brisel_fw::FwError&) {
      }
      return 0;
    }
  }
  return 0;
}

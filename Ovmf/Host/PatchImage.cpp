// brisel-patch-image: writes a copy of a Brisel PE32+ image with its
// patchable print level values replaced, as firmware build tools patch a
// built module. The values live in the image's record of patchable values
// in .data: the 16-byte signature "BRISEL_PATCH_PCD", then
// PcdDebugPrintErrorLevel (32 bits) at offset 16 and
// PcdDebugPrintErrorLevelNoTable (64 bits) at offset 24, little-endian
// (cmake/BriselModule.cmake describes the record).
//
//   brisel-patch-image INPUT OUTPUT NAME=VALUE...
//
// Exit status 0 when written, 2 for bad usage, 1 when the input is not an
// image with exactly one record.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr char kSignature[] = "BRISEL_PATCH_PCD";
constexpr std::size_t kSignatureSize = sizeof kSignature - 1;

struct Field {
  const char* name;
  std::size_t offset;
  std::size_t size;
};

constexpr Field kFields[] = {
    {"PcdDebugPrintErrorLevel", 16, 4},
    {"PcdDebugPrintErrorLevelNoTable", 24, 8},
};

int Usage(const std::string& why) {
  std::fprintf(stderr,
               "brisel-patch-image: %s\n"
               "usage: brisel-patch-image INPUT OUTPUT NAME=VALUE...\n"
               "  NAME: PcdDebugPrintErrorLevel (32 bits) or PcdDebugPrintErrorLevelNoTable (64 bits)\n",
               why.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return Usage("too few arguments");
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "brisel-patch-image: cannot read %s\n", argv[1]);
    return 1;
  }
  std::vector<std::uint8_t> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (image.size() < 2 || image[0] != 'M' || image[1] != 'Z') {
    std::fprintf(stderr, "brisel-patch-image: %s is not a PE image (no MZ header)\n", argv[1]);
    return 1;
  }

  const auto first = std::search(image.begin(), image.end(), kSignature, kSignature + kSignatureSize);
  if (first == image.end() ||
      std::search(first + 1, image.end(), kSignature, kSignature + kSignatureSize) != image.end()) {
    std::fprintf(stderr, "brisel-patch-image: %s does not hold exactly one record \"%s\"\n", argv[1], kSignature);
    return 1;
  }
  const std::size_t record = static_cast<std::size_t>(first - image.begin());

  for (int i = 3; i < argc; ++i) {
    const std::string arg = argv[i];
    const std::size_t eq = arg.find('=');
    if (eq == std::string::npos) return Usage("'" + arg + "' is not NAME=VALUE");
    const std::string name = arg.substr(0, eq);
    const Field* field =
        std::find_if(std::begin(kFields), std::end(kFields), [&](const Field& f) { return name == f.name; });
    if (field == std::end(kFields)) return Usage("no patchable value named " + name);
    char* end = nullptr;
    const std::string text = arg.substr(eq + 1);
    const unsigned long long value = std::strtoull(text.c_str(), &end, 0);
    if (text.empty() || *end != '\0' || (field->size < 8 && value >> (8 * field->size) != 0)) {
      return Usage("'" + text + "' is not a " + std::to_string(8 * field->size) + "-bit number");
    }
    if (record + field->offset + field->size > image.size()) {
      std::fprintf(stderr, "brisel-patch-image: the record runs past the end of %s\n", argv[1]);
      return 1;
    }
    for (std::size_t b = 0; b < field->size; ++b) {
      image[record + field->offset + b] = static_cast<std::uint8_t>(value >> (8 * b));
    }
  }

  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  if (!out) {
    std::fprintf(stderr, "brisel-patch-image: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}

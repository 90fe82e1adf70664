// Writes the hand-made flash images of FlashFixtures.h into a folder: the
// seeds of the volume reader's fuzz target (FlashImageFuzz.cpp).
#include <cstdio>
#include <string>

#include "Tests/Tools/FlashFixtures.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  using namespace flashfixtures;
  const struct {
    const char* name;
    Bytes bytes;
  } seeds[] = {
      {"two-volumes-lzma-nested.fd", Image()},
      {"inner-volume.fd", InnerVolume()},
      {"polarity-zero.fd", SecondVolume()},
  };
  for (const auto& seed : seeds) {
    const std::string path = std::string(argv[1]) + "/" + seed.name;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || std::fwrite(seed.bytes.data(), 1, seed.bytes.size(), f) != seed.bytes.size() ||
        std::fclose(f) != 0) {
      std::fprintf(stderr, "%s: cannot be written\n", path.c_str());
      return 1;
    }
  }
  return 0;
}

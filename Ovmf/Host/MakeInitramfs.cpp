// brisel-initramfs: writes the initial RAM file system that the OVMF kernel
// cases boot: an uncompressed cpio archive in the "newc" format that the
// kernel unpacks into its root file system, holding
//   /dev/console  character device 5:1, so that init has a console
//   /sys          where init mounts sysfs
//   /proc         where init mounts proc (for /proc/sysrq-trigger)
//   /init         the program given (the kernel runs it as process 1)
//
//   brisel-initramfs OUTPUT INIT_PROGRAM
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

struct Entry {
  std::string name;
  std::uint32_t mode;
  std::uint32_t rdevMajor = 0;
  std::uint32_t rdevMinor = 0;
  std::vector<char> data;
};

void Pad4(std::string& out) {
  while (out.size() % 4 != 0) out += '\0';
}

// One member: the 110-byte ASCII header (magic 070701 and thirteen 8-digit
// hexadecimal fields), the name with its NUL, then the data, each padded to
// a multiple of 4 bytes.
void Append(std::string& out, const Entry& e, std::uint32_t inode) {
  const std::uint32_t fields[13] = {inode,
                                    e.mode,
                                    0,  // uid
                                    0,  // gid
                                    (e.mode & 0170000) == 0040000 ? 2u : 1u,
                                    0,  // mtime: the archive is reproducible
                                    static_cast<std::uint32_t>(e.data.size()),
                                    0,
                                    0,
                                    e.rdevMajor,
                                    e.rdevMinor,
                                    static_cast<std::uint32_t>(e.name.size() + 1),
                                    0};
  out += "070701";
  for (std::uint32_t f : fields) {
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08X", f);
    out += hex;
  }
  out += e.name;
  out += '\0';
  Pad4(out);
  out.append(e.data.begin(), e.data.end());
  Pad4(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: brisel-initramfs OUTPUT INIT_PROGRAM\n");
    return 2;
  }
  std::ifstream in(argv[2], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "brisel-initramfs: cannot read %s\n", argv[2]);
    return 1;
  }
  std::vector<char> init((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  const std::vector<Entry> entries = {
      {"dev", 0040755, 0, 0, {}},  {"dev/console", 0020600, 5, 1, {}}, {"sys", 0040755, 0, 0, {}},
      {"proc", 0040755, 0, 0, {}}, {"init", 0100755, 0, 0, init},      {"TRAILER!!!", 0, 0, 0, {}},
  };
  std::string archive;
  std::uint32_t inode = 1;
  for (const Entry& e : entries) Append(archive, e, e.mode == 0 ? 0 : inode++);

  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out.write(archive.data(), static_cast<std::streamsize>(archive.size()));
  if (!out) {
    std::fprintf(stderr, "brisel-initramfs: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}

// brisel-fw: Brisel's firmware file, and flash images that hold it.
//
//   brisel-fw ffs IMAGE.efi -o FILE.ffs [--inf FILE.inf]   the firmware file of an image
//   brisel-fw depex -o FILE.depex                          its dependency expression
//   brisel-fw list FD                                      volumes, files, nested volumes
//   brisel-fw replace FD --file NAME|GUID --with FILE.ffs -o OUT.fd
//
// Exit status: 0 done; 1 refused (an input that is not understood, a file
// that is absent or named twice, a result that does not fit, a file that
// cannot be read or written), with one line on stderr; 2 bad usage. An
// output file is written whole or not at all.
#include <CLI/CLI.hpp>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "Tools/brisel-fw/FirmwareFile.h"
#include "Tools/brisel-fw/FlashImage.h"

namespace {

using brisel_fw::Bytes;
using brisel_fw::FwError;

// Larger than any flash part or image this tool is meant for.
constexpr std::uintmax_t kMaxInputBytes = std::uintmax_t{256} << 20;

Bytes ReadInput(const std::string& path) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  if (error) throw FwError(path + ": " + error.message());
  if (size > kMaxInputBytes) throw FwError(path + ": larger than " + brisel_fw::Hex(kMaxInputBytes) + " bytes");
  std::ifstream in(path, std::ios::binary);
  Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.eof() && in.fail()) throw FwError(path + ": cannot be read");
  return bytes;
}

// Written to a new file beside path, then renamed over it: a reader of
// path sees the old file or the whole new one, never a part.
void WriteOutput(const std::string& path, const std::string& bytes) {
  const std::filesystem::path target(path);
  std::string temp = (target.has_parent_path() ? target.parent_path() / "" : std::filesystem::path()).string() + "." +
                     target.filename().string() + ".XXXXXX";
  const int fd = mkstemp(temp.data());
  if (fd < 0) throw FwError(path + ": cannot be written (" + std::strerror(errno) + ")");
  std::size_t done = 0;
  bool ok = true;
  while (ok && done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  const int writeErrno = errno;
  ok = ok && fchmod(fd, 0644) == 0;
  ok = close(fd) == 0 && ok;
  if (!ok || std::rename(temp.c_str(), path.c_str()) != 0) {
    const int error = ok ? errno : writeErrno;
    unlink(temp.c_str());
    throw FwError(path + ": cannot be written (" + std::strerror(error) + ")");
  }
}

// The PE32+ image of an EFI runtime driver (subsystem 12), as far as the
// headers tell: what a DRIVER file of a DXE runtime driver must hold.
void CheckRuntimeDriverImage(const std::string& path, const Bytes& b) {
  constexpr std::size_t kPeOffset = 0x3C, kMagic = 24, kSubsystem = 24 + 68;
  constexpr std::uint16_t kPe32PlusMagic = 0x20B, kEfiRuntimeDriver = 12;
  const auto at = [&](std::size_t offset, std::size_t size) { return offset <= b.size() && size <= b.size() - offset; };
  if (!at(0, 0x40) || b[0] != 'M' || b[1] != 'Z') throw FwError(path + ": not a PE32+ image (no MZ header)");
  const std::size_t pe = brisel_fw::Le32(b.data() + kPeOffset);
  if (!at(pe, kSubsystem + 2) || brisel_fw::Le32(b.data() + pe) != 0x00004550) {
    throw FwError(path + ": not a PE32+ image (no PE header)");
  }
  if (brisel_fw::Le16(b.data() + pe + kMagic) != kPe32PlusMagic) throw FwError(path + ": a PE image, not PE32+");
  const std::uint16_t subsystem = brisel_fw::Le16(b.data() + pe + kSubsystem);
  if (subsystem != kEfiRuntimeDriver) {
    throw FwError(path + ": subsystem " + std::to_string(subsystem) + ", not an EFI runtime driver's (12)");
  }
}

brisel_fw::FlashImage ReadImage(const std::string& path) {
  Bytes bytes = ReadInput(path);
  try {
    return brisel_fw::ReadFlashImage(std::move(bytes));
  } catch (const FwError& e) {
    throw FwError(path + ": " + e.what());
  }
}

void WriteOutput(const std::string& path, const Bytes& bytes) {
  WriteOutput(path, std::string(bytes.begin(), bytes.end()));
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"brisel-fw: Brisel's PI firmware file, and flash images that hold it"};
  app.require_subcommand(1);

  std::string image, ffsOut, infOut, version = "1.0";
  auto* ffs = app.add_subcommand("ffs",
                                 "Write the PI firmware file (DRIVER: DXE_DEPEX, PE32, USER_INTERFACE "
                                 "\"Brisel\", VERSION) of a PE32+ image of Brisel");
  ffs->add_option("IMAGE", image, "The PE32+ image")->required();
  ffs->add_option("-o", ffsOut, "The firmware file to write")->required();
  ffs->add_option("--inf", infOut,
                  "Also write the binary module description (INF) that names IMAGE and Brisel.depex beside it");
  ffs->add_option("--version", version, "The VERSION section's text")->capture_default_str();

  std::string depexOut;
  auto* depex = app.add_subcommand("depex",
                                   "Write the dependency expression of the firmware file (its DXE_DEPEX "
                                   "section's payload)");
  depex->add_option("-o", depexOut, "The file to write")->required();

  std::string flash;
  auto* list = app.add_subcommand("list",
                                  "List every firmware volume of a flash image, the files in each (GUID, "
                                  "type, user-interface name, size) and the volumes nested in them");
  list->add_option("FD", flash, "The flash image")->required();

  std::string which, with, out;
  auto* replace = app.add_subcommand(
      "replace", "Replace one file of a flash image, laying out again every volume, section and file around it");
  replace->add_option("FD", flash, "The flash image")->required();
  replace->add_option("--file", which, "The file to replace: its GUID or its user-interface name")->required();
  replace->add_option("--with", with, "The firmware file to put in its place")->required();
  replace->add_option("-o", out, "The flash image to write")->required();

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);
    // An argument nobody took (an unknown command) says more than the
    // missing command it caused.
    const std::vector<std::string> extra = app.remaining();
    std::string what = extra.empty()
                           ? std::string(e.what())
                           : "unexpected argument '" + extra.front() + "' (commands: ffs, depex, list, replace)";
    for (char& c : what) {
      if (c == '\n') c = ' ';
    }
    std::cerr << "brisel-fw: " << what << " (brisel-fw --help)\n";
    return 2;
  }

  try {
    if (ffs->parsed()) {
      brisel_fw::FirmwareFileContent content;
      content.pe32 = ReadInput(image);
      CheckRuntimeDriverImage(image, content.pe32);
      content.version = version;
      WriteOutput(ffsOut, brisel_fw::BriselFirmwareFile(content));
      if (!infOut.empty()) {
        WriteOutput(infOut,
                    brisel_fw::BriselInf(std::filesystem::path(image).filename().string(), "Brisel.depex", version));
      }
    } else if (depex->parsed()) {
      WriteOutput(depexOut, brisel_fw::BriselDepex());
    } else if (list->parsed()) {
      std::cout << brisel_fw::ListFlashImage(ReadImage(flash));
    } else if (replace->parsed()) {
      const Bytes replacement = ReadInput(with);
      try {
        brisel_fw::ReadFirmwareFile(replacement);
      } catch (const FwError& e) {
        throw FwError(with + ": " + e.what());
      }
      const brisel_fw::FlashImage fd = ReadImage(flash);
      Bytes result;
      try {
        result = brisel_fw::ReplaceFile(fd, which, replacement);
      } catch (const FwError& e) {
        throw FwError(flash + ": " + e.what());
      }
      WriteOutput(out, result);
    }
  } catch (const FwError& e) {
    std::cerr << "brisel-fw: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

// The PE32+ loader with the driver's shipping image: sections mapped with
// their own protections, every relocation applied for where the image
// landed, fresh static data at every load, the same behaviour at two load
// addresses, the patch record's fields, and the move at the switch to
// virtual addresses (relocated again, old copy inaccessible, the firmware's
// ResetSystem entry converted).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>

#include "Sim/Sandbox/ImageDriver.h"
#include "Sim/Machine/Machine.h"
#include "Tests/Sim/Readable.h"
#include "Tests/TempFiles.h"

namespace {

using ::testing::HasSubstr;

#ifdef BRISEL_DEFAULT_IMAGE

constexpr char kLevel[] = "_gPcd_BinaryPatch_PcdDebugPrintErrorLevel";
constexpr char kLevelNoTable[] = "_gPcd_BinaryPatch_PcdDebugPrintErrorLevelNoTable";

// The protection of the mapping holding address, as /proc/PROCESS/maps
// shows it ("r-xs"), or "" when nothing is mapped there.
std::string ProtectionAt(std::uintptr_t address, const std::string& process = "self") {
  std::ifstream maps("/proc/" + process + "/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream in(line);
    std::string range, perms;
    in >> range >> perms;
    const auto dash = range.find('-');
    const std::uintptr_t begin = std::stoull(range.substr(0, dash), nullptr, 16);
    const std::uintptr_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
    if (address >= begin && address < end) return perms;
  }
  return "";
}

// Whether the byte at address can be read (the kernel copies it into a pipe
// or refuses with EFAULT; the test process does not fault).
using memtest::Readable;

std::uint64_t Qword(std::uintptr_t address) {
  std::uint64_t v;
  std::memcpy(&v, reinterpret_cast<const void*>(address), sizeof v);
  return v;
}

// In the image's process each section has its own protection; in this
// process the image's copy is never executable.
TEST(ImageModule, EachSectionHasItsOwnProtection) {
  auto owned = sim::ImageDriver::FromPath(BRISEL_DEFAULT_IMAGE);
  sim::ImageModule& image = owned->Module();
  sim::Machine m(std::move(owned));
  m.Load();
  ASSERT_GT(m.ImageProcessId(), 0);
  const std::string process = std::to_string(m.ImageProcessId());
  const std::map<std::string, std::pair<std::string, std::string>> expected = {{".text", {"r-xs", "r--s"}},
                                                                               {".rdata", {"r--s", "r--s"}},
                                                                               {".data", {"rw-s", "rw-s"}},
                                                                               {".reloc", {"r--s", "r--s"}}};
  EXPECT_EQ(ProtectionAt(image.Base(), process), "r--s");  // the headers
  EXPECT_EQ(ProtectionAt(image.Base()), "r--s");
  for (const sim::PeSection& s : image.File().Sections()) {
    ASSERT_EQ(expected.count(s.name), 1u) << "unexpected section " << s.name;
    for (const std::uintptr_t at :
         {image.Base() + s.virtualAddress, image.Base() + s.virtualAddress + s.virtualSize - 1}) {
      EXPECT_EQ(ProtectionAt(at, process), expected.at(s.name).first) << s.name;
      EXPECT_EQ(ProtectionAt(at), expected.at(s.name).second) << s.name;
    }
  }
  EXPECT_TRUE(image.ContainsCode(reinterpret_cast<const void*>(image.EntryPoint()), 1));
  EXPECT_FALSE(image.ContainsCode(reinterpret_cast<const void*>(image.Base()), 1));
}

TEST(ImageModule, EveryRelocationPointsIntoTheImageWhereItLanded) {
  sim::ImageModule image(BRISEL_DEFAULT_IMAGE);
  image.Open();
  const sim::PeImage& f = image.File();
  ASSERT_NE(image.Base(), f.ImageBase());
  ASSERT_FALSE(f.Dir64Targets().empty());
  for (const std::uint32_t target : f.Dir64Targets()) {
    const std::uint64_t value = Qword(image.Base() + target);
    EXPECT_EQ(value - image.Base(), f.FileQword(target) - f.ImageBase()) << "at RVA " << target;
    EXPECT_TRUE(image.Contains(reinterpret_cast<const void*>(value))) << "at RVA " << target;
  }
}

TEST(ImageModule, ThePatchRecordsFieldsGoByTheHostBuildsNames) {
  sim::ImageModule image(BRISEL_DEFAULT_IMAGE);
  image.Open();
  const auto record = image.File().PatchRecordRva();
  ASSERT_TRUE(record.has_value());
  const std::uintptr_t at = image.Base() + *record;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(at), 16), "BRISEL_PATCH_PCD");
  const auto level = image.Symbol(kLevel);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(level.address), at + 16);
  EXPECT_EQ(level.size, 4u);
  const auto noTable = image.Symbol(kLevelNoTable);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(noTable.address), at + 24);
  EXPECT_EQ(noTable.size, 8u);
  EXPECT_EQ(image.Symbol("_ModuleEntryPoint").address, nullptr);
}

TEST(ImageModule, EveryOpenStartsFromTheFile) {
  sim::ImageModule image(BRISEL_DEFAULT_IMAGE);
  image.Open();
  auto* level = static_cast<std::uint32_t*>(image.Symbol(kLevel).address);
  ASSERT_NE(level, nullptr);
  const std::uint32_t atLoad = *level;
  *level = atLoad ^ 0xA5A5A5A5u;
  image.Close();
  EXPECT_FALSE(image.IsOpen());
  image.Open();
  EXPECT_EQ(*static_cast<std::uint32_t*>(image.Symbol(kLevel).address), atLoad);
}

TEST(ImageModule, EveryLoadAndEveryMoveGetsAPlaceNoEarlierImageHad) {
  std::vector<std::uintptr_t> places;
  for (int run = 0; run < 3; ++run) {
    sim::ImageModule image(BRISEL_DEFAULT_IMAGE);
    image.Open();
    places.push_back(image.Base());
    image.PrepareMove();
    image.Move();
    places.push_back(image.Base());
    EXPECT_FALSE(Readable(image.PreviousBase()));
  }
  for (std::size_t i = 0; i < places.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) EXPECT_NE(places[i], places[j]) << i << " and " << j;
  }
  // A place given back is inaccessible again.
  EXPECT_EQ(ProtectionAt(places.back()), "---p");
}

TEST(ImageModule, ASpoiltFileIsRefusedWhenTheMachineLoadsIt) {
  std::ifstream in(BRISEL_DEFAULT_IMAGE, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string path = testfiles::TempPath("spoilt.efi");
  std::ofstream(path, std::ios::binary) << bytes.substr(0, 508);
  sim::Machine m(sim::ImageDriver::FromPath(path));
  try {
    m.Load();
    FAIL() << "loaded";
  } catch (const sim::SimError& e) {
    EXPECT_EQ(
        std::string(e.what()),
        "cannot load image " + path + ": truncated: the headers (512 bytes) run past the end of the file (508 bytes)");
  }
  EXPECT_TRUE(m.Trace().Entries().empty());
}

// One scenario's observable result: every trace entry but its time, what the
// UARTs sent, how it ended.
struct Observed {
  std::vector<sim::TraceEntry> trace;
  std::string com1, com2;
  sim::Outcome outcome;
  std::optional<EFI_STATUS> loadStatus;
  bool operator==(const Observed&) const = default;
};

// Runs a scenario on a fresh load; base: where the image was.
Observed RunLoaded(const sim::ScenarioSetup& setup, bool reset, std::uintptr_t& base) {
  auto image = sim::ImageDriver::FromPath(BRISEL_DEFAULT_IMAGE);
  sim::ImageModule* loader = &image->Module();
  sim::Machine m(std::move(image), setup);
  m.Load();
  base = loader->Base();
  if (reset) m.ResetSystem(EfiResetWarm);
  return {m.Trace().Entries(), m.Serial(0x3F8).text, m.Serial(0x2F8).text, m.Result(), m.LoadStatus()};
}

TEST(ImageModule, AtTwoLoadAddressesTheDriverBehavesTheSame) {
  sim::ScenarioSetup warm;
  warm.coldResetNeeded = 1;
  warm.coldResetFullReset = true;
  warm.cmos[0x7A] = 0x40;  // messages on: the print formatter's tables are relocated data
  sim::ScenarioSetup failedInstall;
  failedInstall.failResetProtocolInstall = true;
  for (const auto& [setup, reset] : {std::pair{warm, true}, std::pair{failedInstall, false}}) {
    std::uintptr_t first = 0, second = 0;
    const Observed a = RunLoaded(setup, reset, first);
    const Observed b = RunLoaded(setup, reset, second);
    EXPECT_NE(first, second);
    EXPECT_FALSE(a.trace.empty());
    EXPECT_TRUE(a == b) << "the traces differ: " << a.trace.size() << " and " << b.trace.size() << " entries";
    if (reset) {
      EXPECT_EQ(a.outcome, sim::Outcome::FullReset);
      EXPECT_THAT(a.com1, HasSubstr("ResetSystem invoked"));
    } else {
      EXPECT_THAT(a.com1, HasSubstr("ASSERT"));
    }
  }
}

TEST(ImageModule, TheSwitchToVirtualAddressesMovesTheImage) {
  auto owned = sim::ImageDriver::FromPath(BRISEL_DEFAULT_IMAGE);
  sim::ImageModule& image = owned->Module();
  sim::Machine m(std::move(owned));
  m.Load();
  ASSERT_EQ(m.ExitBootServices(), sim::Outcome::Loaded);
  const std::uintptr_t before = image.Base();
  const auto entryBefore = reinterpret_cast<std::uintptr_t>(m.GetFirmware().RuntimeServices()->ResetSystem);
  ASSERT_TRUE(m.ResetSystemReplaced());
  const std::uint32_t crc = m.GetFirmware().RuntimeServices()->Hdr.CRC32;

  ASSERT_EQ(m.SetVirtualAddressMap(), sim::Outcome::Loaded);
  const std::uintptr_t moved = image.Base();
  EXPECT_NE(moved, before);
  EXPECT_EQ(image.PreviousBase(), before);
  // The firmware converted its table's entry and sealed the table again.
  const auto entryAfter = reinterpret_cast<std::uintptr_t>(m.GetFirmware().RuntimeServices()->ResetSystem);
  EXPECT_EQ(entryAfter - moved, entryBefore - before);
  EXPECT_TRUE(m.ResetSystemReplaced());
  EXPECT_NE(m.GetFirmware().RuntimeServices()->Hdr.CRC32, crc);
  EXPECT_EQ(m.GetFirmware().RuntimeServices()->Hdr.CRC32, [&] {
    EFI_RUNTIME_SERVICES copy = *m.GetFirmware().RuntimeServices();
    copy.Hdr.CRC32 = 0;
    return sim::Crc32(&copy, sizeof copy);
  }());
  // The old copy is gone; the new one holds every relocation of read-only
  // data for its own address.
  EXPECT_FALSE(Readable(before));
  EXPECT_FALSE(Readable(entryBefore));
  EXPECT_EQ(ProtectionAt(entryBefore), "---p");
  EXPECT_TRUE(Readable(entryAfter));
  for (const std::uint32_t target : image.File().Dir64Targets()) {
    if (image.File().SectionAt(target)->Writable()) continue;
    EXPECT_EQ(Qword(moved + target) - moved, image.File().FileQword(target) - image.File().ImageBase());
  }
  // The runtime library converted its pointer, which is the firmware's and
  // keeps its address.
  const auto converts = m.Trace().OfKind(sim::TraceKind::Service);
  const auto convert = std::find_if(converts.begin(), converts.end(),
                                    [](const sim::TraceEntry& e) { return e.name == "ConvertPointer"; });
  ASSERT_NE(convert, converts.end());
  EXPECT_EQ(convert->status, EFI_SUCCESS);
  EXPECT_EQ(convert->value, reinterpret_cast<std::uintptr_t>(m.GetFirmware().RuntimeServices()));

  // The reset runs on the moved image.
  EXPECT_EQ(m.ResetSystem(EfiResetCold), sim::Outcome::ColdReset);
  EXPECT_EQ(m.Trace().Io({0xCF9}), (std::vector<sim::TraceEntry>{sim::Out8(0xCF9, 0x02), sim::Out8(0xCF9, 0x06)}));
}

#endif  // BRISEL_DEFAULT_IMAGE

}  // namespace

// brisel-fw on the flash image that Debian's ovmf package ships
// (OVMF_CODE_4M.fd): Brisel's firmware file put in place of OVMF's own
// reset driver, which lies in the DXE volume inside the LZMA-compressed
// section of the image's main volume. The judge is UEFIExtract (Debian's
// uefitool-cli), which we did not write: its report of the rebuilt image
// differs from its report of the original only in Brisel's file and in what
// encloses it.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "Tests/Tools/BriselFwRun.h"

namespace fwtest {
namespace {

const std::string kOvmfCode = std::string(BRISEL_OVMF_FIRMWARE_DIR) + "/OVMF_CODE_4M.fd";
const std::string kFfs = std::string(BRISEL_IMAGE_DIR) + "/Brisel-default.ffs";
const std::string kEfi = std::string(BRISEL_IMAGE_DIR) + "/Brisel-default.efi";

// One row of UEFIExtract's report: Type | Subtype | Base | Size | CRC32 |
// Name, the name's leading dashes giving the depth.
struct Row {
  std::string type, subtype, base, size, crc, name;
  int depth = 0;
  std::string text;
};

std::string Trim(const std::string& s) {
  const std::size_t a = s.find_first_not_of(' '), b = s.find_last_not_of(' ');
  return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

std::vector<Row> Report(const std::string& image) {
  // UEFIExtract writes IMAGE.report.txt beside the image.
  const Result r = Run(UEFIEXTRACT, {image, "report"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  std::istringstream in(SlurpText(image + ".report.txt"));
  std::vector<Row> rows;
  std::string line;
  std::getline(in, line);  // the column titles
  while (std::getline(in, line)) {
    std::vector<std::string> cells;
    std::size_t start = 0;
    for (int i = 0; i < 5; ++i) {
      const std::size_t bar = line.find('|', start);
      if (bar == std::string::npos) break;
      cells.push_back(Trim(line.substr(start, bar - start)));
      start = bar + 1;
    }
    if (cells.size() != 5) continue;
    Row row{cells[0], cells[1], cells[2], cells[3], cells[4], Trim(line.substr(start)), 0, line};
    while (row.depth < static_cast<int>(row.name.size()) && row.name[row.depth] == '-') ++row.depth;
    rows.push_back(row);
  }
  return rows;
}

std::string Hex8(std::size_t v) {
  char s[16];
  std::snprintf(s, sizeof s, "%08zX", v);
  return s;
}

class BriselFwOvmfTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(std::filesystem::exists(kOvmfCode)) << kOvmfCode << " is missing: install Debian's ovmf package";
    rebuilt_ = Temp("ovmf-brisel.fd");
    const Result r = RunFw({"replace", kOvmfCode, "--file", "ResetSystemRuntimeDxe", "--with", kFfs, "-o", rebuilt_});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.err, "");
  }
  static std::string rebuilt_;
};
std::string BriselFwOvmfTest::rebuilt_;

TEST_F(BriselFwOvmfTest, UefiExtractSeesOnlyBriselsFileChanged) {
  ASSERT_TRUE(std::filesystem::exists(rebuilt_));
  const std::string original = Temp("ovmf-original.fd");
  std::filesystem::copy_file(kOvmfCode, original, std::filesystem::copy_options::overwrite_existing);
  const std::vector<Row> before = Report(original), after = Report(rebuilt_);

  // OVMF's reset driver in the original, Brisel's file at the same place
  // in the rebuilt image, each with its sections after it.
  const auto find = [](const std::vector<Row>& rows, const std::string& suffix) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (rows[i].type == "File" && rows[i].name.size() >= suffix.size() &&
          rows[i].name.compare(rows[i].name.size() - suffix.size(), suffix.size(), suffix) == 0) {
        return i;
      }
    }
    return rows.size();
  };
  const std::size_t old = find(before, "| ResetSystemRuntimeDxe");
  const std::size_t brisel = find(after, "E8531938-F81A-40AF-B61E-C1F8D97DAA53 | Brisel");
  ASSERT_LT(old, before.size());
  ASSERT_EQ(brisel, old) << "Brisel's file is not where OVMF's reset driver was";
  const auto subtree = [](const std::vector<Row>& rows, std::size_t at) {
    std::size_t end = at + 1;
    while (end < rows.size() && rows[end].depth > rows[at].depth) ++end;
    return end;
  };
  const std::size_t oldEnd = subtree(before, old), briselEnd = subtree(after, brisel);

  // Brisel's file: a DXE driver with its four sections and their sizes.
  const std::size_t efiSize = std::filesystem::file_size(kEfi);
  EXPECT_EQ(after[brisel].subtype, "DXE driver");
  EXPECT_EQ(after[brisel].size, Hex8(std::filesystem::file_size(kFfs)));
  const std::vector<std::pair<std::string, std::string>> sections = {{"DXE dependency", Hex8(4 + 18)},
                                                                     {"PE32 image", Hex8(4 + efiSize)},
                                                                     {"UI", Hex8(4 + 14)},
                                                                     {"Version", Hex8(4 + 10)}};
  ASSERT_EQ(briselEnd - brisel - 1, sections.size());
  for (std::size_t i = 0; i < sections.size(); ++i) {
    EXPECT_EQ(after[brisel + 1 + i].type, "Section");
    EXPECT_EQ(after[brisel + 1 + i].subtype, sections[i].first);
    EXPECT_EQ(after[brisel + 1 + i].size, sections[i].second) << sections[i].first;
  }

  // Every other row: the same, in the same order. Those that enclose the
  // file (the image, volumes, the compressed section and the file holding
  // it) and the volumes' free space may differ in size and checksum.
  ASSERT_EQ(before.size() - (oldEnd - old), after.size() - (briselEnd - brisel));
  std::vector<std::size_t> enclosing;
  for (std::size_t i = old, depth = before[old].depth; i-- > 0;) {
    if (static_cast<std::size_t>(before[i].depth) < depth) {
      enclosing.push_back(i);
      depth = before[i].depth;
    }
  }
  EXPECT_EQ(enclosing.size(), static_cast<std::size_t>(before[old].depth));
  std::size_t a = 0, b = 0;
  int changed = 0;
  while (a < before.size()) {
    if (a == old) {
      a = oldEnd;
      b = briselEnd;
      continue;
    }
    const Row &x = before[a], &y = after[b];
    EXPECT_EQ(x.type + x.subtype + x.name, y.type + y.subtype + y.name) << x.text << "\n" << y.text;
    if (x.text != y.text) {
      ++changed;
      const bool encloses = std::find(enclosing.begin(), enclosing.end(), a) != enclosing.end();
      EXPECT_TRUE(encloses || x.type == "Free space")
          << "a row other than Brisel's file and what encloses it changed:\n"
          << x.text << "\n"
          << y.text;
    }
    ++a;
    ++b;
  }
  EXPECT_GT(changed, 0);  // the compressed section at least
}

}  // namespace
}  // namespace fwtest

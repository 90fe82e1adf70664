// brisel-sim with the PE32+ image: --image runs the shipped bytes with every
// other option as before and reports what the host build reports, a spoilt
// image is refused with its reason, and image-report describes an image.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Tests/TestJson.h"
#include "ToolRunner.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

using tooltest::Result;
using tooltest::RunTool;

// Each test runs the tool as a separate process and judges it by its exit status and output
// streams. Json parses the report of a run that must exit 0; since EXPECT_EQ lets the test go on
// after a failure, empty output is parsed as "null" and the caller gets a null value to check.
// WithoutPointers makes the reports of two builds comparable, and SpoiltCopy makes the damaged
// image for the refusal test. The image at BRISEL_DEFAULT_IMAGE is shared by the tests, and the
// code here only reads it.
nlohmann::json Json(const std::vector<std::string>& args) {
  const Result r = RunTool(args);
  EXPECT_EQ(r.status, 0) << r.err;
  return testjson::Parse(r.out.empty() ? "null" : r.out);
}

// The JSON report without the pointer values ConvertPointer passed, which
// differ from build to build, and without the module's file name.
nlohmann::json WithoutPointers(nlohmann::json j) {
  j.erase("module");
  for (auto& e : j.at("trace")) {
    if (e.at("kind") == "service" && e.at("name") == "ConvertPointer") e.erase("value");
  }
  return j;
}

TEST(BriselSimImage, TheImageGivesTheHostBuildsReport) {
  const std::vector<std::vector<std::string>> scenarios = {
      {"reset", "warm", "--variable", "1", "--full-reset", "true", "--json", "--trace"},
      {"--fail-install", "--cmos", "0x7A=0x40", "--json", "--trace", "load"},
      {"--virtual", "--full-reset", "true", "--json", "--trace", "reset", "cold"},
      {"--variable", "1", "--reset-tpl", "31", "--json", "--trace", "reset", "warm"},
      {"--fail", "CreateEvent:2", "--exit-boot-services", "--json", "--trace", "reset", "warm"},
      {"--reset-protocol-present", "--json", "--trace", "reset", "cold"},
      {"--pm", "0x62=0", "--pm", "0x63=0", "--interrupt", "1:shutdown", "--json", "--trace", "reset", "cold"},
  };
  for (const auto& args : scenarios) {
    SCOPED_TRACE(args.front());
    std::vector<std::string> withImage = {"--image", BRISEL_DEFAULT_IMAGE};
    withImage.insert(withImage.end(), args.begin(), args.end());
    const nlohmann::json image = Json(withImage);
    const nlohmann::json host = Json(args);
    ASSERT_TRUE(image.is_object());
    EXPECT_FALSE(image.at("trace").empty());
    EXPECT_EQ(WithoutPointers(image), WithoutPointers(host));
  }
  const nlohmann::json warm =
      Json({"--image", BRISEL_DEFAULT_IMAGE, "reset", "warm", "--variable", "1", "--full-reset", "true", "--json"});
  EXPECT_EQ(warm.at("outcome"), "full-reset");
  EXPECT_EQ(warm.at("reset_system_replaced"), true);
}

TEST(BriselSimImage, TheSummaryNamesTheImage) {
  const Result r = RunTool({"--image", BRISEL_DEFAULT_IMAGE, "reset", "shutdown"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr(std::string("Module:        ") + BRISEL_DEFAULT_IMAGE + "\n"));
  EXPECT_THAT(r.out, HasSubstr("Outcome:       power-off\n"));
}

// Returns the path of a copy of the default image with one byte replaced. The index is not
// checked, so at must lie inside the file.
std::string SpoiltCopy(const std::string& name, std::size_t at, char byte) {
  std::ifstream in(BRISEL_DEFAULT_IMAGE, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  bytes[at] = byte;
  const std::string path = tooltest::TempPath(name);
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the tool opens it.
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// A file that is not an image, or none: bad input.
TEST(BriselSimImage, ASpoiltImageExitsTwoWithItsReason) {
  const std::string path = SpoiltCopy("no-mz.efi", 0, 'X');
  for (const auto& args :
       {std::vector<std::string>{"--image", path, "load"}, std::vector<std::string>{"image-report", path}}) {
    const Result r = RunTool(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "brisel-sim: cannot load image " + path + ": no MZ signature at offset 0\n");
  }
  const Result missing = RunTool({"--image", "/nonexistent/x.efi", "load"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.err, "brisel-sim: cannot load image /nonexistent/x.efi: no such file\n");
}

// LocateProtocol succeeds without filling in the interface: the image calls
// through a NULL interface (call [rcx+8]), and the reason is the one the
// host build gives for a crash at an address in page 0, where no device
// decodes (the host build itself cannot run this under the sanitizers,
// which stop at the NULL member access).
TEST(BriselSimImage, ACallThroughANullInterfaceCrashesAsTheHostBuildWould) {
  const nlohmann::json j = Json({"--json", "--image", BRISEL_DEFAULT_IMAGE, "--fail", "LocateProtocol:2=EFI_SUCCESS",
                                 "--variable", "1", "reset", "warm"});
  EXPECT_EQ(j.at("outcome"), "fault");
  EXPECT_EQ(j.at("reason"), "SIGSEGV inside the driver (address 0x8)");
}

// No sandbox for the image (its loader missing): the scenario cannot run.
TEST(BriselSimImage, AnImageWithoutItsSandboxExitsThree) {
  setenv("BRISEL_SANDBOX_LOADER", "/nonexistent/brisel-sandbox", 1);
  const Result r = RunTool({"--image", BRISEL_DEFAULT_IMAGE, "load"});
  unsetenv("BRISEL_SANDBOX_LOADER");
  EXPECT_EQ(r.status, 3);
  EXPECT_THAT(r.err, HasSubstr("brisel-sim: cannot run the image in its sandbox: "));
  EXPECT_EQ(r.out, "");
}

TEST(BriselSimImage, AnImageExcludesAVariantAndAModule) {
  for (const auto& other :
       {std::vector<std::string>{"--variant", "default"}, std::vector<std::string>{"--module", "x.so"}}) {
    std::vector<std::string> args = {"--image", BRISEL_DEFAULT_IMAGE};
    args.insert(args.end(), other.begin(), other.end());
    args.push_back("load");
    const Result r = RunTool(args);
    // A clash of options gives status 2, whereas an image that cannot be loaded gives 1.
    EXPECT_EQ(r.status, 2);
    EXPECT_THAT(r.err, HasSubstr("--image"));
    EXPECT_THAT(r.err, HasSubstr(other.front()));
  }
  const Result help = RunTool({"--help"});
  EXPECT_THAT(help.out, HasSubstr("--image"));
  EXPECT_THAT(help.out, HasSubstr("image-report"));
}

TEST(BriselSimImage, TheImageReportGivesSizeSectionsAndRelocations) {
  const Result r = RunTool({"image-report", BRISEL_DEFAULT_IMAGE});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("File size:     " + std::to_string(std::filesystem::file_size(BRISEL_DEFAULT_IMAGE)) +
                               " bytes\n"));
  EXPECT_THAT(r.out, HasSubstr("Format:        PE32+, machine 0x8664 (x86-64), subsystem 12 (EFI runtime driver)\n"));
  // MatchesRegex must match the whole output, so (.|\n)* takes up the lines around the row, and
  // the \n at each end holds the pattern to one full line.
  EXPECT_THAT(r.out, MatchesRegex("(.|\n)*\n  \\.text +0x1000 +[0-9]+ +[0-9]+ +code, read, execute\n(.|\n)*"));
  EXPECT_THAT(r.out,
              MatchesRegex("(.|\n)*\n  \\.data +0x[0-9A-F]+ +[0-9]+ +[0-9]+ +initialized data, read, write\n(.|\n)*"));
  // [1-9][0-9]* rejects a count of zero, and blocks? also accepts the singular that
  // PrintImageReport writes for one block.
  EXPECT_THAT(r.out, MatchesRegex("(.|\n)*\nRelocations:   [1-9][0-9]* DIR64 in [1-9][0-9]* blocks? (.|\n)*"));

  const nlohmann::json j = Json({"image-report", "--json", BRISEL_DEFAULT_IMAGE});
  EXPECT_EQ(j.at("file_size"), std::filesystem::file_size(BRISEL_DEFAULT_IMAGE));
  EXPECT_EQ(j.at("subsystem"), 12);
  std::vector<std::string> names;
  for (const auto& s : j.at("sections")) names.push_back(s.at("name"));
  // Comparing whole vectors also fails on an extra section or a changed order.
  EXPECT_EQ(names, (std::vector<std::string>{".text", ".data", ".reloc"}));
  EXPECT_GT(j.at("relocations").get<int>(), 0);
}

// --interrupt: the NMI's entry, the handler's call one level down (its
// entries carry "depth": 1, and only they), the IRET, then the interrupted
// call on; a machine check with mce.
TEST(BriselSimImage, AnInterruptionShowsTheHandlersCallOneLevelDown) {
  for (const char* kind : {"", ":mce"}) {
    SCOPED_TRACE(kind);
    const nlohmann::json j = Json({"--pm", "0x62=0", "--pm", "0x63=0", "--interrupt", std::string("1:shutdown") + kind,
                                   "--json", "--trace", "reset", "cold"});
    EXPECT_EQ(j.at("outcome"), "cold-reset");
    std::vector<std::string> shape;  // cpu entries, and a mark where the depth changes
    int depth = 0;
    for (const auto& e : j.at("trace")) {
      const int d = e.contains("depth") ? e.at("depth").get<int>() : 0;
      EXPECT_FALSE(e.contains("processor")) << e.dump();
      if (d != depth) shape.push_back("depth " + std::to_string(d));
      depth = d;
      if (e.at("kind") == "cpu") shape.push_back(e.at("op").get<std::string>());
    }
    const std::vector<std::string> expected = {std::string(*kind ? "machine-check" : "nmi"), "depth 1", "depth 0",
                                               "iret"};
    EXPECT_EQ(shape, expected);
  }
  const Result r = RunTool({"--interrupt", "1:shutdown:smi", "reset", "cold"});
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err, ::testing::HasSubstr("'smi' is not nmi or mce"));
}

}  // namespace

// Checks what the firmware's image loader relies on in every built driver
// image: a PE32+ file for x86-64, an EFI runtime driver, 4 KiB sections, no
// section both writable and executable, base relocations so it can be
// loaded anywhere and moved at the switch to virtual addresses, and no
// import table (there is nothing to import from).
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Tests/TestRegex.h"

namespace {

std::string RunCommand(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) {
    return {};
  }
  std::string out;
  std::array<char, 4096> buffer;
  size_t n;
  while ((n = fread(buffer.data(), 1, buffer.size(), pipe.get())) > 0) {
    out.append(buffer.data(), n);
  }
  return out;
}

// The first "Key: value" of the reader's output, as text.
std::string Field(const std::string& text, const std::string& key) {
  const auto m = testregex::Regex("\\n\\s*" + key + ": ([^\\n]*)").Search(text);
  return m ? (*m)[1] : std::string();
}

std::vector<std::filesystem::path> Images() {
  std::vector<std::filesystem::path> images;
  for (const auto& entry : std::filesystem::directory_iterator(BRISEL_IMAGE_DIR)) {
    if (entry.path().extension() == ".efi") {
      images.push_back(entry.path());
    }
  }
  return images;
}

TEST(ImageProperties, TheDefaultImageIsBuilt) {
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(BRISEL_IMAGE_DIR) / "Brisel-default.efi"));
}

TEST(ImageProperties, EveryImageIsAnX64EfiRuntimeDriverWithRelocationsAndNoImports) {
  const auto images = Images();
  ASSERT_FALSE(images.empty());
  for (const auto& image : images) {
    SCOPED_TRACE(image.string());
    const std::string headers =
        RunCommand(std::string(BRISEL_LLVM_READOBJ) + " --file-headers --sections '" + image.string() + "'");
    EXPECT_EQ(Field(headers, "Machine"), "IMAGE_FILE_MACHINE_AMD64 (0x8664)");
    EXPECT_EQ(Field(headers, "Magic"), "0x20B");  // PE32+
    EXPECT_EQ(Field(headers, "Subsystem"), "IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER (0xC)");
    EXPECT_EQ(Field(headers, "SectionAlignment"), "4096");
    EXPECT_NE(headers.find("IMAGE_FILE_EXECUTABLE_IMAGE"), std::string::npos);
    EXPECT_EQ(headers.find("IMAGE_FILE_RELOCS_STRIPPED"), std::string::npos);

    // The relocation directory is present and names at least one 64-bit
    // address fix-up (the function pointers in the image's data).
    const std::string relocs =
        RunCommand(std::string(BRISEL_LLVM_READOBJ) + " --coff-basereloc '" + image.string() + "'");
    EXPECT_NE(relocs.find("Type: DIR64"), std::string::npos);
    const auto base_reloc_dir =
        testregex::Regex("BaseRelocationTableRVA: (0x[0-9A-F]+)\\s+BaseRelocationTableSize: (0x[0-9A-F]+)")
            .Search(headers);
    ASSERT_TRUE(base_reloc_dir);
    EXPECT_NE(std::stoul((*base_reloc_dir)[2], nullptr, 16), 0u);

    // No import table.
    const auto import_dir =
        testregex::Regex("ImportTableRVA: (0x[0-9A-F]+)\\s+ImportTableSize: (0x[0-9A-F]+)").Search(headers);
    ASSERT_TRUE(import_dir);
    EXPECT_EQ((*import_dir)[1], "0x0");
    EXPECT_EQ((*import_dir)[2], "0x0");

    // No section is both writable and executable: the firmware maps each
    // section with its own protection (0x20000000 execute, 0x80000000 write).
    const testregex::Regex characteristics(
        "Name: (\\S+)[^\\n]*\\n(?:[^\\n]*\\n)*?\\s*Characteristics \\[ \\((0x[0-9A-F]+)\\)");
    int sections = 0;
    for (const testregex::Groups& section : characteristics.SearchAll(headers)) {
      const unsigned long flags = std::stoul(section[2], nullptr, 16);
      EXPECT_FALSE((flags & 0x20000000ul) != 0 && (flags & 0x80000000ul) != 0)
          << section[1] << " is writable and executable";
      ++sections;
    }
    EXPECT_GE(sections, 2);

    // The entry point lies in the code section.
    const unsigned long entry = std::stoul(Field(headers, "AddressOfEntryPoint"), nullptr, 16);
    const auto text_section =
        testregex::Regex(
            "Name: \\.text[^\\n]*\\n\\s*VirtualSize: (0x[0-9A-F]+)\\s*\\n\\s*VirtualAddress: (0x[0-9A-F]+)")
            .Search(headers);
    ASSERT_TRUE(text_section);
    const unsigned long text_size = std::stoul((*text_section)[1], nullptr, 16);
    const unsigned long text_start = std::stoul((*text_section)[2], nullptr, 16);
    EXPECT_GE(entry, text_start);
    EXPECT_LT(entry, text_start + text_size);
  }
}

}  // namespace

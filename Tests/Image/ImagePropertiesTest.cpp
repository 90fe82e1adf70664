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
#include <regex>
#include <string>
#include <vector>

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
  std::smatch m;
  std::regex re("\\n\\s*" + key + ": ([^\\n]*)");
  return std::regex_search(text, m, re) ? m[1].str() : std::string();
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
    std::smatch m;
    std::regex base_reloc_dir("BaseRelocationTableRVA: (0x[0-9A-F]+)\\s+BaseRelocationTableSize: (0x[0-9A-F]+)");
    ASSERT_TRUE(std::regex_search(headers, m, base_reloc_dir));
    EXPECT_NE(std::stoul(m[2].str(), nullptr, 16), 0u);

    // No import table.
    std::regex import_dir("ImportTableRVA: (0x[0-9A-F]+)\\s+ImportTableSize: (0x[0-9A-F]+)");
    ASSERT_TRUE(std::regex_search(headers, m, import_dir));
    EXPECT_EQ(m[1].str(), "0x0");
    EXPECT_EQ(m[2].str(), "0x0");

    // No section is both writable and executable: the firmware maps each
    // section with its own protection (0x20000000 execute, 0x80000000 write).
    std::regex characteristics("Name: (\\S+)[^\\n]*\\n(?:[^\\n]*\\n)*?\\s*Characteristics \\[ \\((0x[0-9A-F]+)\\)");
    int sections = 0;
    for (auto it = std::sregex_iterator(headers.begin(), headers.end(), characteristics); it != std::sregex_iterator();
         ++it) {
      const unsigned long flags = std::stoul((*it)[2].str(), nullptr, 16);
      EXPECT_FALSE((flags & 0x20000000ul) != 0 && (flags & 0x80000000ul) != 0)
          << (*it)[1].str() << " is writable and executable";
      ++sections;
    }
    EXPECT_GE(sections, 2);

    // The entry point lies in the code section.
    const unsigned long entry = std::stoul(Field(headers, "AddressOfEntryPoint"), nullptr, 16);
    std::regex text_section(
        "Name: \\.text[^\\n]*\\n\\s*VirtualSize: (0x[0-9A-F]+)\\s*\\n\\s*VirtualAddress: (0x[0-9A-F]+)");
    ASSERT_TRUE(std::regex_search(headers, m, text_section));
    const unsigned long text_size = std::stoul(m[1].str(), nullptr, 16);
    const unsigned long text_start = std::stoul(m[2].str(), nullptr, 16);
    EXPECT_GE(entry, text_start);
    EXPECT_LT(entry, text_start + text_size);
  }
}

}  // namespace

/*
 * Loads a driver variant's shared object into this process, finds the two exports it must have and
 * notes the address ranges of its loadable segments. Open() sets the handle only after its checks
 * have passed and unloads the object when one fails, so a thrown SimError leaves the module
 * closed. Contains() answers from the noted ranges and Symbol() from the dynamic symbol table;
 * both find nothing once Close() has run.
 */
#include "Sim/Machine/HostModule.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <system_error>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BRISEL_HOST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define BRISEL_HOST_ASAN 1
#endif
#ifdef BRISEL_HOST_ASAN
#include <sanitizer/asan_interface.h>
#endif

#include "Sim/Common/SimError.h"

namespace sim {

namespace {

constexpr const char* kEntrySymbol = "_ModuleEntryPoint";

struct SegmentSearch {
  std::uintptr_t base;
  std::vector<std::pair<std::uintptr_t, std::uintptr_t>>* segments;
};

// dl_iterate_phdr calls this for one loaded object after another: 0 goes on to the next, any other
// value ends the walk. The module is recognised by its load bias, which the link map gives as
// l_addr.
int CollectSegments(dl_phdr_info* info, std::size_t, void* data) {
  auto* search = static_cast<SegmentSearch*>(data);
  if (info->dlpi_addr != search->base) return 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    const std::uintptr_t begin = info->dlpi_addr + ph.p_vaddr;
    // p_memsz, not p_filesz, so that zero-initialised data, which takes no room in the file,
    // counts as part of the module.
    search->segments->push_back({begin, begin + ph.p_memsz});
  }
  return 1;
}

}  // namespace

std::filesystem::path HostModule::Directory() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw SimError("cannot find the running executable: " + ec.message());
  return exe.parent_path() / "host";
}

std::unique_ptr<HostModule> HostModule::ForVariant(const std::string& variant) {
  return std::make_unique<HostModule>(Directory() / ("Brisel-" + variant + ".so"));
}

std::unique_ptr<HostModule> HostModule::FromPath(std::filesystem::path path) {
  return std::make_unique<HostModule>(std::move(path));
}

void HostModule::Open() {
  if (handle_ != nullptr) return;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path_, ec)) {
    throw SimError("cannot load module " + path_.string() + ": no such file");
  }
  // A file loaded already would be shared, static data and all.
  if (void* other = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD)) {
    // RTLD_NOLOAD loads nothing, but a handle it returns still counts as a reference and has to be
    // given back.
    dlclose(other);
    throw SimError("cannot load module " + path_.string() +
                   ": it is loaded already in this process (one Machine per module at a time)");
  }
  // RTLD_NOW makes an unresolved function fail here and not in the middle of a scenario.
  void* handle = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    throw SimError("cannot load module " + path_.string() + ": " + (why != nullptr ? why : "dlopen failed"));
  }
  auto* entry = reinterpret_cast<EFI_IMAGE_ENTRY_POINT>(dlsym(handle, kEntrySymbol));
  auto* attach = reinterpret_cast<BRISEL_HOST_ATTACH>(dlsym(handle, BRISEL_HOST_ATTACH_SYMBOL));
  if (entry == nullptr || attach == nullptr) {
    dlclose(handle);
    throw SimError("cannot load module " + path_.string() + ": it does not export " +
                   (entry == nullptr ? kEntrySymbol : BRISEL_HOST_ATTACH_SYMBOL));
  }
  link_map* map = nullptr;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) {
    dlclose(handle);
    throw SimError("cannot load module " + path_.string() + ": no link map");
  }
  segments_.clear();
  SegmentSearch search{map->l_addr, &segments_};
  dl_iterate_phdr(CollectSegments, &search);
  handle_ = handle;
  entry_ = entry;
  attach_ = attach;
}

void HostModule::Close() {
  if (handle_ == nullptr) return;
  dlclose(handle_);
  handle_ = nullptr;
  entry_ = nullptr;
  attach_ = nullptr;
  segments_.clear();
}

bool HostModule::Contains(const void* address) const {
  const auto a = reinterpret_cast<std::uintptr_t>(address);
  for (const auto& [begin, end] : segments_) {
    // The end is exclusive: for a segment [0x1000, 0x3000), 0x2FFF is inside and 0x3000 is not.
    if (a >= begin && a < end) return true;
  }
  return false;
}

DriverRunner::SymbolInfo HostModule::Symbol(const std::string& name) const {
  SymbolInfo info;
  if (handle_ == nullptr) return info;
  info.address = dlsym(handle_, name.c_str());
  if (info.address == nullptr) return info;
  Dl_info dl{};
  void* symbolEntry = nullptr;
  if (dladdr1(info.address, &dl, &symbolEntry, RTLD_DL_SYMENT) != 0 && symbolEntry != nullptr) {
    // Set only when the ELF symbol entry is found. Machine::Load() skips its check of a patch's
    // length when the size is 0.
    info.size = static_cast<const ElfW(Sym)*>(symbolEntry)->st_size;
  }
#ifdef BRISEL_HOST_ASAN
  // Under clang's AddressSanitizer a global's symbol covers its red zone
  // too; the variable itself ends at the first poisoned byte.
  if (const void* poisoned = __asan_region_is_poisoned(info.address, info.size)) {
    // For a 4-byte variable whose symbol covers 32 bytes, the first poisoned byte is at offset 4,
    // so the size becomes 4.
    info.size = static_cast<std::size_t>(static_cast<const char*>(poisoned) - static_cast<const char*>(info.address));
  }
#endif
  return info;
}

}  // namespace sim

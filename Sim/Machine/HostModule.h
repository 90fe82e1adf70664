// The host build of a driver variant: a shared object loaded with dlopen and
// unloaded with dlclose, so every Machine starts from the module's static
// data as at load. Only one open instance of a module file may exist in the
// process at a time (a second dlopen of the same file would share its data).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Sim/Common/DriverPort.h"

namespace sim {

class HostModule final : public DriverRunner {
 public:
  explicit HostModule(std::filesystem::path path) : path_(std::move(path)) {}
  ~HostModule() override { Close(); }
  HostModule(const HostModule&) = delete;
  HostModule& operator=(const HostModule&) = delete;

  // The build of variant in Directory() (…/host/Brisel-<variant>.so).
  static std::unique_ptr<HostModule> ForVariant(const std::string& variant);
  static std::unique_ptr<HostModule> FromPath(std::filesystem::path path);
  // <directory of the running executable>/host: where the build puts the
  // host modules next to brisel-sim and the test programs.
  static std::filesystem::path Directory();

  const std::filesystem::path& Path() const { return path_; }

  std::string Describe() const override { return path_.string(); }
  void Open() override;
  void Close() override;
  bool IsOpen() const override { return handle_ != nullptr; }
  EFI_IMAGE_ENTRY_POINT EntryPoint() const override { return entry_; }
  BRISEL_HOST_ATTACH AttachRoutine() const override { return attach_; }
  bool Contains(const void* address) const override;
  SymbolInfo Symbol(const std::string& name) const override;

 private:
  std::filesystem::path path_;
  void* handle_ = nullptr;
  EFI_IMAGE_ENTRY_POINT entry_ = nullptr;
  BRISEL_HOST_ATTACH attach_ = nullptr;
  std::vector<std::pair<std::uintptr_t, std::uintptr_t>> segments_;  // [begin, end) of each loaded segment
};

}  // namespace sim

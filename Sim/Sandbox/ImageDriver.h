// The PE32+ image of a driver as a driver runner (Sim/Common/DriverPort.h):
// the image mapped as firmware loads it (ImageModule) and, from Start on,
// run in a process of its own (ImageRunner), whose trapped instructions
// reach the machine through the host's connector.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "Sim/Common/DriverPort.h"
#include "Sim/Sandbox/ImageModule.h"

namespace sim {

class ImageRunner;

class ImageDriver final : public DriverRunner {
 public:
  explicit ImageDriver(std::filesystem::path path);
  ~ImageDriver() override;
  ImageDriver(const ImageDriver&) = delete;
  ImageDriver& operator=(const ImageDriver&) = delete;

  // The image of variant in ImageModule::Directory()
  // (…/image/Brisel-<variant>.efi), or the file at path.
  static std::unique_ptr<ImageDriver> ForVariant(const std::string& variant);
  static std::unique_ptr<ImageDriver> FromPath(std::filesystem::path path);

  ImageModule& Module() { return module_; }

  std::string Describe() const override { return module_.Describe(); }
  void Open() override { module_.Open(); }
  void Close() override;
  bool IsOpen() const override { return module_.IsOpen(); }
  void Start(DriverHost& host) override;
  EFI_IMAGE_ENTRY_POINT EntryPoint() const override { return module_.EntryPoint(); }
  BRISEL_HOST_ATTACH AttachRoutine() const override { return nullptr; }
  bool Contains(const void* address) const override { return module_.Contains(address); }
  SymbolInfo Symbol(const std::string& name) const override { return module_.Symbol(name); }

  std::uint64_t Call(std::uintptr_t function, const std::uint64_t* arguments, unsigned count) override;
  std::uint64_t CallBeside(std::uintptr_t function, const std::uint64_t* arguments, unsigned count) override;
  void EndCall() override;
  void* Scratch() const override;
  int ProcessId() const override;

  bool ContainsCode(const void* address, std::size_t size) const override {
    return module_.ContainsCode(address, size);
  }
  void PrepareMove() override { module_.PrepareMove(); }
  void* Translate(void* address) const override { return module_.Translate(address); }
  void Move() override { module_.Move(); }

 private:
  ImageModule module_;
  std::unique_ptr<ImageRunner> runner_;  // from Start to Close
};

}  // namespace sim

#include "Sim/Sandbox/ImageDriver.h"

#include <utility>

#include "Sim/Common/SimError.h"
#include "Sim/Sandbox/ImageRunner.h"

namespace sim {

ImageDriver::ImageDriver(std::filesystem::path path) : module_(std::move(path)) {}

ImageDriver::~ImageDriver() { Close(); }

std::unique_ptr<ImageDriver> ImageDriver::ForVariant(const std::string& variant) {
  return FromPath(ImageModule::Directory() / ("Brisel-" + variant + ".efi"));
}

std::unique_ptr<ImageDriver> ImageDriver::FromPath(std::filesystem::path path) {
  return std::make_unique<ImageDriver>(std::move(path));
}

void ImageDriver::Close() {
  runner_.reset();
  module_.Close();
}

void ImageDriver::Start(DriverHost& host) {
  runner_ = std::make_unique<ImageRunner>(host, module_);
  runner_->Start();
}

std::uint64_t ImageDriver::Call(std::uintptr_t function, const std::uint64_t* arguments, unsigned count) {
  if (!runner_) throw SimError("the image " + module_.Describe() + " was called before it started");
  return runner_->Call(function, arguments, count);
}

std::uint64_t ImageDriver::CallBeside(std::uintptr_t function, const std::uint64_t* arguments, unsigned count) {
  if (!runner_) throw SimError("the image is called before it was started");
  return runner_->CallBeside(function, arguments, count);
}

void ImageDriver::EndCall() {
  if (runner_) runner_->EndCall();
}

void* ImageDriver::Scratch() const { return runner_ && runner_->Started() ? runner_->Scratch() : nullptr; }

int ImageDriver::ProcessId() const { return runner_ ? runner_->ProcessId() : -1; }

}  // namespace sim

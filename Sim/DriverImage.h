// A driver image the machine can load and enter. The host build of a variant
// (HostModule) is one; a PE32+ image loader is another kind to come.
#pragma once

#include <cstddef>
#include <string>

#include <Uefi.h>
#include <Host/HostConnector.h>

namespace sim {

class DriverImage {
 public:
  virtual ~DriverImage() = default;

  // What the image is, for messages (e.g. its path).
  virtual std::string Describe() const = 0;
  // Maps the image with its static data as at load. Throws SimError when it
  // cannot.
  virtual void Open() = 0;
  // Unmaps it. Opening again gives fresh static data.
  virtual void Close() = 0;
  virtual bool IsOpen() const = 0;

  // Valid while open.
  virtual EFI_IMAGE_ENTRY_POINT EntryPoint() const = 0;
  // The routine that takes the machine's connector (host builds), or null for
  // an image that reaches the hardware by itself.
  virtual BRISEL_HOST_ATTACH AttachRoutine() const = 0;
  // Whether address lies in the image's mapped code or data.
  virtual bool Contains(const void* address) const = 0;
  // An exported data or code symbol: its address (null if absent) and size
  // in bytes (0 if unknown).
  struct SymbolInfo {
    void* address = nullptr;
    std::size_t size = 0;
  };
  virtual SymbolInfo Symbol(const std::string& name) const = 0;
};

}  // namespace sim

// A driver image the machine can load and enter: the host build of a variant
// (HostModule) or its PE32+ image (ImageModule).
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

  // --- An image that runs the processor's own instructions. ---
  // Whether [address, address + size) lies in the image's executable
  // sections where they are mapped now.
  virtual bool ContainsCode(const void* /*address*/, std::size_t /*size*/) const { return false; }

  // --- The switch to virtual addresses. ---
  // The firmware calls PrepareMove before the virtual-address-change
  // notifications run; an image that moves picks its new place then. From
  // then until Move, Translate gives an address's counterpart in the new
  // place (an address outside the image, or any address of an image that
  // does not move, is its own). Move, after the notifications, puts the
  // image at its new place and takes the old copy away.
  virtual void PrepareMove() {}
  virtual void* Translate(void* address) const { return address; }
  virtual void Move() {}
};

}  // namespace sim

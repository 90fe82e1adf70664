// The firmware services as an image in its own process (Sim/Sandbox/ImageProcess.h)
// reaches them: the entries the core's tables hold are addresses of this
// process, which the image's process never maps, so a call to one stops the
// image there. Call() checks every pointer the call passes against the
// image's memory (ImageMemory), copies what it points to into this
// process, runs the entry on the copies and writes back what the service
// returns through them; the core never sees an address of the image's
// process that it would read or write. A pointer that is not the image's
// memory ends the scenario with a fault naming the service and the address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

#include <Uefi.h>

#include "Sim/Common/DriverPort.h"

namespace fwcore {
struct Core;
}

namespace sim {

class ImageMemory {
 public:
  // Copies between the image's memory and this process; false (nothing
  // copied) when [address, address + size) is not all the image's (the
  // image, its stack, the scratch area or the firmware tables' mirror).
  virtual bool Read(std::uint64_t address, void* out, std::size_t size) const = 0;
  virtual bool Write(std::uint64_t address, const void* data, std::size_t size) = 0;

 protected:
  ~ImageMemory() = default;
};

class ImageServices {
 public:
  ImageServices(DriverHost& host, ImageMemory& memory) : host_(host), memory_(memory) {}

  // The entries as the built core's tables hold them.
  void Learn(const fwcore::Core& core);
  bool IsEntry(std::uint64_t address) const { return entries_.count(address) != 0; }
  // Runs the entry the image called, with the arguments of the call (the
  // registers RCX, RDX, R8, R9 and the stack at RSP, the return address on
  // top); returns what the call gives back in RAX. Unwinds when the
  // scenario ends inside.
  std::uint64_t Call(std::uint64_t entry, const std::int64_t* registers);

 private:
  enum class Kind {
    RaiseTpl,
    RestoreTpl,
    CreateEvent,
    CloseEvent,
    Stall,
    LocateProtocol,
    InstallMultiple,
    UninstallMultiple,
    SetVirtualAddressMap,
    ConvertPointer,
    AddMemorySpace,
    GetMemorySpaceDescriptor,
    SetMemorySpaceAttributes,
    SetMemorySpaceCapabilities,
    ResetSystem,
    ResetNotify,
    PcdGetBool,
    VariableRead,
    VariableWrite,
    Unsupported
  };
  struct Arguments;
  std::uint64_t Run(Kind kind, std::uint64_t entry, Arguments& a);
  std::uint64_t Pairs(bool install, std::uint64_t entry, Arguments& a);
  // A variable name the call passes, copied into name (room for
  // fwcore::kMaxVariableName + 2 characters).
  CHAR16* ReadName(const Arguments& a, std::uint64_t address, CHAR16* name);
  // Ends the scenario: the call passed an address that is not the image's.
  void Refuse(const char* name, std::uint64_t address);

  DriverHost& host_;
  ImageMemory& memory_;
  std::map<std::uint64_t, Kind> entries_;
};

}  // namespace sim

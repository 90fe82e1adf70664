// The one port between the machine and what runs the driver, the same for
// both builds (a facade and its backends). The machine is a DriverHost;
// what runs the driver is a DriverRunner: the host build of a variant in
// this process (HostModule) or its PE32+ image in a process of its own
// (ImageModule). Every port and memory access and every processor event of
// the driver reaches the machine through the host connector
// (Include/Host/HostConnector.h): the host build's back end calls it, and
// the image's traps call it for each instruction they catch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <Uefi.h>
#include <Host/HostConnector.h>

namespace fwcore {
struct Core;
}

namespace sim {

// What a runner may ask of the machine it runs the driver on.
class DriverHost {
 public:
  // The entries every access and processor event of the driver goes
  // through. Each entry unwinds out of the driver when what it carried out
  // ended the scenario.
  virtual const BRISEL_HOST_CONNECTOR& Connector() const = 0;
  // After a read of port (width bits) that gave value: until when, in
  // virtual time, reads of it from now on may be answered with value and
  // carried out later, in order (a runner's read leases); now when none may.
  virtual std::uint64_t SteadyReadUntilNs(std::uint16_t port, unsigned width, std::uint32_t value) = 0;
  // How many accesses, one after another from now, start before atNs.
  virtual std::uint64_t AccessesBefore(std::uint64_t atNs) const = 0;

  // The firmware core whose tables the driver was handed, the pages that
  // hold it and the parts of them a driver reads and may write (the system
  // table and what it leads to).
  struct Span {
    std::uintptr_t address;
    std::size_t size;
  };
  virtual fwcore::Core& FirmwareCore() = 0;
  virtual Span FirmwarePages() const = 0;
  virtual std::vector<Span> DriverVisible() const = 0;

  // Ends the scenario with a fault whose reason is taken over, and unwinds
  // out of the driver. The unwinding runs no destructor: the caller's
  // string is left empty first, and nothing else of the caller's may need
  // one.
  [[noreturn]] virtual void Fault(std::string&& reason) = 0;

 protected:
  ~DriverHost() = default;
};

class DriverRunner {
 public:
  virtual ~DriverRunner() = default;

  // What the driver is, for messages (e.g. its path).
  virtual std::string Describe() const = 0;
  // Maps the driver with its static data as at load. Throws SimError when it
  // cannot.
  virtual void Open() = 0;
  // Unmaps it. Opening again gives fresh static data.
  virtual void Close() = 0;
  virtual bool IsOpen() const = 0;
  // After Open: readies the runner to call the driver on host's machine.
  // SimError when it cannot (a sandbox that cannot be set up).
  virtual void Start(DriverHost& /*host*/) {}

  // Valid while open.
  virtual EFI_IMAGE_ENTRY_POINT EntryPoint() const = 0;
  // The routine that takes the machine's connector (host builds), or null for
  // a driver whose hardware instructions are caught instead.
  virtual BRISEL_HOST_ATTACH AttachRoutine() const = 0;
  // Whether address lies in the driver's mapped code or data.
  virtual bool Contains(const void* address) const = 0;
  // An exported data or code symbol: its address (null if absent) and size
  // in bytes (0 if unknown).
  struct SymbolInfo {
    void* address = nullptr;
    std::size_t size = 0;
  };
  virtual SymbolInfo Symbol(const std::string& name) const = 0;

  // --- Calls into the driver. ---
  // Runs function(arguments) (EFIAPI, up to five integer or pointer
  // arguments) as driver code and gives what it returns in RAX. A driver in
  // this process is called directly, by address, with the arguments the
  // Microsoft x64 convention passes whatever the function's own type (extra
  // ones are harmless: the caller owns the stack); clang's
  // UndefinedBehaviorSanitizer checks that a call's type is the function's,
  // which this call does not claim.
#if defined(__clang__)
  __attribute__((no_sanitize("function")))
#endif
  virtual std::uint64_t
  Call(std::uintptr_t function, const std::uint64_t* arguments, unsigned count) {
    using Function = UINT64(EFIAPI*)(UINT64, UINT64, UINT64, UINT64, UINT64);
    std::uint64_t a[5] = {};
    for (unsigned i = 0; i < count && i < 5; ++i) a[i] = arguments[i];
    return reinterpret_cast<Function>(function)(a[0], a[1], a[2], a[3], a[4]);
  }
  // Like Call, for a call that runs beside one in progress rather than
  // inside it (another processor's, which the machine runs in turns with
  // the first at each port access): the two calls' frames must not meet.
  // A driver in this process runs on whatever stack the machine gives the
  // call; a driver in a process of its own puts the call's frames in a
  // stack area of their own there.
  virtual std::uint64_t CallBeside(std::uintptr_t function, const std::uint64_t* arguments, unsigned count) {
    return Call(function, arguments, count);
  }
  // The outermost call into the driver is over (it returned, or the
  // scenario ended inside it).
  virtual void EndCall() {}
  // Memory that both this process and the driver reach at the same address,
  // for arguments passed by pointer; null when the driver runs in this
  // process and reaches the caller's memory.
  virtual void* Scratch() const { return nullptr; }
  // The process the driver runs in, when it is not this one; -1 otherwise.
  virtual int ProcessId() const { return -1; }

  // --- A driver that runs the processor's own instructions. ---
  // Whether [address, address + size) lies in the driver's executable
  // sections where they are mapped now.
  virtual bool ContainsCode(const void* /*address*/, std::size_t /*size*/) const { return false; }

  // --- The switch to virtual addresses. ---
  // The firmware calls PrepareMove before the virtual-address-change
  // notifications run; a driver that moves picks its new place then. From
  // then until Move, Translate gives an address's counterpart in the new
  // place (an address outside the driver, or any address of a driver that
  // does not move, is its own). Move, after the notifications, puts the
  // driver at its new place and takes the old copy away.
  virtual void PrepareMove() {}
  virtual void* Translate(void* address) const { return address; }
  virtual void Move() {}
};

}  // namespace sim

// How the machine runs a PE32+ image: in a process of its own
// (Sim/Sandbox/ImageProcess.h), one stop at a time. A call into the driver puts a
// frame on the image's stack (the arguments as the Microsoft x64 convention
// has them, the return address the process's gate) and resumes the process
// at the function; every stop until the return to the gate is carried out
// here, after the reads the process answered itself under a lease have
// been replayed: a trapped instruction (Sim/Sandbox/InstructionTraps.h), a call to a
// firmware entry (Sim/Sandbox/ImageServices.h, which may call into the driver
// again, on the stack below the caller's), anything else a fault that ends
// the scenario. The firmware tables a driver sees are mirrored into the
// process before each resume that follows firmware code and read back at
// each stop that leads to firmware code, so the core keeps its tables and
// the image writes only its own copy of them.
//
// The process stays until the machine goes (a test may still call the
// driver to look at its state), unless the scenario ended while it ran
// (the watchdog); the image's memory stays readable here for the report.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "Sim/Common/DriverPort.h"
#include "Sim/Sandbox/ImageProcess.h"
#include "Sim/Sandbox/ImageServices.h"
#include "Sim/Sandbox/InstructionTraps.h"

namespace sim {

class ImageModule;

class ImageRunner final : private ImageMemory {
 public:
  ImageRunner(DriverHost& host, ImageModule& image);
  ~ImageRunner();

  // After the image opened: starts its process. SimError when the sandbox
  // cannot be set up.
  void Start();
  bool Started() const { return process_ != nullptr; }
  // Inside the machine's call into the driver: runs function(arguments) to its return and
  // gives RAX; unwinds when the scenario ends inside it.
  std::uint64_t Call(std::uintptr_t function, const std::uint64_t* arguments, unsigned count);
  // A call beside the one in progress (DriverRunner::CallBeside): its
  // frames start at the middle of the process's stack, below everything the
  // first call may use (the upper half).
  std::uint64_t CallBeside(std::uintptr_t function, const std::uint64_t* arguments, unsigned count);
  // The outermost call into the driver is over: the tables as the driver
  // left them come back; a process the scenario ended in while it ran
  // ends.
  void EndCall();

  // Memory of both processes, at the same address, for arguments the
  // machine passes by pointer.
  void* Scratch() const;
  std::size_t ScratchSize() const { return ImageProcess::kScratchSize; }
  pid_t ProcessId() const;
  bool CpuidTrapped() const;

 private:
  bool Read(std::uint64_t address, void* out, std::size_t size) const override;
  bool Write(std::uint64_t address, const void* data, std::size_t size) override;
  // Where [address, address + size) lies here, if all of it is the image's
  // (writable: where the image may write).
  void* Here(std::uint64_t address, std::size_t size, bool writable) const;
  void ToProcess();
  void FromProcess();
  void Service(std::int64_t* registers);
  // Ends the scenario with reason (left empty: see the definition).
  [[noreturn]] void End(std::string&& reason);

  DriverHost& host_;
  ImageModule& image_;
  ImageServices services_;
  InstructionTraps traps_;
  std::unique_ptr<ImageProcess> process_;
  std::int64_t initial_[sandbox::kRegisters] = {};
  std::uintptr_t stackLimit_ = 0;  // a nested call's frame goes below this
  unsigned depth_ = 0;
  // The read leases of the calls a nested call interrupted, innermost last.
  std::vector<InstructionTraps::LeaseState> outerLeases_;
  bool running_ = false;  // resumed, not stopped since
};

}  // namespace sim

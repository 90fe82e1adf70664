// What the firmware core needs from the program it runs in. The core
// (Firmware/Core.h) holds the tables, the protocol database, the events and
// the stores, and keeps every rule of the services; a host gives it the few
// things that differ between the simulator and the QEMU firmware:
//   - entering and leaving firmware code from a driver call (the simulator
//     marks that it is in its own code and, when the run ended inside the
//     call, unwinds out of the driver; the QEMU firmware has nothing to do);
//   - recording a service call (the simulator's trace entry, the QEMU
//     firmware's "svc" log line) and failing one on purpose (the
//     simulator's fault injection, the QEMU firmware's fail-install);
//   - ending the run with a fault;
//   - the processor's interrupt flag, which follows the TPL;
//   - letting time pass for Stall (the simulator advances its virtual
//     clock; the QEMU firmware waits on a timer of the machine);
//   - running driver code (notification functions, and whatever the host
//     does right after a protocol is installed);
//   - where an address of the driver image lies after the switch to
//     virtual addresses.
#pragma once

#include <Uefi.h>

namespace fwcore {

// The most (GUID, interface) pairs one call of the variadic services takes.
// A driver names its protocols one by one in the call, so the list is short;
// 32 leaves room for any real driver and keeps the list in the caller's
// frame. A longer list is a fault, never a partial install.
constexpr UINTN kMaxPairs = 32;
constexpr UINTN kMaxDetails = 4;

// A named number a call carries beyond its name, GUIDs, status and value,
// e.g. the type and TPL of CreateEvent or the handle an install used.
struct Detail {
  const char* Key;
  UINT64 Value;
};

// One service call as the host records it. The GUIDs are those the call
// passed, in argument order; Variable is the variable name the call passed
// (valid while the call runs).
struct ServiceCall {
  const char* Name;
  UINTN GuidCount;
  EFI_GUID Guids[kMaxPairs + 1];
  UINTN DetailCount;
  Detail Details[kMaxDetails];
  BOOLEAN HasStatus;
  EFI_STATUS Status;
  BOOLEAN HasValue;
  UINT64 Value;
  const CHAR16* Variable;

  void AddGuid(const EFI_GUID& Guid);
  void AddDetail(const char* Key, UINT64 Value);
  void SetValue(UINT64 Value);
};

struct EventRecord;

class Host {
 public:
  // A driver called into the firmware: Enter runs first and returns what
  // Leave takes back; Leave runs last, with nothing left to clean up in the
  // firmware's frames (it may unwind out of the driver).
  virtual int Enter() = 0;
  virtual void Leave(int Previous) = 0;

  // Begin records a call as it starts and returns its token; End gives the
  // record as it stands when the call returns (or fails).
  virtual UINTN Begin(const ServiceCall& Call) = 0;
  virtual void End(UINTN Token, const ServiceCall& Call) = 0;
  // TRUE when this call is to fail with Status without doing its work.
  virtual BOOLEAN Inject(const ServiceCall& Call, EFI_STATUS& Status) = 0;

  // The other reset provider's ResetSystem (Settings.ResetProtocolPresent)
  // was called: the run ends in that provider's reset. A host may not
  // return from it; if it does, Ended() is TRUE from then on.
  virtual void ProviderReset(EFI_RESET_TYPE Type) = 0;

  // Ends the run with a fault. A host may not return from it; if it does,
  // Ended() is TRUE from then on and the core returns at once.
  virtual void Fail(const char* Reason) = 0;
  virtual BOOLEAN Ended() = 0;

  // The TPL crossed TPL_HIGH_LEVEL: the processor's interrupts are to be
  // enabled (below it) or disabled (at it).
  virtual void Interrupts(BOOLEAN Enable) = 0;

  // Stall: returns once at least Microseconds have passed.
  virtual void Wait(UINTN Microseconds) = 0;

  // Runs an event's notification function, driver code; FALSE when the run
  // ended inside it.
  virtual BOOLEAN Notify(const EventRecord& Event) = 0;
  // Calls a ResetSystem function of the driver from firmware code; FALSE
  // when the run ended inside it.
  virtual BOOLEAN CallReset(EFI_RESET_SYSTEM Function, EFI_RESET_TYPE Type, EFI_STATUS Status, UINTN DataSize,
                            VOID* Data) = 0;
  // Runs right after Guid was installed on Handle, inside the install call;
  // FALSE when the run ended inside it.
  virtual BOOLEAN Installed(EFI_HANDLE Handle, const EFI_GUID& Guid, void* Interface) = 0;

  // The switch to virtual addresses: PrepareMove before the notifications,
  // Translate while they run and for the runtime services table (an address
  // in a driver image that moves, or in device memory the host maps anew,
  // gets its virtual address; every other address is its own; NULL for
  // device memory that lies outside runtime memory space, which the
  // operating system does not map), Move after them.
  virtual void PrepareMove() = 0;
  virtual void* Translate(void* Address) = 0;
  virtual void Move() = 0;

 protected:
  ~Host() = default;
};

struct Core;

// The core the tables' entries reach: each host defines it (one core runs
// at a time in a program).
Core& ActiveCore();

}  // namespace fwcore

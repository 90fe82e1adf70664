#include "Sim/Machine/MachineConnector.h"

#include <type_traits>

#include "Sim/Machine/Machine.h"

namespace sim {

namespace {

// A connector entry is the outermost simulator frame of a call from the
// driver: it enters the simulator, runs Op, and leaves through
// ReturnToDriver, which unwinds out of the driver when Op ended the
// scenario. Nothing in it has a destructor; Op has returned by then.
template <auto Op>
struct Entry;

template <class R, class... Args, R (*Op)(Machine&, Args...)>
struct Entry<Op> {
  static R EFIAPI Call(VOID* context, Args... args) {
    auto* m = static_cast<Machine*>(context);
    const int previous = m->EnterFromDriver();
    if constexpr (std::is_void_v<R>) {
      Op(*m, args...);
      m->ReturnToDriver(previous);
    } else {
      const R result = Op(*m, args...);
      m->ReturnToDriver(previous);
      return result;
    }
  }
};

UINT32 PortRead(Machine& m, UINT16 port, UINT8 width) {
  const UINT32 value = m.PortRead(port, width);
  m.AfterPortAccess(port, width, false, value);
  return value;
}
VOID PortWrite(Machine& m, UINT16 port, UINT8 width, UINT32 value) {
  m.PortWrite(port, width, value);
  m.AfterPortAccess(port, width, true, value);
}
UINT32 MemoryRead(Machine& m, UINT64 address, UINT8 width) { return m.MemoryRead(address, width); }
VOID MemoryWrite(Machine& m, UINT64 address, UINT8 width, UINT32 value) { m.MemoryWrite(address, width, value); }
VOID Breakpoint(Machine& m) { m.Breakpoint(); }
VOID SetInterruptFlag(Machine& m, BOOLEAN enable) { m.SetInterruptFlag(enable != 0); }
BOOLEAN GetInterruptFlag(Machine& m) { return m.GetBoard().Cpu().InterruptsEnabled() ? TRUE : FALSE; }
VOID Cpuid(Machine& m, UINT32 leaf, UINT32* eax, UINT32* ebx, UINT32* ecx, UINT32* edx) {
  m.Cpuid(leaf, eax, ebx, ecx, edx);
}

}  // namespace

BRISEL_HOST_CONNECTOR ConnectorFor(Machine& machine) {
  BRISEL_HOST_CONNECTOR c{};
  c.Context = &machine;
  c.PortRead = &Entry<&PortRead>::Call;
  c.PortWrite = &Entry<&PortWrite>::Call;
  c.MemoryRead = &Entry<&MemoryRead>::Call;
  c.MemoryWrite = &Entry<&MemoryWrite>::Call;
  c.Breakpoint = &Entry<&Breakpoint>::Call;
  c.SetInterruptFlag = &Entry<&SetInterruptFlag>::Call;
  c.GetInterruptFlag = &Entry<&GetInterruptFlag>::Call;
  c.Cpuid = &Entry<&Cpuid>::Call;
  return c;
}

}  // namespace sim

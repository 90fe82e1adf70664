/*
 * Stands in for the processor and the debug library, so that kit routines run on the host and
 * leave a list of what they did. Attach empties the one shared recorder and hands the connector to
 * the kit; from then on the callbacks append to that recorder in call order. A test calls Attach
 * first, then fills in the answers it wants, because attaching discards earlier ones.
 */
#include "KitTestSupport.h"

#include <Library/DebugLib.h>

// The kit's attach routine of the host back end.
extern "C" VOID EFIAPI BriselHostAttach(CONST BRISEL_HOST_CONNECTOR* Connector);

namespace kittest {
namespace {

Recorder gRecorder;

UINT32 EFIAPI PortRead(VOID*, UINT16 Port, UINT8 Width) {
  const uint32_t mask = Width == 8 ? 0xFFu : Width == 16 ? 0xFFFFu : 0xFFFFFFFFu;
  uint32_t value = 0xFFFFFFFFu;
  // A queued value is used up first, then the fixed table answers, then all ones. An emptied queue
  // falls through to the table.
  auto scripted = gRecorder.script.find(Port);
  if (scripted != gRecorder.script.end() && !scripted->second.empty()) {
    value = scripted->second.front();
    scripted->second.pop_front();
  } else if (auto it = gRecorder.reads.find(Port); it != gRecorder.reads.end()) {
    value = it->second;
  }
  // Masking comes before recording, so the log shows what the caller received: a seed of
  // 0xDEADBEEF read as 8 bits gives 0xEF.
  value &= mask;
  gRecorder.accesses.push_back({"in", Width, Port, value});
  return value;
}

VOID EFIAPI PortWrite(VOID*, UINT16 Port, UINT8 Width, UINT32 Value) {
  gRecorder.accesses.push_back({"out", Width, Port, Value});
  if (gRecorder.latches.count(Port) != 0) {
    gRecorder.reads[Port] = Value;
  }
}

UINT32 EFIAPI MemoryRead(VOID*, UINT64 Address, UINT8 Width) {
  // The log keeps only the low 32 bits of the address.
  gRecorder.accesses.push_back({"mread", Width, static_cast<uint32_t>(Address), 0});
  return 0;
}

VOID EFIAPI MemoryWrite(VOID*, UINT64 Address, UINT8 Width, UINT32 Value) {
  gRecorder.accesses.push_back({"mwrite", Width, static_cast<uint32_t>(Address), Value});
}

VOID EFIAPI Breakpoint(VOID*) { gRecorder.accesses.push_back({"brk"}); }

VOID EFIAPI SetInterruptFlag(VOID*, BOOLEAN Enable) {
  gRecorder.interrupts = Enable != 0;
  gRecorder.accesses.push_back({Enable ? "sti" : "cli"});
}

// Unlike the other callbacks, this query is not logged.
BOOLEAN EFIAPI GetInterruptFlag(VOID*) { return gRecorder.interrupts ? 1 : 0; }

VOID EFIAPI Cpuid(VOID*, UINT32 Leaf, UINT32* Eax, UINT32* Ebx, UINT32* Ecx, UINT32* Edx) {
  gRecorder.accesses.push_back({"cpuid", 0, Leaf, 0});
  *Eax = *Ecx = *Edx = 0;
  *Ebx = gRecorder.cpuid_ebx;
}

const BRISEL_HOST_CONNECTOR kConnector = {
    nullptr, PortRead, PortWrite, MemoryRead, MemoryWrite, Breakpoint, SetInterruptFlag, GetInterruptFlag, Cpuid,
};

}  // namespace

Recorder& Attach() {
  // Assigning in place keeps the object's address, so references from earlier calls stay valid but
  // see the emptied state.
  gRecorder = Recorder{};
  BriselHostAttach(&kConnector);
  return gRecorder;
}

}  // namespace kittest

// Debug library double: reports are recorded (the kit's sources are built
// with assertions and messages enabled, see CMakeLists.txt).
VOID EFIAPI DebugPrint(IN UINTN, IN CONST CHAR8*, ...) {}
// Returning normally lets the routine under test carry on to its access after a failed check.
VOID EFIAPI DebugAssert(IN CONST CHAR8* FileName, IN UINTN, IN CONST CHAR8* Description) {
  kittest::gRecorder.asserts.emplace_back(Description);
  kittest::gRecorder.assert_files.emplace_back(FileName);
}

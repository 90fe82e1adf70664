/*
 * Lends the machine plain function pointers that forward to the std::function bodies an
 * InProcessImage holds, and lets those bodies reach ports, memory and processor state through the
 * attached connector. The entry and reset signatures have no room for an object, so two file-wide
 * pointers carry it: Open sets gImage and AttachThunk sets gConnector. Both must be set before a
 * body makes an access, and one image is served at a time.
 */
#include "Tests/Sim/InProcessImage.h"

namespace fake {

namespace {

InProcessImage* gImage = nullptr;
const BRISEL_HOST_CONNECTOR* gConnector = nullptr;

EFI_STATUS EFIAPI EntryPointThunk(EFI_HANDLE image, EFI_SYSTEM_TABLE* st) { return gImage->Entry()(image, st); }

VOID EFIAPI AttachThunk(const BRISEL_HOST_CONNECTOR* connector) { gConnector = connector; }

VOID EFIAPI ResetSystemThunk(EFI_RESET_TYPE type, EFI_STATUS, UINTN, VOID*) {
  // The ResetBody is optional; calling an empty std::function would throw, so without one the
  // reset simply returns.
  if (gImage->Reset()) gImage->Reset()(type);
}

// The NotifyBody is borrowed through context, so it must outlive every signal of the event.
VOID EFIAPI NotifyThunk(EFI_EVENT event, VOID* context) { (*static_cast<NotifyBody*>(context))(event); }

}  // namespace

const EFI_RESET_SYSTEM ResetSystem = &ResetSystemThunk;
const EFI_EVENT_NOTIFY Notify = &NotifyThunk;

void InProcessImage::Open() {
  gImage = this;
  open_ = true;
}

void InProcessImage::Close() {
  // If another image was opened since, gImage is that one's and stays.
  if (gImage == this) gImage = nullptr;
  gConnector = nullptr;
  open_ = false;
}

EFI_IMAGE_ENTRY_POINT InProcessImage::EntryPoint() const { return &EntryPointThunk; }
BRISEL_HOST_ATTACH InProcessImage::AttachRoutine() const { return &AttachThunk; }

bool InProcessImage::Contains(const void* address) const {
  // Matches exact thunk addresses, not a range.
  return open_ && (address == reinterpret_cast<const void*>(&EntryPointThunk) ||
                   address == reinterpret_cast<const void*>(&ResetSystemThunk) ||
                   address == reinterpret_cast<const void*>(&NotifyThunk));
}

sim::DriverRunner::SymbolInfo InProcessImage::Symbol(const std::string& name) const {
  const auto it = symbols.find(name);
  // An unknown name yields a value-initialized SymbolInfo, not an error.
  return it == symbols.end() ? SymbolInfo{} : it->second;
}

UINT32 Read(UINT16 port, UINT8 width) { return gConnector->PortRead(gConnector->Context, port, width); }
void Write(UINT16 port, UINT8 width, UINT32 value) { gConnector->PortWrite(gConnector->Context, port, width, value); }
// Width is in bits; the cast keeps the low ones, so 0xFFFFFFFF would become 0xFF.
UINT8 In8(UINT16 port) { return static_cast<UINT8>(Read(port, 8)); }
UINT16 In16(UINT16 port) { return static_cast<UINT16>(Read(port, 16)); }
UINT32 In32(UINT16 port) { return Read(port, 32); }
void Out8(UINT16 port, UINT8 value) { Write(port, 8, value); }
void Out16(UINT16 port, UINT16 value) { Write(port, 16, value); }
void Out32(UINT16 port, UINT32 value) { Write(port, 32, value); }
UINT32 MmioRead32(UINT64 address) { return gConnector->MemoryRead(gConnector->Context, address, 32); }
void Cli() { gConnector->SetInterruptFlag(gConnector->Context, FALSE); }
void Sti() { gConnector->SetInterruptFlag(gConnector->Context, TRUE); }
BOOLEAN InterruptsOn() { return gConnector->GetInterruptFlag(gConnector->Context); }
void Breakpoint() { gConnector->Breakpoint(gConnector->Context); }
void Cpuid(UINT32 leaf, UINT32* eax, UINT32* ebx, UINT32* ecx, UINT32* edx) {
  gConnector->Cpuid(gConnector->Context, leaf, eax, ebx, ecx, edx);
}

}  // namespace fake

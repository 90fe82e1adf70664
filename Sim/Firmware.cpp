/*
 * Plays the UEFI firmware that a driver in the simulator runs on: service tables, protocol
 * database, events, HOB list and variable store. Build resets all of this state and wires the
 * tables, so it has to come before any call. A driver's call lands in a static entry function that
 * enters the simulator, runs a Firmware member and hands back; a typical member records a trace
 * entry, checks the phase, lets an injected fault decide and only then acts. Control goes the
 * other way through Machine::CallDriver, for notify functions and install callbacks, and the code
 * checks afterwards whether the run has ended. SignalExitBootServices has to precede
 * SetVirtualAddressMap, which refuses to run otherwise.
 */
#include "Sim/Firmware.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <type_traits>
#include <utility>

#include <Pi/PiHob.h>

#include "Sim/Machine.h"

namespace sim {

// ---------------------------------------------------------------------------
// Records of the protocol database.

struct Firmware::HandleRecord {
  struct Installed {
    Guid guid;
    void* interface;
    std::uint64_t seq;  // install order across the database
  };
  // Build restarts the numbering at 1, which leaves 0 free for HandleId to report a handle that is
  // not in the database.
  unsigned id = 0;
  bool image = false;  // the image handle stays even with no protocol on it
  std::vector<Installed> protocols;

  // The result points into protocols, so installing on this handle or erasing from it invalidates
  // the pointer. A GUID is on a handle at most once, because InstallMultiple stops at one that
  // Find already sees.
  Installed* Find(const Guid& g) {
    for (Installed& p : protocols) {
      if (p.guid == g) return &p;
    }
    return nullptr;
  }
};

// The record's address is the EFI_EVENT the driver holds. It has to stay put while events_ grows,
// which is why the list owns the records through unique_ptr.
struct Firmware::EventRecord {
  unsigned id = 0;
  UINT32 type = 0;
  EFI_TPL notifyTpl = 0;
  EFI_EVENT_NOTIFY notify = nullptr;
  void* context = nullptr;
};

namespace {

// ---------------------------------------------------------------------------
// The functions the tables hold. Each is the outermost simulator frame of a
// call from the driver: it enters the simulator, runs the implementation
// (whose objects are gone when it returns) and hands back to the driver,
// which unwinds out of the driver if the scenario ended.

template <auto Method>
struct Entry;

// Taking the member function as a template argument gives each service a plain function of its
// own, with the EFI calling convention and no object parameter, as a table slot needs. The object
// comes from Machine::Running() instead.
template <class R, class... A, R (Firmware::*Method)(A...)>
struct Entry<Method> {
  static R EFIAPI Call(A... args) {
    Machine& m = Machine::Running();
    // Kept in this frame because calls nest: SetVirtualAddressMap runs notify functions, and those
    // call ConvertPointer through another Entry. Each ReturnToDriver has to get the value its own
    // EnterFromDriver returned.
    const int previous = m.EnterFromDriver();
    if constexpr (std::is_void_v<R>) {
      (m.GetFirmware().*Method)(args...);
      m.ReturnToDriver(previous);
    } else {
      // The result is a plain value taken before ReturnToDriver, because that call does not come
      // back here when the scenario has ended.
      const R r = (m.GetFirmware().*Method)(args...);
      m.ReturnToDriver(previous);
      return r;
    }
  }
};

// The variadic services collect their (GUID, interface) pairs up to the NULL
// GUID into a plain array in their frame; one more than the firmware takes,
// so that it can refuse a list that is too long.
std::size_t CollectPairs(VA_LIST args, Firmware::GuidInterfacePair* pairs) {
  // The condition lets kMaxPairs + 1 pairs in, which exactly fills the callers' arrays. A longer
  // list is cut there with its tail unread, and the count of kMaxPairs + 1 is what makes
  // InstallMultiple and UninstallMultiple refuse it.
  std::size_t count = 0;
  while (count <= Firmware::kMaxPairs) {
    EFI_GUID* guid = VA_ARG(args, EFI_GUID*);
    // The list ends in a lone NULL GUID with no interface after it, so this test has to come
    // before the second VA_ARG, which would otherwise read past the arguments.
    if (guid == nullptr) break;
    pairs[count].guid = guid;
    pairs[count].interface = VA_ARG(args, VOID*);
    ++count;
  }
  return count;
}

// Written out by hand because Entry forwards a fixed parameter list, while variadic arguments can
// only be walked with a VA_LIST in the function that received them.
EFI_STATUS EFIAPI InstallMultipleEntry(EFI_HANDLE* handle, ...) {
  Machine& m = Machine::Running();
  const int previous = m.EnterFromDriver();
  Firmware::GuidInterfacePair pairs[Firmware::kMaxPairs + 1];
  VA_LIST args;
  VA_START(args, handle);
  const std::size_t count = CollectPairs(args, pairs);
  VA_END(args);
  const EFI_STATUS s = m.GetFirmware().InstallMultiple(handle, pairs, count);
  m.ReturnToDriver(previous);
  return s;
}

// The same steps as InstallMultipleEntry, except that the handle comes by value: the driver's own
// variable keeps its old value even when removing the last protocol deletes the handle.
EFI_STATUS EFIAPI UninstallMultipleEntry(EFI_HANDLE handle, ...) {
  Machine& m = Machine::Running();
  const int previous = m.EnterFromDriver();
  Firmware::GuidInterfacePair pairs[Firmware::kMaxPairs + 1];
  VA_LIST args;
  VA_START(args, handle);
  const std::size_t count = CollectPairs(args, pairs);
  VA_END(args);
  const EFI_STATUS s = m.GetFirmware().UninstallMultiple(handle, pairs, count);
  m.ReturnToDriver(previous);
  return s;
}

// Member names of the tables, slot by slot, for the fault stubs.
enum Table : int { kBootTable, kRuntimeTable, kPcdTable, kVariableTable };

constexpr std::array<std::string_view, 44> kBootServiceNames = {
    "RaiseTPL",          "RestoreTPL",
    "AllocatePages",     "FreePages",
    "GetMemoryMap",      "AllocatePool",
    "FreePool",          "CreateEvent",
    "SetTimer",          "WaitForEvent",
    "SignalEvent",       "CloseEvent",
    "CheckEvent",        "InstallProtocolInterface",
    "ReinstallProtocolInterface", "UninstallProtocolInterface",
    "HandleProtocol",    "Reserved",
    "RegisterProtocolNotify", "LocateHandle",
    "LocateDevicePath",  "InstallConfigurationTable",
    "LoadImage",         "StartImage",
    "Exit",              "UnloadImage",
    "ExitBootServices",  "GetNextMonotonicCount",
    "Stall",             "SetWatchdogTimer",
    "ConnectController", "DisconnectController",
    "OpenProtocol",      "CloseProtocol",
    "OpenProtocolInformation", "ProtocolsPerHandle",
    "LocateHandleBuffer", "LocateProtocol",
    "InstallMultipleProtocolInterfaces", "UninstallMultipleProtocolInterfaces",
    "CalculateCrc32",    "CopyMem",
    "SetMem",            "CreateEventEx"};
// Reserved is data and not a service. Its index is named so that Build can check the name list
// against the real table layout.
constexpr std::size_t kReservedBootSlot = 17;

// Slot order again, this time of EFI_RUNTIME_SERVICES: ResetSystem is index 10, so it sits at byte
// 24 + 10 * 8 = 104.
constexpr std::array<std::string_view, 14> kRuntimeServiceNames = {
    "GetTime",     "SetTime",      "GetWakeupTime",  "SetWakeupTime",       "SetVirtualAddressMap",
    "ConvertPointer", "GetVariable", "GetNextVariableName", "SetVariable", "GetNextHighMonotonicCount",
    "ResetSystem", "UpdateCapsule", "QueryCapsuleCapabilities", "QueryVariableInfo"};

constexpr std::array<std::string_view, 8> kPcdMemberNames = {"SetSku", "Get8",   "Get16",   "Get32",
                                                             "Get64",  "GetPtr", "GetBool", "GetSize"};

// Build writes this many pointers from the start of pcd_, so pcd_ has to hold the declared head
// and at least 40 pointers more; the same goes for variables_ and its 11. A driver that calls
// beyond the declared members then meets a stub that tells the offset.
constexpr std::size_t kPcdSlots = sizeof(PCD_PROTOCOL) / sizeof(void*) + 40;
constexpr std::size_t kVariableSlots = sizeof(VARIABLE_ACCESS_PROTOCOL) / sizeof(void*) + 11;

// The first two tables index their name arrays directly, which holds because those arrays' sizes
// are the slot counts given to FillWithStubs. A protocol slot without a name is told by its
// offset: PCD slot 10 is at 10 * 8 = 80, giving "member at byte 0x50".
std::string SlotName(int table, std::size_t slot) {
  if (table == kBootTable) return std::string(kBootServiceNames[slot]);
  if (table == kRuntimeTable) return std::string(kRuntimeServiceNames[slot]);
  if (table == kPcdTable && slot < kPcdMemberNames.size()) return std::string(kPcdMemberNames[slot]);
  char b[40];
  std::snprintf(b, sizeof b, "member at byte 0x%zX", slot * sizeof(void*));
  return b;
}

constexpr std::string_view TableName(int table) {
  switch (table) {
    case kBootTable: return "boot service";
    case kRuntimeTable: return "runtime service";
    case kPcdTable: return "PCD protocol";
    default: return "variable access protocol";
  }
}

// There is one instance per table and slot, so the address that was called already tells which
// member the driver used. It takes no arguments and gives no status, whatever the real member's
// signature; the failure it reports is its whole outcome.
template <int T, std::size_t Slot>
VOID EFIAPI Stub() {
  Machine& m = Machine::Running();
  const int previous = m.EnterFromDriver();
  m.GetFirmware().Unsupported(TableName(T), SlotName(T, Slot));
  m.ReturnToDriver(previous);
}

template <int T, std::size_t... I>
constexpr std::array<EFI_UNUSED_SERVICE, sizeof...(I)> MakeStubs(std::index_sequence<I...>) {
  return {&Stub<T, I>...};
}

// Fills Count pointer slots starting at byte offset First of a table with the
// table's fault stubs.
template <int T, std::size_t Count>
void FillWithStubs(void* table, std::size_t first) {
  static constexpr auto kStubs = MakeStubs<T>(std::make_index_sequence<Count>{});
  for (std::size_t i = 0; i < Count; ++i) {
    // Copied as bytes because the slots have many different function pointer types, while the
    // stubs share one.
    std::memcpy(static_cast<char*>(table) + first + i * sizeof(void*), &kStubs[i], sizeof(void*));
  }
}

// Notify function calls and install callbacks run as driver code.
struct NotifyCall {
  EFI_EVENT_NOTIFY notify;
  EFI_EVENT event;
  void* context;
};

// CallDriver passes a single void*, so the arguments travel in a struct in the caller's frame,
// which lives until the call is back. RunInstallCallback works the same way.
void RunNotify(void* arg) {
  auto* c = static_cast<NotifyCall*>(arg);
  c->notify(c->event, c->context);
}

struct InstallCallback {
  const InstallNotification* notification;
  Machine* machine;
  EFI_HANDLE handle;
  void* interface;
};

void RunInstallCallback(void* arg) {
  auto* c = static_cast<InstallCallback*>(arg);
  c->notification->callback(*c->machine, c->handle, c->interface);
}

// For the trace only; lookups compare the full UTF-16 name. Each unit from 0x80 up becomes one
// '?', so a surrogate pair gives two, and a null name gives an empty string.
std::string ToUtf8(const CHAR16* s) {
  std::string out;
  for (; s != nullptr && *s != 0; ++s) out += *s < 0x80 ? static_cast<char>(*s) : '?';
  return out;
}

// The longest result is "0x" with 16 digits and the terminator, 19 characters of the 24.
// Sim/Common/Hex.h declares a function of the same name and signature in sim, so including it here
// would make the unqualified calls below ambiguous.
std::string Hex(std::uint64_t v) {
  char b[24];
  std::snprintf(b, sizeof b, "0x%llX", static_cast<unsigned long long>(v));
  return b;
}

// hdr has to be the header inside table itself: the CRC is computed over the whole table with its
// own field at zero, and HeaderSize is part of what it covers, so it is set first. Any later
// change to the table needs a new seal.
void SealHeader(EFI_TABLE_HEADER& hdr, const void* table, std::size_t size) {
  hdr.HeaderSize = static_cast<UINT32>(size);
  hdr.CRC32 = 0;
  hdr.CRC32 = Crc32(table, size);
}

}  // namespace

// The common reflected CRC-32, one bit at a time, as UEFI table headers use it: the nine
// characters "123456789" give 0xCBF43926, and empty input gives 0.
std::uint32_t Crc32(const void* data, std::size_t size) {
  std::uint32_t crc = 0xFFFFFFFFu;
  const auto* p = static_cast<const std::uint8_t*>(data);
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= p[i];
    // 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // mixed in without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// ---------------------------------------------------------------------------

Firmware::Firmware(Machine& machine) : machine_(machine) {}
// Defined here because the lists own HandleRecord and EventRecord through unique_ptr, and these
// types are complete only in this file.
Firmware::~Firmware() = default;

// Starts the firmware over from the setup. The order inside matters: faults before their counters,
// stubs before real services, the HOB list before the table that points at it, and the checksums
// after everything else.
void Firmware::Build(const BoardSetup& setup) {
  setup_ = setup;
  handles_.clear();
  events_.clear();
  store_.clear();
  nextHandleId_ = nextEventId_ = 1;
  nextInstallSeq_ = 1;
  tpl_ = TPL_APPLICATION;
  exited_ = virtualMode_ = inVirtualAddressChange_ = false;

  // Faults the setup's switches stand for.
  if (setup_.failResetProtocolInstall) {
    // Appended to the member's own list, after the setup's explicit faults. Injected takes the
    // first that fires, so an explicit fault for the same call wins. The 0 makes it hit each
    // matching call and not just one of them.
    setup_.faults.push_back({"InstallMultipleProtocolInterfaces", guids::kResetArchProtocol, 0, EFI_OUT_OF_RESOURCES});
  }
  if (setup_.variableReadFails) setup_.faults.push_back({"VariableRead", std::nullopt, 0, EFI_DEVICE_ERROR});
  // One counter per fault, matched by index, so it is sized only after the switches above have
  // added theirs.
  injectionCounts_.assign(setup_.faults.size(), 0);

  // Protocol records.
  FillWithStubs<kPcdTable, kPcdSlots>(&pcd_, 0);
  // The real member goes in after the stubs; the other way round, the fill would overwrite it.
  pcd_.head.GetBool = &Entry<&Firmware::PcdGetBool>::Call;
  FillWithStubs<kVariableTable, kVariableSlots>(&variables_, 0);
  variables_.head.VariableRead = &Entry<&Firmware::VariableRead>::Call;
  variables_.head.VariableWrite = &Entry<&Firmware::VariableWrite>::Call;

  // The database: the image handle first, then what earlier drivers installed.
  NewHandle(true);
  // InstallRaw records no trace entry and runs no install notification, so what is present from
  // the start does not show up as something the driver did.
  if (setup_.pcdService) InstallRaw(NewHandle(), guids::kPcdProtocol, &pcd_.head);
  if (setup_.variableService) InstallRaw(NewHandle(), guids::kVariableAccessProtocol, &variables_.head);
  // A null interface is enough to be present: Locate tells absence apart from a null pointer, so
  // LocateProtocol succeeds and hands out null.
  if (setup_.resetProtocolPresent) InstallRaw(NewHandle(), guids::kResetArchProtocol, nullptr);

  if (setup_.coldResetNeeded) {
    // Stored ahead of the setup's list. Reads take the first match, so this one wins if
    // setup_.variables holds the same GUID and name.
    store_.push_back({guids::kColdResetNeededVariable, u"ColdResetNeeded", {*setup_.coldResetNeeded}});
  }
  for (const Variable& v : setup_.variables) store_.push_back({v.vendor, v.name, v.data});

  // Boot services.
  bootServices_ = {};
  bootServices_.Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
  bootServices_.Hdr.Revision = (2u << 16) | 100u;  // 2.10
  FillWithStubs<kBootTable, kBootServiceNames.size()>(&bootServices_, sizeof(EFI_TABLE_HEADER));
  // The fill put a stub here as well, and the reserved slot has to be null.
  bootServices_.Reserved = nullptr;
  // 17 * 8 + 24 = 160. Compilation stops here if a name is added or lost before this slot, or if
  // pointers are not 8 bytes wide.
  static_assert(kReservedBootSlot * 8 + sizeof(EFI_TABLE_HEADER) == OFFSET_OF(EFI_BOOT_SERVICES, Reserved));
  bootServices_.RaiseTPL = &Entry<&Firmware::RaiseTpl>::Call;
  bootServices_.RestoreTPL = &Entry<&Firmware::RestoreTpl>::Call;
  bootServices_.CreateEvent = &Entry<&Firmware::CreateEvent>::Call;
  bootServices_.CloseEvent = &Entry<&Firmware::CloseEvent>::Call;
  bootServices_.LocateProtocol = &Entry<&Firmware::LocateProtocol>::Call;
  bootServices_.InstallMultipleProtocolInterfaces = &InstallMultipleEntry;
  bootServices_.UninstallMultipleProtocolInterfaces = &UninstallMultipleEntry;

  // Runtime services.
  runtimeServices_ = {};
  runtimeServices_.Hdr.Signature = EFI_RUNTIME_SERVICES_SIGNATURE;
  runtimeServices_.Hdr.Revision = (2u << 16) | 100u;
  FillWithStubs<kRuntimeTable, kRuntimeServiceNames.size()>(&runtimeServices_, sizeof(EFI_TABLE_HEADER));
  runtimeServices_.SetVirtualAddressMap = &Entry<&Firmware::SetVirtualAddressMapService>::Call;
  runtimeServices_.ConvertPointer = &Entry<&Firmware::ConvertPointer>::Call;
  runtimeServices_.ResetSystem = ResetSystemStub();

  // HOB list: the setup's GUID extension HOBs, then the end HOB.
  hobList_.clear();
  // hobList_ is made of 8-byte words, which keeps each HOB aligned; the size is rounded up to
  // whole words. With 32 bytes present, an 8-byte HOB gives (32 + 8 + 7) / 8 = 5 words. The resize
  // can move the storage, so no pointer into the list may be kept across an append.
  const auto append = [this](const void* bytes, std::size_t size) {
    const std::size_t at = hobList_.size() * 8;
    hobList_.resize((at + size + 7) / 8, 0);
    std::memcpy(reinterpret_cast<char*>(hobList_.data()) + at, bytes, size);
  };
  // Pads the HOB to a multiple of 8: a 24-byte header with 5 data bytes is 29, stored as 32.
  // HobLength is that padded size unless the setup gives its own, which goes into the header as it
  // is while the bytes stored stay the same.
  const auto appendGuidHob = [&append](const GuidHob& hob) {
    std::vector<std::uint8_t> bytes(sizeof(EFI_HOB_GUID_TYPE) + hob.data.size());
    bytes.resize((bytes.size() + 7) & ~std::size_t{7}, 0);
    EFI_HOB_GUID_TYPE header{};
    header.Header.HobType = EFI_HOB_TYPE_GUID_EXTENSION;
    header.Header.HobLength = hob.length.value_or(static_cast<UINT16>(bytes.size()));
    header.Name = hob.name.value;
    std::memcpy(bytes.data(), &header, sizeof header);
    std::copy(hob.data.begin(), hob.data.end(), bytes.begin() + sizeof header);
    append(bytes.data(), bytes.size());
  };
  for (const GuidHob& hob : setup_.guidHobs) {
    if (!hob.afterEnd) appendGuidHob(hob);
  }
  EFI_HOB_GENERIC_HEADER end{};
  end.HobType = EFI_HOB_TYPE_END_OF_HOB_LIST;
  end.HobLength = sizeof end;
  append(&end, sizeof end);
  // These lie behind the end HOB, in memory but outside the list, so a walk that stops at the end
  // HOB does not find them.
  for (const GuidHob& hob : setup_.guidHobs) {
    if (hob.afterEnd) appendGuidHob(hob);
  }

  configurationTable_.clear();
  if (setup_.configurationTable) {
    // The list has its final size by now, so this pointer stays good until the next Build. Without
    // the entry, the system table gets a count of 0 and a null pointer.
    configurationTable_.push_back({guids::kHobList.value, hobList_.data()});
  }

  // Held in a member because the system table keeps only a pointer to the text.
  vendor_ = u"Brisel board simulator";
  systemTable_ = {};
  systemTable_.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  systemTable_.Hdr.Revision = (2u << 16) | 100u;
  systemTable_.FirmwareVendor = vendor_.data();
  systemTable_.FirmwareRevision = 0x00010000;
  systemTable_.RuntimeServices = &runtimeServices_;
  systemTable_.BootServices = &bootServices_;
  systemTable_.NumberOfTableEntries = configurationTable_.size();
  systemTable_.ConfigurationTable = configurationTable_.empty() ? nullptr : configurationTable_.data();
  FinishTables();
}

// The checksums cover the pointers too, so whoever changes a table later has to seal it again, as
// SignalExitBootServices and SetVirtualAddressMap do.
void Firmware::FinishTables() {
  SealHeader(bootServices_.Hdr, &bootServices_, sizeof bootServices_);
  SealHeader(runtimeServices_.Hdr, &runtimeServices_, sizeof runtimeServices_);
  SealHeader(systemTable_.Hdr, &systemTable_, sizeof systemTable_);
}

// The same address Build puts into the runtime table, so comparing it with the slot shows whether
// a driver has replaced the service.
EFI_RESET_SYSTEM Firmware::ResetSystemStub() const { return &Entry<&Firmware::FirmwareResetSystem>::Call; }

// Null only before Build: UninstallMultiple spares the image handle even when its last protocol
// goes.
EFI_HANDLE Firmware::ImageHandle() const {
  for (const auto& h : handles_) {
    if (h->image) return h.get();
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Database helpers.

Firmware::HandleRecord& Firmware::NewHandle(bool image) {
  // Allocated on its own, so that the reference returned and the EFI_HANDLE given to the driver
  // stay valid while handles_ grows.
  auto h = std::make_unique<HandleRecord>();
  h->id = nextHandleId_++;
  h->image = image;
  handles_.push_back(std::move(h));
  return *handles_.back();
}

void Firmware::DeleteHandle(HandleRecord* h) {
  std::erase_if(handles_, [h](const std::unique_ptr<HandleRecord>& p) { return p.get() == h; });
}

// Does not look for the GUID on the handle; a caller that cannot rule out a duplicate has to ask
// Find first. The sequence number is what Locate goes by.
void Firmware::InstallRaw(HandleRecord& h, const Guid& guid, void* interface) {
  h.protocols.push_back({guid, interface, nextInstallSeq_++});
}

// Compares addresses and never reads through handle, so a value from the driver that matches no
// live record simply gives null. LookupEvent does the same for events.
Firmware::HandleRecord* Firmware::LookupHandle(EFI_HANDLE handle) const {
  for (const auto& h : handles_) {
    if (h.get() == handle) return h.get();
  }
  return nullptr;
}

Firmware::EventRecord* Firmware::LookupEvent(EFI_EVENT event) const {
  for (const auto& e : events_) {
    if (e.get() == event) return e.get();
  }
  return nullptr;
}

unsigned Firmware::HandleId(EFI_HANDLE handle) const {
  const HandleRecord* h = LookupHandle(handle);
  return h != nullptr ? h->id : 0;
}

// A copy, so it does not follow later changes to the database. The handles and interfaces in it
// are raw pointers, which may outlive what they point to.
std::vector<Firmware::HandleInfo> Firmware::Handles() const {
  std::vector<HandleInfo> out;
  for (const auto& h : handles_) {
    HandleInfo info{h.get(), h->id, {}};
    for (const auto& p : h->protocols) info.protocols.push_back({p.guid, p.interface});
    out.push_back(std::move(info));
  }
  return out;
}

std::optional<Firmware::HandleInfo> Firmware::FindHandle(EFI_HANDLE handle) const {
  for (HandleInfo& info : Handles()) {
    if (info.handle == handle) return info;
  }
  return std::nullopt;
}

std::vector<Firmware::EventInfo> Firmware::Events() const {
  std::vector<EventInfo> out;
  for (const auto& e : events_) out.push_back({e.get(), e->id, e->type, e->notifyTpl, e->notify, e->context});
  return out;
}

// The earliest install wins, whichever handle it is on: with seq 9 on the first handle and seq 5
// on the fourth, the fourth's interface is returned. No value means the GUID is not installed,
// while a null pointer is an installed null interface.
std::optional<void*> Firmware::Locate(const Guid& guid) const {
  const HandleRecord::Installed* best = nullptr;
  for (const auto& h : handles_) {
    for (const auto& p : h->protocols) {
      if (p.guid == guid && (best == nullptr || p.seq < best->seq)) best = &p;
    }
  }
  if (best == nullptr) return std::nullopt;
  return best->interface;
}

std::optional<std::vector<std::uint8_t>> Firmware::GetVariable(const Guid& vendor, std::u16string_view name) const {
  for (const StoredVariable& v : store_) {
    if (v.vendor == vendor && v.name == name) return v.data;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Trace and rules.

std::size_t Firmware::Begin(std::string_view name, std::vector<Guid> guids) {
  TraceEntry e;
  e.kind = TraceKind::Service;
  e.name = std::string(name);
  e.guids = std::move(guids);
  // Callers keep the index and go through EntryAt each time, since a callback run during the
  // service can record entries of its own.
  return machine_.Record(std::move(e));
}

// Not reached by a service that fails the run or sees it end; such an entry gets no status from
// here.
void Firmware::Finish(std::size_t entry, EFI_STATUS status) { machine_.EntryAt(entry).status = status; }

// Also guards the PCD and variable protocols, which pass kBootTimeProtocol as the kind. After a
// false result the caller returns at once, without consulting the injected faults.
bool Firmware::BootServiceAllowed(std::string_view name, std::string_view kind) {
  if (!exited_) return true;
  machine_.Fail(std::string(kind) + " " + std::string(name) + " called after ExitBootServices");
  return false;
}

// A fault without a GUID matches any call of its service. Only matching calls count: with nth 2
// the first passes, the second gets the status and the third passes again, while nth 0 hits each
// one. The first fault that fires ends the search, so the counters of later faults do not move for
// that call.
std::optional<EFI_STATUS> Firmware::Injected(std::string_view service, const std::vector<Guid>& guids) {
  for (std::size_t i = 0; i < setup_.faults.size(); ++i) {
    const FaultInjection& f = setup_.faults[i];
    if (f.service != service) continue;
    if (f.guid && std::find(guids.begin(), guids.end(), *f.guid) == guids.end()) continue;
    const unsigned n = ++injectionCounts_[i];
    if (f.nth == 0 || f.nth == n) return f.status;
  }
  return std::nullopt;
}

// A driver calling Stall, for example, is reported as "unsupported boot service Stall".
void Firmware::Unsupported(std::string_view table, std::string_view member) {
  machine_.Fail("unsupported " + std::string(table) + " " + std::string(member));
}

// ---------------------------------------------------------------------------
// Boot services.

EFI_STATUS Firmware::LocateProtocol(EFI_GUID* protocol, VOID* registration, VOID** interface) {
  std::vector<Guid> g;
  if (protocol != nullptr) g.emplace_back(*protocol);
  const std::size_t entry = Begin("LocateProtocol", g);
  if (!BootServiceAllowed("LocateProtocol")) return EFI_UNSUPPORTED;
  EFI_STATUS s;
  if (auto injected = Injected("LocateProtocol", g)) {
    // Injected faults are decided before the arguments are checked, so interface may still be null
    // here. Clearing the output matches the not-found path.
    if (interface != nullptr) *interface = nullptr;
    machine_.EntryAt(entry).details.push_back({"injected", 1});
    s = *injected;
  } else if (protocol == nullptr || interface == nullptr) {
    s = EFI_INVALID_PARAMETER;
  } else if (registration != nullptr) {
    // Only RegisterProtocolNotify hands out registration keys, and it is
    // not part of this firmware.
    machine_.Fail("LocateProtocol with a registration key");
    return EFI_UNSUPPORTED;
  } else if (auto found = Locate(g.front())) {
    *interface = *found;
    s = EFI_SUCCESS;
  } else {
    *interface = nullptr;
    s = EFI_NOT_FOUND;
  }
  Finish(entry, s);
  return s;
}

// All or nothing. Pairs go on one at a time, each followed by its notifications, and a GUID
// already on the handle undoes the earlier ones: for A, B, A on a new handle the third stops the
// loop, A and B are taken off and the handle is deleted. *handle is written only on success.
EFI_STATUS Firmware::InstallMultiple(EFI_HANDLE* handle, const GuidInterfacePair* pairs, std::size_t count) {
  std::vector<Guid> g;
  for (std::size_t i = 0; i < count; ++i) g.emplace_back(*pairs[i].guid);
  const std::size_t entry = Begin("InstallMultipleProtocolInterfaces", g);
  const auto detail = [&](const char* key, std::uint64_t v) { machine_.EntryAt(entry).details.push_back({key, v}); };
  // 0 stands both for a request to create a handle and for a handle the database does not know.
  if (handle != nullptr) detail("handle_in", *handle == nullptr ? 0 : HandleId(*handle));
  if (!BootServiceAllowed("InstallMultipleProtocolInterfaces")) return EFI_UNSUPPORTED;
  if (count > kMaxPairs) {
    machine_.Fail("InstallMultipleProtocolInterfaces with more than 32 pairs");
    return EFI_UNSUPPORTED;
  }
  EFI_STATUS s = EFI_SUCCESS;
  if (auto injected = Injected("InstallMultipleProtocolInterfaces", g)) {
    detail("injected", 1);
    s = *injected;
  } else if (handle == nullptr || count == 0) {
    s = EFI_INVALID_PARAMETER;
  } else if (*handle != nullptr && LookupHandle(*handle) == nullptr) {
    s = EFI_INVALID_PARAMETER;
  } else {
    const bool created = *handle == nullptr;
    HandleRecord* h = created ? &NewHandle() : LookupHandle(*handle);
    const unsigned id = h->id;
    std::size_t installed = 0;
    for (; installed < count; ++installed) {
      const Guid guid(*pairs[installed].guid);
      if (h->Find(guid) != nullptr) break;  // already on the handle
      InstallRaw(*h, guid, pairs[installed].interface);
      for (const InstallNotification& n : setup_.installNotifications) {
        if (n.guid != guid) continue;
        InstallCallback call{&n, &machine_, h, pairs[installed].interface};
        // When the run ends inside the callback, nothing is undone and the trace entry gets no
        // status.
        if (!machine_.CallDriver(&RunInstallCallback, &call) || machine_.Ended()) return EFI_ABORTED;
        // The callback may uninstall protocols and so delete this very handle, so the record is
        // looked up by address again before it is touched.
        h = LookupHandle(reinterpret_cast<EFI_HANDLE>(h));
        if (h == nullptr) {
          machine_.Fail("the handle being installed on was removed during an install notification");
          return EFI_ABORTED;
        }
      }
    }
    if (installed < count) {
      // Uninstall what this call installed, so that nothing is half done.
      for (std::size_t i = 0; i < installed; ++i) {
        const Guid guid(*pairs[i].guid);
        // Erasing by GUID cannot hit an older install: Find showed each of these GUIDs to be
        // absent just before this call added it.
        std::erase_if(h->protocols, [&](const HandleRecord::Installed& p) { return p.guid == guid; });
      }
      if (created) DeleteHandle(h);
      s = EFI_INVALID_PARAMETER;
    } else {
      *handle = h;
      detail("handle", id);
    }
  }
  Finish(entry, s);
  return s;
}

// Checks the whole list first and removes in a second pass, so a bad pair leaves the handle as it
// was. An empty list on a known handle succeeds, whereas InstallMultiple refuses one.
EFI_STATUS Firmware::UninstallMultiple(EFI_HANDLE handle, const GuidInterfacePair* pairs, std::size_t count) {
  std::vector<Guid> g;
  for (std::size_t i = 0; i < count; ++i) g.emplace_back(*pairs[i].guid);
  const std::size_t entry = Begin("UninstallMultipleProtocolInterfaces", g);
  // Taken before the removal, after which the handle may no longer have a number.
  machine_.EntryAt(entry).details.push_back({"handle", HandleId(handle)});
  if (!BootServiceAllowed("UninstallMultipleProtocolInterfaces")) return EFI_UNSUPPORTED;
  if (count > kMaxPairs) {
    machine_.Fail("UninstallMultipleProtocolInterfaces with more than 32 pairs");
    return EFI_UNSUPPORTED;
  }
  EFI_STATUS s = EFI_SUCCESS;
  HandleRecord* h = LookupHandle(handle);
  if (auto injected = Injected("UninstallMultipleProtocolInterfaces", g)) {
    machine_.EntryAt(entry).details.push_back({"injected", 1});
    s = *injected;
  } else if (h == nullptr) {
    s = EFI_INVALID_PARAMETER;
  } else {
    // Every pair must be there (same GUID and interface) before any goes.
    for (std::size_t i = 0; i < count && s == EFI_SUCCESS; ++i) {
      const HandleRecord::Installed* p = h->Find(Guid(*pairs[i].guid));
      if (p == nullptr || p->interface != pairs[i].interface) s = EFI_INVALID_PARAMETER;
      for (std::size_t j = 0; j < i; ++j) {
        if (g[j] == g[i]) s = EFI_INVALID_PARAMETER;  // the same pair twice cannot both be removed
      }
    }
    if (s == EFI_SUCCESS) {
      for (const Guid& guid : g) {
        std::erase_if(h->protocols, [&](const HandleRecord::Installed& p) { return p.guid == guid; });
      }
      // A handle exists only as long as it carries a protocol. The driver's copy of a deleted one
      // is afterwards refused as an unknown handle.
      if (h->protocols.empty() && !h->image) DeleteHandle(h);
    }
  }
  Finish(entry, s);
  return s;
}

EFI_STATUS Firmware::CreateEvent(UINT32 type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY notify, VOID* context,
                                 EFI_EVENT* event) {
  const std::size_t entry = Begin("CreateEvent");
  machine_.EntryAt(entry).details = {{"type", type}, {"tpl", notifyTpl}};
  if (!BootServiceAllowed("CreateEvent")) return EFI_UNSUPPORTED;
  constexpr UINT32 kPlainBits = EVT_TIMER | EVT_RUNTIME | EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL;
  // These two types carry bits outside the plain set: 0x201 leaves 0x1 after masking, and
  // 0x60000202 leaves 0x20000002. They are therefore matched whole and spared the bit check. Both
  // contain EVT_NOTIFY_SIGNAL (0x200), so they still need a notify function.
  const bool special = type == EVT_SIGNAL_EXIT_BOOT_SERVICES || type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE;
  // Only an event that notifies has its function and TPL checked. The level has to be above
  // TPL_APPLICATION (4) and at most TPL_HIGH_LEVEL (31), so 5 to 31.
  const bool notifies = (type & (EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL)) != 0;
  EFI_STATUS s = EFI_SUCCESS;
  if (auto injected = Injected("CreateEvent", {})) {
    machine_.EntryAt(entry).details.push_back({"injected", 1});
    s = *injected;
  } else if (event == nullptr) {
    s = EFI_INVALID_PARAMETER;
  } else if (!special && ((type & ~kPlainBits) != 0 ||
                          (type & (EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL)) == (EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL))) {
    s = EFI_INVALID_PARAMETER;  // an unknown type, or both kinds of notification
  } else if (notifies && (notify == nullptr || notifyTpl <= TPL_APPLICATION || notifyTpl > TPL_HIGH_LEVEL)) {
    s = EFI_INVALID_PARAMETER;
  } else {
    auto e = std::make_unique<EventRecord>();
    e->id = nextEventId_++;
    e->type = type;
    e->notifyTpl = notifyTpl;
    e->notify = notify;
    e->context = context;
    *event = e.get();
    // Reads e before the move below empties it. The record itself does not move, so the address
    // already given to the driver stays right.
    machine_.EntryAt(entry).details.push_back({"event", e->id});
    events_.push_back(std::move(e));
  }
  Finish(entry, s);
  return s;
}

EFI_STATUS Firmware::CloseEvent(EFI_EVENT event) {
  const std::size_t entry = Begin("CloseEvent");
  EventRecord* e = LookupEvent(event);
  // The number is recorded now because the record is destroyed further down.
  if (e != nullptr) machine_.EntryAt(entry).details.push_back({"event", e->id});
  if (!BootServiceAllowed("CloseEvent")) return EFI_UNSUPPORTED;
  EFI_STATUS s = EFI_SUCCESS;
  if (auto injected = Injected("CloseEvent", {})) {
    machine_.EntryAt(entry).details.push_back({"injected", 1});
    s = *injected;
  } else if (e == nullptr) {
    s = EFI_INVALID_PARAMETER;
  } else {
    std::erase_if(events_, [e](const std::unique_ptr<EventRecord>& p) { return p.get() == e; });
  }
  Finish(entry, s);
  return s;
}

// Raising to the current level is allowed. The old level is what the driver later gives to
// RestoreTPL, and it is returned unchanged on the failing paths too.
EFI_TPL Firmware::RaiseTpl(EFI_TPL newTpl) {
  const std::size_t entry = Begin("RaiseTPL");
  machine_.EntryAt(entry).details = {{"tpl", newTpl}};
  if (!BootServiceAllowed("RaiseTPL")) return tpl_;
  const EFI_TPL old = tpl_;
  machine_.EntryAt(entry).value = old;
  if (newTpl < tpl_) {
    machine_.Fail("RaiseTPL to " + std::to_string(newTpl) + ", below the current TPL " + std::to_string(tpl_));
    return old;
  }
  if (newTpl > TPL_HIGH_LEVEL) {
    machine_.Fail("RaiseTPL to " + std::to_string(newTpl) + ", above TPL_HIGH_LEVEL");
    return old;
  }
  tpl_ = newTpl;
  return old;
}

// Only the level changes. Nothing waits for it to drop, since RunNotifications calls the notify
// functions directly instead of queueing them.
VOID Firmware::RestoreTpl(EFI_TPL oldTpl) {
  const std::size_t entry = Begin("RestoreTPL");
  machine_.EntryAt(entry).details = {{"tpl", oldTpl}};
  if (!BootServiceAllowed("RestoreTPL")) return;
  if (oldTpl > tpl_) {
    machine_.Fail("RestoreTPL to " + std::to_string(oldTpl) + ", above the current TPL " + std::to_string(tpl_));
    return;
  }
  tpl_ = oldTpl;
}

// ---------------------------------------------------------------------------
// Signals.

void Firmware::RunNotifications(UINT32 type) {
  // Highest notify TPL first; events of one TPL in creation order.
  std::vector<EventRecord*> group;
  // Collected before any call, because a notify function may create or close events and so change
  // events_. An event created meanwhile is not part of this round.
  for (const auto& e : events_) {
    if (e->type == type) group.push_back(e.get());
  }
  // The sort has to be stable to keep creation order: events created at TPL 8, 16 and 8 run as
  // second, first, third.
  std::stable_sort(group.begin(), group.end(),
                   [](const EventRecord* a, const EventRecord* b) { return a->notifyTpl > b->notifyTpl; });
  for (EventRecord* e : group) {
    if (LookupEvent(e) == nullptr) continue;  // closed by an earlier notify function
    // Function and context are copied out before the driver runs, since a notify function may
    // close its own event and destroy the record.
    NotifyCall call{e->notify, e, e->context};
    const EFI_TPL previous = tpl_;
    // Set directly, without a RaiseTPL entry in the trace, and put back afterwards even if the
    // notify function left another level behind.
    tpl_ = e->notifyTpl;
    const bool completed = machine_.CallDriver(&RunNotify, &call);
    tpl_ = previous;
    // One failed or final call stops the round; the remaining events are not notified.
    if (!completed || machine_.Ended()) return;
  }
}

void Firmware::SignalExitBootServices() {
  RunNotifications(EVT_SIGNAL_EXIT_BOOT_SERVICES);
  if (machine_.Ended()) return;
  // Set only after the notifications, which may still use boot services. bootServices_ itself
  // stays in memory and keeps its entries, so a driver calling through a saved pointer still
  // arrives here and is caught by BootServiceAllowed.
  exited_ = true;
  // The system table no longer offers boot services or consoles.
  systemTable_.BootServices = nullptr;
  systemTable_.ConsoleInHandle = systemTable_.ConIn = nullptr;
  systemTable_.ConsoleOutHandle = systemTable_.ConOut = nullptr;
  systemTable_.StandardErrorHandle = systemTable_.StdErr = nullptr;
  SealHeader(systemTable_.Hdr, &systemTable_, sizeof systemTable_);
}

// Works once, after ExitBootServices; the third flag refuses a call made from inside one of its
// own notifications.
EFI_STATUS Firmware::SetVirtualAddressMap() {
  if (!exited_ || virtualMode_ || inVirtualAddressChange_) return EFI_UNSUPPORTED;
  // The driver image learns where it will live, so that ConvertPointer can
  // give its addresses there while the notifications run; it moves after
  // them. The firmware's own tables and stores stay where they are (their
  // virtual addresses are their physical ones).
  DriverImage& image = machine_.Image();
  image.PrepareMove();
  inVirtualAddressChange_ = true;
  RunNotifications(EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE);
  inVirtualAddressChange_ = false;
  // If the run ended in a notification, the runtime table is left unconverted, the image is not
  // moved and virtualMode_ stays false.
  if (machine_.Ended()) return EFI_ABORTED;
  // The runtime services table is the firmware's: it converts the entries
  // that point into the image (the driver's ResetSystem) itself.
  for (std::size_t at = sizeof(EFI_TABLE_HEADER); at + sizeof(void*) <= sizeof runtimeServices_; at += sizeof(void*)) {
    // Each slot is read as a bare pointer, whatever its function type. The table is 24 + 14 * 8 =
    // 136 bytes, so the last slot looked at is at byte 128.
    void* entry = nullptr;
    std::memcpy(&entry, reinterpret_cast<const char*>(&runtimeServices_) + at, sizeof entry);
    if (!image.Contains(entry)) continue;
    entry = image.Translate(entry);
    std::memcpy(reinterpret_cast<char*>(&runtimeServices_) + at, &entry, sizeof entry);
  }
  SealHeader(runtimeServices_.Hdr, &runtimeServices_, sizeof runtimeServices_);
  // Comes after the table has been converted and sealed, so that no slot is left with an address
  // the image has already given up.
  image.Move();
  virtualMode_ = true;
  return EFI_SUCCESS;
}

// ---------------------------------------------------------------------------
// Runtime services.

EFI_STATUS Firmware::SetVirtualAddressMapService(UINTN, UINTN, UINT32, EFI_MEMORY_DESCRIPTOR*) {
  // The map arguments are ignored, since the image provides the new addresses. The entry is
  // recorded first, so the calls that notifications make follow it in the trace.
  const std::size_t entry = Begin("SetVirtualAddressMap");
  const EFI_STATUS s = SetVirtualAddressMap();
  Finish(entry, s);
  return s;
}

// A runtime service, so it has no BootServiceAllowed check; what limits it is
// inVirtualAddressChange_.
EFI_STATUS Firmware::ConvertPointer(UINTN disposition, VOID** address) {
  const std::size_t entry = Begin("ConvertPointer");
  machine_.EntryAt(entry).details = {{"disposition", disposition}};
  // The trace gets the address from before the conversion, which overwrites *address.
  if (address != nullptr) machine_.EntryAt(entry).value = reinterpret_cast<std::uintptr_t>(*address);
  EFI_STATUS s = EFI_SUCCESS;
  if (auto injected = Injected("ConvertPointer", {})) {
    machine_.EntryAt(entry).details.push_back({"injected", 1});
    s = *injected;
  } else if (!inVirtualAddressChange_) {
    s = EFI_UNSUPPORTED;  // pointers are converted only while the map changes
  } else if (address == nullptr) {
    s = EFI_INVALID_PARAMETER;
  } else if (*address == nullptr) {
    // A null pointer stays null: accepted when the caller marks it optional, refused otherwise.
    s = (disposition & EFI_OPTIONAL_PTR) != 0 ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
  } else {
    // An address in the driver image becomes its address where the image
    // moves (a host build does not move); everything else the firmware
    // owns keeps its address.
    *address = machine_.Image().Translate(*address);
  }
  Finish(entry, s);
  return s;
}

// Reached only while the runtime table still holds the entry Build put there. It returns like any
// other service; type 0 in the message is a cold reset.
VOID Firmware::FirmwareResetSystem(EFI_RESET_TYPE type, EFI_STATUS, UINTN, VOID*) {
  machine_.Fail("ResetSystem (type " + std::to_string(static_cast<UINT32>(type)) +
                ") reached the firmware's stub: no driver replaced it");
}

// ---------------------------------------------------------------------------
// PCD protocol.

BOOLEAN Firmware::PcdGetBool(UINTN token) {
  const std::size_t entry = Begin("GetBool");
  machine_.EntryAt(entry).details = {{"token", token}};
  if (!BootServiceAllowed("GetBool", kBootTimeProtocol)) return FALSE;
  constexpr UINTN kColdResetFullResetToken = 313;
  // Any other token fails the run, so that a wrong number does not pass for a setting that is
  // FALSE.
  if (token != kColdResetFullResetToken) {
    machine_.Fail("GetBool of PCD token " + std::to_string(token) + ", which the store does not hold");
    return FALSE;
  }
  const BOOLEAN v = setup_.coldResetFullReset ? TRUE : FALSE;
  machine_.EntryAt(entry).value = v;
  return v;
}

// ---------------------------------------------------------------------------
// Variable access protocol.

EFI_STATUS Firmware::VariableRead(VARIABLE_ACCESS_PROTOCOL* self, EFI_GUID* vendor, CHAR16* name, UINTN flags,
                                  UINT16* dataSize, VOID* data) {
  std::vector<Guid> g;
  if (vendor != nullptr) g.emplace_back(*vendor);
  const std::size_t entry = Begin("VariableRead", g);
  if (!BootServiceAllowed("VariableRead", kBootTimeProtocol)) return EFI_UNSUPPORTED;
  machine_.EntryAt(entry).variable = ToUtf8(name);
  machine_.EntryAt(entry).details = {{"flags", flags}};
  if (dataSize != nullptr) machine_.EntryAt(entry).details.push_back({"size", *dataSize});
  // self has to be the address Build installed. The check comes before Injected, so a call with a
  // wrong pointer does not advance a fault's count.
  if (self != &variables_.head) {
    machine_.Fail("VariableRead with a This pointer " + Hex(reinterpret_cast<std::uintptr_t>(self)) +
                  " that is not the protocol's interface");
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS s = EFI_SUCCESS;
  if (auto injected = Injected("VariableRead", g)) {
    machine_.EntryAt(entry).details.push_back({"injected", 1});
    s = *injected;
  } else if (vendor == nullptr || name == nullptr || dataSize == nullptr) {
    s = EFI_INVALID_PARAMETER;
  } else {
    // The name has to match exactly, case included. The size is compared before data is checked,
    // so a driver can ask for the size with no buffer: for a 4-byte variable, size 0 and null data
    // give EFI_BUFFER_TOO_SMALL with *dataSize set to 4, and a second call with 4 gets the bytes.
    const std::u16string key(name);
    const auto found = std::find_if(store_.begin(), store_.end(), [&](const StoredVariable& v) {
      return v.vendor == g.front() && v.name == key;
    });
    if (found == store_.end()) {
      s = EFI_NOT_FOUND;
    } else if (*dataSize < found->data.size()) {
      *dataSize = static_cast<UINT16>(found->data.size());
      s = EFI_BUFFER_TOO_SMALL;
    } else if (data == nullptr && !found->data.empty()) {
      s = EFI_INVALID_PARAMETER;
    } else {
      if (!found->data.empty()) std::memcpy(data, found->data.data(), found->data.size());
      *dataSize = static_cast<UINT16>(found->data.size());
      // The trace holds only the first byte; an empty variable leaves no value.
      if (!found->data.empty()) machine_.EntryAt(entry).value = found->data.front();
    }
  }
  Finish(entry, s);
  return s;
}

// flags goes into the trace but is neither checked nor stored, and VariableRead treats its flags
// the same way.
EFI_STATUS Firmware::VariableWrite(VARIABLE_ACCESS_PROTOCOL* self, EFI_GUID* vendor, CHAR16* name, UINTN flags,
                                   UINT16 dataSize, VOID* data) {
  std::vector<Guid> g;
  if (vendor != nullptr) g.emplace_back(*vendor);
  const std::size_t entry = Begin("VariableWrite", g);
  if (!BootServiceAllowed("VariableWrite", kBootTimeProtocol)) return EFI_UNSUPPORTED;
  machine_.EntryAt(entry).variable = ToUtf8(name);
  machine_.EntryAt(entry).details = {{"flags", flags}, {"size", dataSize}};
  if (dataSize > 0 && data != nullptr) machine_.EntryAt(entry).value = *static_cast<const std::uint8_t*>(data);
  if (self != &variables_.head) {
    machine_.Fail("VariableWrite with a This pointer " + Hex(reinterpret_cast<std::uintptr_t>(self)) +
                  " that is not the protocol's interface");
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS s = EFI_SUCCESS;
  if (auto injected = Injected("VariableWrite", g)) {
    machine_.EntryAt(entry).details.push_back({"injected", 1});
    s = *injected;
  } else if (vendor == nullptr || name == nullptr || (dataSize > 0 && data == nullptr)) {
    s = EFI_INVALID_PARAMETER;
  } else {
    const std::u16string key(name);
    // The old value goes first in either case, so a write replaces it instead of adding a second
    // one. Deleting a variable that is not there also succeeds.
    std::erase_if(store_, [&](const StoredVariable& v) { return v.vendor == g.front() && v.name == key; });
    // A write of no data deletes the variable.
    if (dataSize > 0) {
      const auto* bytes = static_cast<const std::uint8_t*>(data);
      // The bytes are copied, so the driver can reuse its buffer as soon as the call returns.
      store_.push_back({g.front(), key, std::vector<std::uint8_t>(bytes, bytes + dataSize)});
    }
  }
  Finish(entry, s);
  return s;
}

}  // namespace sim

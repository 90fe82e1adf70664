/*
 * Hosts the firmware core that the driver sees: places it in the arena reserved for images, fills
 * it from the setup, and answers its callbacks. Build must run before the driver does. For each
 * service the core enters through Enter, reports through Begin and End, may have a failure
 * injected by Inject, and leaves through Leave, where an ended scenario unwinds the driver. Trace,
 * clock and endings belong to the Machine; the tables, protocols, events and variables live in the
 * core, and the query methods here turn them into copies for tests and reports.
 */
#include "Sim/Machine/FirmwareHost.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <new>

#include "Sim/Sandbox/ImageArena.h"
#include "Sim/Machine/Machine.h"
#include "Sim/Common/SimError.h"

namespace fwcore {

// The core the tables' entries reach: the running machine's.
Core& ActiveCore() { return sim::Machine::Running().GetFirmware().Core(); }

}  // namespace fwcore

namespace sim {

namespace {

constexpr CHAR16 kVendor[] = u"Brisel board simulator";

std::string ToUtf8(const CHAR16* s) {
  std::string out;
  // Each UTF-16 unit outside ASCII becomes one question mark, so a surrogate pair gives two. A
  // null string gives an empty one.
  for (; s != nullptr && *s != 0; ++s) out += *s < 0x80 ? static_cast<char>(*s) : '?';
  return out;
}

// Runs twice for one service: Begin fills a new entry and End refills it with the results. The
// lists are therefore cleared first, or the GUIDs and details would appear twice.
void Describe(TraceEntry& e, const fwcore::ServiceCall& call) {
  e.kind = TraceKind::Service;
  e.name = call.Name;
  e.guids.clear();
  for (UINTN i = 0; i < call.GuidCount; ++i) e.guids.emplace_back(call.Guids[i]);
  e.status = call.HasStatus ? std::optional<EFI_STATUS>(call.Status) : std::nullopt;
  e.value = call.HasValue ? std::optional<std::uint64_t>(call.Value) : std::nullopt;
  e.details.clear();
  for (UINTN i = 0; i < call.DetailCount; ++i) e.details.push_back({call.Details[i].Key, call.Details[i].Value});
  e.variable = ToUtf8(call.Variable);
}

struct InstallCallback {
  const InstallNotification* notification;
  Machine* machine;
  EFI_HANDLE handle;
  void* interface;
};

// Runs through CallDriver like driver code, so that a fault or reset inside a test's callback has
// a frame to unwind to.
void RunInstallCallback(void* arg) {
  auto* c = static_cast<InstallCallback*>(arg);
  c->notification->callback(*c->machine, c->handle, c->interface);
}

}  // namespace

std::uint32_t Crc32(const void* data, std::size_t size) { return fwcore::Crc32(data, size); }

// The core and the vendor string its system table points to, in one place.
struct FirmwareHost::Block {
  fwcore::Core core;
  // The count comes from sizeof, so it includes the terminating zero.
  CHAR16 vendor[sizeof kVendor / sizeof kVendor[0]];
};

void FirmwareHost::BlockDeleter::operator()(Block* block) const {
  // The block was built by placement new in the arena, so its destructor is called by hand and the
  // place goes back to the arena rather than to the heap.
  block->~Block();
  GiveArenaPlace(reinterpret_cast<std::uintptr_t>(block));
}

FirmwareHost::FirmwareHost(Machine& machine) : machine_(machine) {
  const std::uintptr_t place = TakeArenaPlace(sizeof(Block));
  // MAP_FIXED replaces whatever is mapped at that address, so the place must be one that the arena
  // has handed out. A place of 0 is tested first and never reaches mmap.
  if (place == 0 || mmap(reinterpret_cast<void*>(place), sizeof(Block), PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == MAP_FAILED) {
    throw SimError("no room for the firmware in the address space reserved for images");
  }
  block_.reset(new (reinterpret_cast<void*>(place)) Block{});
  core_ = &block_->core;
  std::copy(std::begin(kVendor), std::end(kVendor), block_->vendor);
}

FirmwareHost::~FirmwareHost() = default;

// The first two lengths are differences between member addresses, so they depend on the order of
// the members in Core: a member moved between SystemTable and HobList, or between Pcd and
// VariableAccess, becomes visible to the driver.
std::vector<FirmwareHost::Span> FirmwareHost::DriverVisible() const {
  const auto at = [](const void* p) { return reinterpret_cast<std::uintptr_t>(p); };
  const fwcore::Core& c = *core_;
  // From the system table to the end of the HOB list, the protocol records,
  // the vendor string; the HOB list's length and all else stay here.
  return {{at(&c.SystemTable), at(&c.HobList) + sizeof c.HobList - at(&c.SystemTable)},
          {at(&c.Pcd), at(&c.VariableAccess) + sizeof c.VariableAccess - at(&c.Pcd)},
          {at(block_->vendor), sizeof block_->vendor}};
}

FirmwareHost::Span FirmwareHost::Pages() const {
  return {reinterpret_cast<std::uintptr_t>(block_.get()), sizeof(Block)};
}

void FirmwareHost::Build(const FirmwareSettings& setup) {
  // Kept as a copy, because the switches below add to its fault list and later callbacks go on
  // reading it.
  setup_ = setup;
  // Faults the setup's switches stand for.
  if (setup_.failResetProtocolInstall) {
    // The third field is nth; 0 makes the fault hit every matching call, not just one.
    setup_.faults.push_back({"InstallMultipleProtocolInterfaces", guids::kResetArchProtocol, 0, EFI_OUT_OF_RESOURCES});
  }
  if (setup_.variableReadFails) setup_.faults.push_back({"VariableRead", std::nullopt, 0, EFI_DEVICE_ERROR});
  // Inject uses the same index for faults and counters, so the counters are sized only after the
  // last fault has been added.
  injectionCounts_.assign(setup_.faults.size(), 0);

  fwcore::Settings settings{};
  // Points into the block rather than at kVendor, so that the string lies in the memory that
  // DriverVisible lists.
  settings.FirmwareVendor = block_->vendor;
  settings.PcdService = setup_.pcdService;
  settings.VariableService = setup_.variableService;
  settings.ResetProtocolPresent = setup_.resetProtocolPresent;
  settings.ConfigurationTable = setup_.configurationTable;
  settings.ColdResetFullReset = setup_.coldResetFullReset;
  core_->Build(*this, settings);
  for (const MemorySpaceRange& r : setup_.memorySpace) {
    if (!core_->InsertMemorySpace(r.type, r.base, r.length, r.capabilities, r.attributes)) {
      throw SimError("the memory space map cannot hold the setup's ranges");
    }
  }

  const auto store = [this](const Guid& vendor, const std::u16string& name, const std::vector<std::uint8_t>& data,
                            std::uint32_t attributes) {
    if (!core_->SetVariable(vendor.value, name.c_str(), data.data(), data.size(), attributes)) {
      throw SimError("the variable store cannot hold variable " + ToUtf8(name.c_str()) + " (" +
                     std::to_string(data.size()) + " bytes)");
    }
  };
  // Stored as a single data byte with attributes 0; when the setup leaves it empty, the variable
  // does not exist at all.
  if (setup_.coldResetNeeded) store(guids::kColdResetNeededVariable, u"ColdResetNeeded", {*setup_.coldResetNeeded}, 0);
  for (const Variable& v : setup_.variables) store(v.vendor, v.name, v.data, v.attributes);

  // HOB list: the setup's GUID extension HOBs, then the end HOB.
  bool fits = true;
  const auto add = [&](const GuidHob& hob) {
    // The 0 is not used as a length: without an override, a null pointer is passed below instead.
    const UINT16 length = hob.length.value_or(0);
    // Once one HOB does not fit, the rest are skipped, and the failure is reported once at the
    // end.
    fits = fits && core_->AddGuidHob(hob.name.value, hob.data.data(), hob.data.size(), hob.length ? &length : nullptr);
  };
  for (const GuidHob& hob : setup_.guidHobs) {
    if (!hob.afterEnd) add(hob);
  }
  fits = fits && core_->AddEndHob();
  // These lie behind the end HOB, where a walk that stops at the end HOB does not reach them.
  for (const GuidHob& hob : setup_.guidHobs) {
    if (hob.afterEnd) add(hob);
  }
  if (!fits) throw SimError("the HOB list cannot hold the setup's HOBs");
}

// ---------------------------------------------------------------------------
// The protocol database, as tests and reports see it.

std::vector<FirmwareHost::HandleInfo> FirmwareHost::Handles() const {
  std::vector<HandleInfo> out;
  for (const fwcore::HandleRecord& h : core_->Handles) {
    if (!h.InUse) continue;
    // The address of the record is itself the EFI_HANDLE that the driver holds; the cast only
    // drops the const of this method.
    HandleInfo info{const_cast<fwcore::HandleRecord*>(&h), h.Id, {}};
    std::vector<const fwcore::ProtocolRecord*> protocols;
    for (const fwcore::ProtocolRecord& p : core_->Protocols) {
      if (p.InUse && p.Handle == &h) protocols.push_back(&p);
    }
    // Slots are reused in no useful order, so protocols are sorted by sequence and, below, handles
    // by id, which keeps reports stable.
    std::sort(protocols.begin(), protocols.end(), [](auto a, auto b) { return a->Sequence < b->Sequence; });
    for (const fwcore::ProtocolRecord* p : protocols) info.protocols.push_back({Guid(p->Guid), p->Interface});
    out.push_back(std::move(info));
  }
  std::sort(out.begin(), out.end(), [](const HandleInfo& a, const HandleInfo& b) { return a.id < b.id; });
  return out;
}

std::optional<FirmwareHost::HandleInfo> FirmwareHost::FindHandle(EFI_HANDLE handle) const {
  for (HandleInfo& info : Handles()) {
    // The handle is only compared, not dereferenced, so an arbitrary or stale value simply finds
    // nothing.
    if (info.handle == handle) return info;
  }
  return std::nullopt;
}

std::vector<FirmwareHost::EventInfo> FirmwareHost::Events() const {
  std::vector<EventInfo> out;
  for (const fwcore::EventRecord& e : core_->Events) {
    if (e.InUse) out.push_back({const_cast<fwcore::EventRecord*>(&e), e.Id, e.Type, e.NotifyTpl, e.Notify, e.Context});
  }
  std::sort(out.begin(), out.end(), [](const EventInfo& a, const EventInfo& b) { return a.id < b.id; });
  return out;
}

std::optional<void*> FirmwareHost::Locate(const Guid& guid) const {
  const fwcore::ProtocolRecord* p = core_->FindFirst(guid.value);
  // Empty means that the protocol is not installed; a present but null pointer means that it is
  // installed with a null interface.
  if (p == nullptr) return std::nullopt;
  return p->Interface;
}

std::optional<std::vector<std::uint8_t>> FirmwareHost::GetVariable(const Guid& vendor, std::u16string_view name) const {
  // A string_view need not end in a zero, which the core's lookup by pointer relies on, hence the
  // copy.
  const std::u16string key(name);
  const fwcore::VariableRecord* v = core_->FindVariable(vendor.value, key.c_str());
  if (v == nullptr) return std::nullopt;
  return std::vector<std::uint8_t>(v->Data, v->Data + v->Size);
}

std::optional<UINTN> FirmwareHost::VariableAttributes(const Guid& vendor, std::u16string_view name) const {
  const std::u16string key(name);
  const fwcore::VariableRecord* v = core_->FindVariable(vendor.value, key.c_str());
  if (v == nullptr) return std::nullopt;
  return v->Attributes;
}

// ---------------------------------------------------------------------------
// The host of the core.

int FirmwareHost::Enter() { return machine_.EnterFromDriver(); }

void FirmwareHost::Leave(int previous) { machine_.ReturnToDriver(previous); }

UINTN FirmwareHost::Begin(const fwcore::ServiceCall& call) {
  TraceEntry e;
  Describe(e, call);
  // Recorded before the service does its work, so that whatever it causes, such as accesses from a
  // notified driver function, follows it in the trace. The token is the entry's position, which
  // End uses to fill in the results.
  const UINTN token = machine_.Record(std::move(e));
  machine_.SpendServiceTime();
  // Boot services are not multiprocessor-safe: only the boot processor
  // calls them (or the boot-time protocols built on them).
  if (machine_.Processor() != 0 && !core_->Exited) {
    // Only marks the scenario as ended; the driver is left later, when Leave calls ReturnToDriver.
    machine_.Fail(std::string(call.Name) + " called from processor " + std::to_string(machine_.Processor()) +
                  ": boot services and boot-time protocols run on the boot processor only");
  }
  return token;
}

void FirmwareHost::End(UINTN token, const fwcore::ServiceCall& call) { Describe(machine_.EntryAt(token), call); }

// With two faults on one service, the first with nth 1 and the second with nth 2, call 1 fails by
// the first and moves both counters to 1; call 2 moves both to 2 and fails by the second.
BOOLEAN FirmwareHost::Inject(const fwcore::ServiceCall& call, EFI_STATUS& status) {
  // Every injection counts the calls it matches, also when an earlier one
  // fails this call: each one's nth is the nth call of its service.
  BOOLEAN injected = FALSE;
  for (std::size_t i = 0; i < setup_.faults.size(); ++i) {
    const FaultInjection& f = setup_.faults[i];
    if (f.service != call.Name) continue;
    // A fault without a GUID matches by service name alone; one with a GUID needs it among the
    // call's GUIDs, and other calls do not advance its counter.
    if (f.guid &&
        std::none_of(call.Guids, call.Guids + call.GuidCount, [&](const EFI_GUID& g) { return Guid(g) == *f.guid; })) {
      continue;
    }
    const unsigned n = ++injectionCounts_[i];
    if (!injected && (f.nth == 0 || f.nth == n)) {
      status = f.status;
      injected = TRUE;
    }
  }
  return injected;
}

void FirmwareHost::Fail(const char* reason) { machine_.Fail(reason); }

void FirmwareHost::ProviderReset(EFI_RESET_TYPE type) {
  // The request gets its own entry before EndWith adds the one for the ending.
  machine_.Record(Event("ProviderResetSystem").With("type", static_cast<UINT32>(type)));
  machine_.EndWith(Outcome::ProviderReset);
}

BOOLEAN FirmwareHost::Ended() { return machine_.Ended(); }

// Goes straight to the CPU, so no sti or cli entry appears, unlike Machine::SetInterruptFlag.
void FirmwareHost::Interrupts(BOOLEAN enable) { machine_.GetBoard().Cpu().SetInterruptFlag(enable != FALSE); }

// Stall takes virtual time only: the board's devices (a UART shifting, a
// PCI function recovering from D3hot) see it pass. A Stall longer than a
// call into the driver may take in all cannot end within the scenario: a
// fault, before the clock moves.
void FirmwareHost::Wait(UINTN microseconds) {
  const std::uint64_t boundUs = machine_.Setup().hangAfterNs / 1000;
  // With hangAfterNs at 5000000 the bound is 5000 us: a Stall of 5000 passes, while 5001 is a
  // fault reported against 5 ms.
  if (std::uint64_t{microseconds} > boundUs) {
    machine_.Fail("Stall of " + std::to_string(microseconds) + " us, longer than the " +
                  std::to_string(boundUs / 1000) + " ms of virtual time a call into the driver may take");
    return;
  }
  // The bound above also keeps this product from overflowing, since the value cannot exceed
  // hangAfterNs.
  machine_.GetBoard().Clock().Advance(std::uint64_t{microseconds} * 1000);
}

BOOLEAN FirmwareHost::Notify(const fwcore::EventRecord& event) {
  // The event's record is its EFI_EVENT, so its address is handed to the notify function.
  return machine_
      .CallDriverFunction(event.Notify, static_cast<EFI_EVENT>(const_cast<fwcore::EventRecord*>(&event)), event.Context)
      .has_value();
}

BOOLEAN FirmwareHost::CallReset(EFI_RESET_SYSTEM function, EFI_RESET_TYPE type, EFI_STATUS status, UINTN size,
                                VOID* data) {
  return machine_.CallDriverFunction(function, static_cast<UINT32>(type), status, size, data).has_value();
}

BOOLEAN FirmwareHost::Installed(EFI_HANDLE handle, const EFI_GUID& guid, void* interface) {
  // Callbacks run in the order of the setup. FALSE tells the core that the scenario ended during
  // one of them.
  for (const InstallNotification& n : setup_.installNotifications) {
    if (n.guid != Guid(guid)) continue;
    InstallCallback call{&n, &machine_, handle, interface};
    if (!machine_.CallDriver(&RunInstallCallback, &call) || machine_.Ended()) return FALSE;
    // A callback may have removed the last protocol and with it the handle; the remaining
    // callbacks would then get a dead handle, so they are skipped.
    if (core_->LookupHandle(handle) == nullptr) break;  // the core says so
  }
  return TRUE;
}

void FirmwareHost::PrepareMove() { machine_.Image().PrepareMove(); }

void* FirmwareHost::Translate(void* address) {
  void* moved = machine_.Image().Translate(address);
  // A changed address belonged to the image and is done. An unchanged one is refused with null if
  // it is device memory without a runtime range in the memory space map; anything else is mapped
  // for runtime by the machine.
  if (moved != address) return moved;
  if (machine_.IsDeviceMemory(address) && !core_->RuntimeMemorySpace(reinterpret_cast<std::uintptr_t>(address))) {
    return nullptr;
  }
  return machine_.MapForRuntime(address);
}

void FirmwareHost::Move() { machine_.Image().Move(); }

}  // namespace sim

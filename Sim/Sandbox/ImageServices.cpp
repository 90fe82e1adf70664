/*
 * Carries out, in this process, the firmware calls the image makes. Learn maps the address of each
 * entry to a Kind; Call looks up the address the image stopped at, and Run makes the real call
 * with arguments that Arguments fetches from the saved registers and the image's stack. What a
 * call passes by pointer mostly goes through local copies: copied in, changed by the entry, copied
 * back, with Refuse ending the scenario when an address is not the image's. Learn has to run once
 * the core's tables are filled and before the first Call, because the map is keyed by the
 * addresses those tables hold.
 */
#include "Sim/Sandbox/ImageServices.h"

#include <sys/ucontext.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "Firmware/Core.h"
#include "Sim/Common/Hex.h"

namespace sim {

namespace {

// T is the pointee, so a function pointer typedef such as EFI_STALL has its pointer removed before
// it is passed here; As<void> gives a plain data pointer.
template <typename T>
T* As(std::uint64_t v) {
  return reinterpret_cast<T*>(static_cast<std::uintptr_t>(v));
}

std::uint64_t Value(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

// The pairs a variadic call takes, as the core collects them: up to one
// more than it accepts, so that it refuses a longer list.
constexpr unsigned kPairs = fwcore::kMaxPairs + 1;

}  // namespace

// The arguments of one call: the registers and the stack, read on demand,
// and the pointers it passes checked and copied.
struct ImageServices::Arguments {
  ImageServices& services;
  const std::int64_t* registers;
  // Named in the fault when an address is refused. Run sets it before it fetches any argument that
  // could be refused with a pointer, so a later assignment would report the default instead.
  const char* name = "a service";

  // Argument i of a Microsoft x64 call. The first four are in registers; the others lie above the
  // return address (8 bytes) and the four home slots (32 bytes), so argument 4 is at RSP + 8 + 32
  // = RSP + 0x28 and argument 5 at RSP + 0x30. RSP must still be the value at the entry, with the
  // return address on top.
  std::uint64_t operator[](unsigned i) const {
    static constexpr int kInRegisters[4] = {REG_RCX, REG_RDX, REG_R8, REG_R9};
    if (i < 4) return static_cast<std::uint64_t>(registers[kInRegisters[i]]);
    std::uint64_t v = 0;
    const std::uint64_t at = static_cast<std::uint64_t>(registers[REG_RSP]) + 8 + 8 * i;
    if (!services.memory_.Read(at, &v, sizeof v)) services.Refuse(name, at);
    return v;
  }
  // What a pointer argument points to, copied in; null stays null.
  template <typename T>
  T* In(std::uint64_t address, T& copy) const {
    if (address == 0) return nullptr;
    if (!services.memory_.Read(address, &copy, sizeof copy)) services.Refuse(name, address);
    return &copy;
  }
  // The counterpart of In: writes the local copy back to where it came from. A null address is
  // skipped, since the entry was given null for it and the copy holds nothing of the image's.
  template <typename T>
  void Out(std::uint64_t address, const T& value) const {
    if (address != 0 && !services.memory_.Write(address, &value, sizeof value)) services.Refuse(name, address);
  }
};

// Callers go on as if this does not return: In would hand out a copy that was never filled. The
// fault has to unwind for that to hold.
void ImageServices::Refuse(const char* name, std::uint64_t address) {
  std::string reason = std::string(name) + " was passed " + Hex(address) + ", which is not the image's memory";
  host_.Fault(std::move(reason));
}

// Rebuilds the map from nothing, so entries of an earlier core do not survive. The known entries
// are written second and replace the Unsupported mark their slots got in the first pass; the
// reverse order would make every service fault.
void ImageServices::Learn(const fwcore::Core& core) {
  entries_.clear();
  // Every slot first as a faulting entry, then the services the core has.
  const auto slots = [this](const void* table, std::size_t from, std::size_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(table);
    for (std::size_t at = from; at + sizeof(void*) <= size; at += sizeof(void*)) {
      std::uint64_t entry = 0;
      std::memcpy(&entry, bytes + at, sizeof entry);
      // Empty slots are left out, so a jump to address 0 is not taken for a service call through
      // them.
      if (entry != 0) entries_[entry] = Kind::Unsupported;
    }
  };
  // The three tables with an EFI_TABLE_HEADER are scanned from behind it, because its signature,
  // revision and sizes are not entries. The two protocol structures have no such header and are
  // scanned from offset 0.
  slots(&core.BootServices, sizeof(EFI_TABLE_HEADER), sizeof core.BootServices);
  slots(&core.RuntimeServices, sizeof(EFI_TABLE_HEADER), sizeof core.RuntimeServices);
  slots(&core.DxeServices, sizeof(EFI_TABLE_HEADER), sizeof core.DxeServices);
  slots(&core.Pcd, 0, sizeof core.Pcd);
  slots(&core.VariableAccess, 0, sizeof core.VariableAccess);
  const EFI_BOOT_SERVICES& bs = core.BootServices;
  const EFI_RUNTIME_SERVICES& rt = core.RuntimeServices;
  const EFI_DXE_SERVICES& ds = core.DxeServices;
  const std::pair<const void*, Kind> known[] = {
      {reinterpret_cast<const void*>(bs.RaiseTPL), Kind::RaiseTpl},
      {reinterpret_cast<const void*>(bs.RestoreTPL), Kind::RestoreTpl},
      {reinterpret_cast<const void*>(bs.CreateEvent), Kind::CreateEvent},
      {reinterpret_cast<const void*>(bs.CloseEvent), Kind::CloseEvent},
      {reinterpret_cast<const void*>(bs.Stall), Kind::Stall},
      {reinterpret_cast<const void*>(bs.LocateProtocol), Kind::LocateProtocol},
      {reinterpret_cast<const void*>(bs.InstallMultipleProtocolInterfaces), Kind::InstallMultiple},
      {reinterpret_cast<const void*>(bs.UninstallMultipleProtocolInterfaces), Kind::UninstallMultiple},
      {reinterpret_cast<const void*>(rt.SetVirtualAddressMap), Kind::SetVirtualAddressMap},
      {reinterpret_cast<const void*>(rt.ConvertPointer), Kind::ConvertPointer},
      {reinterpret_cast<const void*>(ds.AddMemorySpace), Kind::AddMemorySpace},
      {reinterpret_cast<const void*>(ds.GetMemorySpaceDescriptor), Kind::GetMemorySpaceDescriptor},
      {reinterpret_cast<const void*>(ds.SetMemorySpaceAttributes), Kind::SetMemorySpaceAttributes},
      {reinterpret_cast<const void*>(ds.SetMemorySpaceCapabilities), Kind::SetMemorySpaceCapabilities},
      {reinterpret_cast<const void*>(core.FirmwareResetSystem()), Kind::ResetSystem},
      {reinterpret_cast<const void*>(core.ProviderResetSystem()), Kind::ResetSystem},
      {reinterpret_cast<const void*>(core.PeerResetNotify(0)), Kind::ResetNotify},
      {reinterpret_cast<const void*>(core.PeerResetNotify(1)), Kind::ResetNotify},
      {reinterpret_cast<const void*>(core.PeerResetNotify(2)), Kind::ResetNotify},
      {reinterpret_cast<const void*>(core.PeerResetNotifyReentering()), Kind::ResetNotify},
      {reinterpret_cast<const void*>(core.Pcd.Head.GetBool), Kind::PcdGetBool},
      {reinterpret_cast<const void*>(core.VariableAccess.Head.VariableRead), Kind::VariableRead},
      {reinterpret_cast<const void*>(core.VariableAccess.Head.VariableWrite), Kind::VariableWrite},
  };
  for (const auto& [entry, kind] : known) entries_[Value(entry)] = kind;
}

// The entry must be one IsEntry accepts; for another address, at() throws std::out_of_range.
std::uint64_t ImageServices::Call(std::uint64_t entry, const std::int64_t* registers) {
  Arguments a{*this, registers};
  return Run(entries_.at(entry), entry, a);
}

// Argument 0 is the handle, and pair i is arguments 1 + 2i (GUID) and 2 + 2i (interface). Pair 0
// is therefore in RDX and R8, while pair 1 has its GUID in R9 and its interface on the stack at
// RSP + 0x28.
std::uint64_t ImageServices::Pairs(bool install, std::uint64_t entry, Arguments& a) {
  // The pairs as the variadic entry takes them, GUIDs copied in, the list
  // ended by a null GUID.
  EFI_GUID guids[kPairs] = {};
  // One slot more than the pairs need, all null at first: even when the loop fills every pair, the
  // last slot still ends the list.
  void* list[2 * kPairs + 1] = {};
  for (unsigned i = 0; i < kPairs; ++i) {
    list[2 * i] = a.In(a[1 + 2 * i], guids[i]);
    // Stopping at the null GUID also keeps the loop from reading stack slots beyond the arguments
    // the image really passed.
    if (list[2 * i] == nullptr) break;
    list[2 * i + 1] = As<void>(a[2 + 2 * i]);
  }
  // A variadic call needs its argument count at compile time, so the index sequence passes every
  // slot of list each time. The entry stops at the first null GUID and ignores the null slots
  // behind it.
  return [&]<std::size_t... I>(std::index_sequence<I...>)->std::uint64_t {
    if (!install) {
      return reinterpret_cast<EFI_UNINSTALL_MULTIPLE_PROTOCOL_INTERFACES>(entry)(As<void>(a[0]), list[I]...);
    }
    // Install takes the address of the handle and may create one, so the handle is copied in and
    // out; uninstall above takes the handle itself by value.
    EFI_HANDLE handle = nullptr;
    const std::uint64_t at = a[0];
    EFI_HANDLE* handleAt = a.In(at, handle);
    const EFI_STATUS status = reinterpret_cast<EFI_INSTALL_MULTIPLE_PROTOCOL_INTERFACES>(entry)(handleAt, list[I]...);
    a.Out(at, handle);
    return status;
  }
  (std::make_index_sequence<2 * kPairs + 1>{});
}

// Reads one character at a time, so a short name at the very end of the image's memory is not
// refused for bytes behind its NUL. With a limit of 4 characters, "ABCDEF" would be copied as
// "ABCDE" and a NUL: five characters are enough for the core to see that it is too long. The final
// NUL comes from the caller, whose buffer must be zeroed.
CHAR16* ImageServices::ReadName(const Arguments& a, std::uint64_t address, CHAR16* name) {
  if (address == 0) return nullptr;
  // Up to one character more than a name may have, so that the core
  // refuses a longer one; always ended by a NUL here.
  for (unsigned i = 0; i <= fwcore::kMaxVariableName; ++i) {
    if (!memory_.Read(address + 2 * i, &name[i], sizeof name[i])) Refuse(a.name, address + 2 * i);
    if (name[i] == 0) break;
  }
  return name;
}

std::uint64_t ImageServices::Run(Kind kind, std::uint64_t entry, Arguments& a) {
  switch (kind) {
    case Kind::RaiseTpl: return As<std::remove_pointer_t<EFI_RAISE_TPL>>(entry)(a[0]);
    // The service returns nothing, so RAX is given as 0; the reset cases below do the same.
    case Kind::RestoreTpl: As<std::remove_pointer_t<EFI_RESTORE_TPL>>(entry)(a[0]); return 0;
    case Kind::CreateEvent: {
      a.name = "CreateEvent";
      EFI_EVENT event = nullptr;
      // The address is fetched from the stack once, before the entry runs, so that the copy in and
      // the copy back use the same one.
      const std::uint64_t at = a[4];
      EFI_EVENT* eventAt = a.In(at, event);
      const EFI_STATUS status = As<std::remove_pointer_t<EFI_CREATE_EVENT>>(entry)(
          static_cast<UINT32>(a[0]), a[1], As<std::remove_pointer_t<EFI_EVENT_NOTIFY>>(a[2]), As<void>(a[3]), eventAt);
      // Written back whatever the status is. An entry that fails without touching the copy only
      // puts the image's old value back.
      a.Out(at, event);
      return status;
    }
    case Kind::CloseEvent: return As<std::remove_pointer_t<EFI_CLOSE_EVENT>>(entry)(As<void>(a[0]));
    case Kind::Stall: return As<std::remove_pointer_t<EFI_STALL>>(entry)(a[0]);
    case Kind::LocateProtocol: {
      a.name = "LocateProtocol";
      EFI_GUID guid{};
      void* interface = nullptr;
      const std::uint64_t at = a[2];
      void** interfaceAt = a.In(at, interface);
      // A null GUID or result pointer reaches the entry as null, so the service itself decides how
      // to answer it.
      const EFI_STATUS status =
          As<std::remove_pointer_t<EFI_LOCATE_PROTOCOL>>(entry)(a.In(a[0], guid), As<void>(a[1]), interfaceAt);
      a.Out(at, interface);
      return status;
    }
    case Kind::InstallMultiple: a.name = "InstallMultipleProtocolInterfaces"; return Pairs(true, entry, a);
    case Kind::UninstallMultiple: a.name = "UninstallMultipleProtocolInterfaces"; return Pairs(false, entry, a);
    case Kind::SetVirtualAddressMap:
      // The map is not read: the firmware's map is the identity.
      return As<std::remove_pointer_t<EFI_SET_VIRTUAL_ADDRESS_MAP>>(entry)(a[0], a[1], static_cast<UINT32>(a[2]),
                                                                           nullptr);
    // The pointer to convert is both input and result: the image's current value is copied in, the
    // entry works on the copy and the result replaces the original.
    case Kind::ConvertPointer: {
      a.name = "ConvertPointer";
      void* address = nullptr;
      const std::uint64_t at = a[1];
      void** addressAt = a.In(at, address);
      const EFI_STATUS status = As<std::remove_pointer_t<EFI_CONVERT_POINTER>>(entry)(a[0], addressAt);
      a.Out(at, address);
      return status;
    }
    // Everything here is passed by value, so there is nothing to check or copy.
    case Kind::AddMemorySpace:
      return As<std::remove_pointer_t<EFI_ADD_MEMORY_SPACE>>(entry)(static_cast<EFI_GCD_MEMORY_TYPE>(a[0]), a[1], a[2],
                                                                    a[3]);
    case Kind::GetMemorySpaceDescriptor: {
      a.name = "GetMemorySpaceDescriptor";
      EFI_GCD_MEMORY_SPACE_DESCRIPTOR descriptor{};
      const std::uint64_t at = a[1];
      EFI_GCD_MEMORY_SPACE_DESCRIPTOR* descriptorAt = a.In(at, descriptor);
      const EFI_STATUS status = As<std::remove_pointer_t<EFI_GET_MEMORY_SPACE_DESCRIPTOR>>(entry)(a[0], descriptorAt);
      a.Out(at, descriptor);
      return status;
    }
    case Kind::SetMemorySpaceAttributes:
      return As<std::remove_pointer_t<EFI_SET_MEMORY_SPACE_ATTRIBUTES>>(entry)(a[0], a[1], a[2]);
    case Kind::SetMemorySpaceCapabilities:
      return As<std::remove_pointer_t<EFI_SET_MEMORY_SPACE_CAPABILITIES>>(entry)(a[0], a[1], a[2]);
    case Kind::ResetSystem:
      // The firmware's own entry (a fault) or the other provider's (a reset):
      // neither reads the data it is passed.
      As<std::remove_pointer_t<EFI_RESET_SYSTEM>>(entry)(static_cast<EFI_RESET_TYPE>(a[0]), a[1], a[2], nullptr);
      return 0;
    case Kind::ResetNotify:
      // Another component's notification function: the data pointer is
      // passed on as the image gave it (the reentering one hands it to the
      // image's ResetSystem again) and never read here.
      As<std::remove_pointer_t<EFI_RESET_SYSTEM>>(entry)(static_cast<EFI_RESET_TYPE>(a[0]), a[1], a[2],
                                                         reinterpret_cast<VOID*>(a[3]));
      return 0;
    case Kind::PcdGetBool: return As<std::remove_pointer_t<PCD_PROTOCOL_GET_BOOLEAN>>(entry)(a[0]);
    case Kind::VariableRead: {
      a.name = "VariableRead";
      EFI_GUID vendor{};
      CHAR16 name[fwcore::kMaxVariableName + 2] = {};
      UINT16 size = 0;
      // The size is a UINT16, at most 0xFFFF, so 0x10000 bytes hold the largest value the caller
      // can ask for.
      static UINT8 data[0x10000];
      const std::uint64_t sizeAt = a[4], dataAt = a[5];
      CHAR16* nameAt = ReadName(a, a[2], name);
      UINT16* sizeIn = a.In(sizeAt, size);
      // The entry overwrites size, so the room the image offered is kept for the comparison after
      // the call.
      const UINT16 room = size;
      const EFI_STATUS status = As<std::remove_pointer_t<VARIABLE_ACCESS_READ>>(entry)(
          As<VARIABLE_ACCESS_PROTOCOL>(a[0]), a.In(a[1], vendor), nameAt, a[3], sizeIn, dataAt != 0 ? data : nullptr);
      // The size goes back even when the read fails; the data follows only on success and when it
      // fits the room offered. With room for 4 bytes and a size of 8 returned, the image gets the
      // 8 but no data.
      a.Out(sizeAt, size);
      if (status == EFI_SUCCESS && dataAt != 0 && size <= room && !memory_.Write(dataAt, data, size)) {
        Refuse(a.name, dataAt);
      }
      return status;
    }
    case Kind::VariableWrite: {
      a.name = "VariableWrite";
      EFI_GUID vendor{};
      CHAR16 name[fwcore::kMaxVariableName + 2] = {};
      static UINT8 data[0x10000];
      // Only the low 16 bits of the slot belong to the argument; the convention leaves the bits
      // above a narrow argument undefined.
      const auto size = static_cast<UINT16>(a[4]);
      const std::uint64_t dataAt = a[5];
      if (dataAt != 0 && !memory_.Read(dataAt, data, size)) Refuse(a.name, dataAt);
      CHAR16* nameAt = ReadName(a, a[2], name);
      return As<std::remove_pointer_t<VARIABLE_ACCESS_WRITE>>(entry)(
          As<VARIABLE_ACCESS_PROTOCOL>(a[0]), a.In(a[1], vendor), nameAt, a[3], size, dataAt != 0 ? data : nullptr);
    }
    // Called without arguments, since nothing is known here about the service's signature; the
    // entry itself raises the fault.
    case Kind::Unsupported: As<std::remove_pointer_t<EFI_UNUSED_SERVICE>>(entry)(); return 0;
  }
  return 0;
}

}  // namespace sim

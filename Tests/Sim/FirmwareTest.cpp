// The firmware model, driven by small in-process "drivers" that call the
// services as a driver does. Expected values are UEFI/PI facts written out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <utility>

#include "Sim/Machine/Machine.h"
#include "Tests/Sim/InProcessImage.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

using fake::kResetArch;
// GUIDs are kept as text because the tests need them in two forms: parsed, to call a service or
// compare a handle, and as written, to build the expected trace entries such as
// sim::Service("LocateProtocol", kOtherA, ...).
constexpr char kPcd[] = "11B34006-D85B-4D0A-A290-D5A571310EF7";
constexpr char kVariableAccess[] = "85A3C2A8-0B8A-41D9-9153-1447AC375EFF";
constexpr char kColdResetNeeded[] = "DB4B9AA9-459A-488C-A3E6-07E63CF20308";
constexpr char kHobList[] = "7739F24C-93D7-11D4-9A3A-0090273FC14D";
constexpr char kDxeServicesTable[] = "05AD34BA-6F02-4214-952E-4DA0398E2BB9";
// These two belong to no built-in service of the model. Tests install them, name a HOB or use them
// as a variable vendor, and kOtherA is expected to be unknown to a fresh machine, where
// LocateProtocol must answer EFI_NOT_FOUND.
constexpr char kOtherA[] = "11111111-2222-3333-4444-555555555555";
constexpr char kOtherB[] = "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE";

// Returns a copy, while the services take an EFI_GUID pointer, so callers first store the result
// in a variable whose address they can pass.
EFI_GUID G(const char* text) { return sim::Guid::Parse(text).value; }

using fake::MakeMachine;

// The TPL the firmware is at now, as a notify function sees it.
EFI_TPL CurrentTpl() { return sim::Machine::Running().GetFirmware().Tpl(); }

// The trace must hold at least one entry, because back() of an empty container is undefined. Fault
// tests use it because a fault ends the scenario, which makes the fault's own entry the newest
// one.
const sim::TraceEntry& Last(const sim::Machine& m) { return m.Trace().Entries().back(); }

// Calls the table slot at byte offset as a service taking no arguments.
void CallSlot(const void* table, std::size_t offset) {
  // The slot's bytes are copied into a function pointer instead of being read through a cast of
  // the table address, so one helper serves tables of different types. The call passes no
  // arguments whatever the slot's real signature is, so this suits slots whose function does not
  // look at its arguments.
  EFI_UNUSED_SERVICE fn;
  std::memcpy(&fn, static_cast<const char*>(table) + offset, sizeof fn);
  fn();
}

// The DXE services table, the second entry of the configuration table.
EFI_DXE_SERVICES* Dxe(EFI_SYSTEM_TABLE* st) {
  // Relies on the order HOB list first, DXE services second, which
  // ConfigurationTableListsTheHobListEndingInTheEndHob checks. It needs a scenario with the
  // configuration table switched on; without it ConfigurationTable is null and there is no entry
  // 1.
  return static_cast<EFI_DXE_SERVICES*>(st->ConfigurationTable[1].VendorTable);
}

// --- Tables ---

TEST(FirmwareTables, HeadersCarrySignatureRevisionAndCrc) {
  // The checksum function is checked against a known answer first, since the header checks below
  // compare the firmware's CRC with a result of this same function.
  EXPECT_EQ(sim::Crc32("123456789", 9), 0xCBF43926u);  // the CRC-32 check value
  auto m = MakeMachine([](EFI_HANDLE, EFI_SYSTEM_TABLE*) { return EFI_SUCCESS; });
  EFI_SYSTEM_TABLE* st = m->GetFirmware().SystemTable();
  // Signatures are ASCII text read as a little-endian number, so the lowest byte is the first
  // letter: 0x49, 0x42, 0x49, 0x20 gives "IBI " and the upper four bytes give "SYST".
  EXPECT_EQ(st->Hdr.Signature, 0x5453595320494249ull);  // "IBI SYST"
  // The high half is the major version and the low half holds the minor version times ten: 0x0002
  // is 2 and 0x0064 is 100, hence 10.
  EXPECT_EQ(st->Hdr.Revision, 0x00020064u);             // 2.10
  EXPECT_EQ(st->Hdr.HeaderSize, 0x78u);
  EXPECT_EQ(st->BootServices->Hdr.Signature, 0x56524553544f4f42ull);     // "BOOTSERV"
  EXPECT_EQ(st->RuntimeServices->Hdr.Signature, 0x56524553544e5552ull);  // "RUNTSERV"
  // A table's CRC is computed with its own CRC32 field set to zero, and that field sits at byte
  // 16, after the 8-byte signature, the 4-byte revision and the 4-byte header size. The zeroing is
  // done in a copy so that the live table keeps its checksum.
  const auto crcOk = [](auto table, std::size_t size) {
    std::vector<std::uint8_t> copy(size);
    std::memcpy(copy.data(), table, size);
    std::memset(copy.data() + 16, 0, 4);  // the CRC32 field
    return sim::Crc32(copy.data(), size) == table->Hdr.CRC32;
  };
  EXPECT_TRUE(crcOk(st, sizeof *st));
  EXPECT_TRUE(crcOk(st->BootServices, sizeof *st->BootServices));
  EXPECT_TRUE(crcOk(st->RuntimeServices, sizeof *st->RuntimeServices));
}

TEST(FirmwareTables, ConfigurationTableListsTheHobListEndingInTheEndHob) {
  sim::ScenarioSetup setup;
  // Three data bytes are chosen so that the HOB length is not already a multiple of eight and the
  // rounding shows: 8 bytes of header, 16 of GUID and 3 of data make 27, which becomes 32.
  setup.guidHobs.push_back({sim::Guid::Parse(kOtherA), {0x01, 0x02, 0x03}, std::nullopt, false});
  auto m = MakeMachine([](EFI_HANDLE, EFI_SYSTEM_TABLE*) { return EFI_SUCCESS; }, setup);
  EFI_SYSTEM_TABLE* st = m->GetFirmware().SystemTable();
  ASSERT_EQ(st->NumberOfTableEntries, 2u);
  EXPECT_EQ(sim::Guid(st->ConfigurationTable[0].VendorGuid), sim::Guid::Parse(kHobList));
  EXPECT_EQ(sim::Guid(st->ConfigurationTable[1].VendorGuid), sim::Guid::Parse(kDxeServicesTable));
  const auto* dxe = static_cast<const EFI_TABLE_HEADER*>(st->ConfigurationTable[1].VendorTable);
  EXPECT_EQ(dxe->Signature, 0x565245535F455844ull);  // "DXE_SERV"
  EXPECT_EQ(dxe->HeaderSize, 0xA8u);                 // up to SetMemorySpaceCapabilities
  const auto* hob = static_cast<const std::uint8_t*>(st->ConfigurationTable[0].VendorTable);
  // GUID extension HOB: type 4, length 24 + 3 rounded up to 32, name, data.
  EXPECT_EQ(hob[0] | hob[1] << 8, 0x0004);
  // HOB fields are little-endian, so the second byte is shifted up by 8 and joined to the first.
  // The stored length is the rounded one, because a reader adds it to the HOB's address to find
  // the next HOB.
  EXPECT_EQ(hob[2] | hob[3] << 8, 32);
  EFI_GUID name;
  std::memcpy(&name, hob + 8, sizeof name);
  EXPECT_EQ(sim::Guid(name), sim::Guid::Parse(kOtherA));
  // The data starts at byte 24, behind the 8-byte header and the 16-byte name, so bytes 24 to 26
  // are data and 27 to 31 are padding. The next HOB therefore begins at byte 32.
  EXPECT_EQ(hob[24], 0x01);
  EXPECT_EQ(hob[26], 0x03);
  // End HOB: type 0xFFFF, length 8.
  EXPECT_EQ(hob[32] | hob[33] << 8, 0xFFFF);
  EXPECT_EQ(hob[34] | hob[35] << 8, 8);

  sim::ScenarioSetup none;
  none.configurationTable = false;
  // The first machine is destroyed before the second one is made. Machine::Running() is a static
  // accessor for a single running machine, and the tests here do not keep two alive at once.
  m.reset();
  auto bare = MakeMachine([](EFI_HANDLE, EFI_SYSTEM_TABLE*) { return EFI_SUCCESS; }, none);
  // Without a configuration table both the count and the pointer are cleared, so a driver that
  // looks at either one sees that there is nothing to search.
  EXPECT_EQ(bare->GetFirmware().SystemTable()->NumberOfTableEntries, 0u);
  EXPECT_EQ(bare->GetFirmware().SystemTable()->ConfigurationTable, nullptr);
}

// One table slot that the model does not implement. The reason is the exact text expected in the
// fault entry and also the name printed for the case when a test fails.
struct SlotCase {
  int table;  // 0 boot services, 1 runtime services, 2 PCD protocol, 3 variable access protocol, 4 DXE services
  // Counted from the start of the table in 64-bit layout. The service tables begin with a 24-byte
  // header, so AllocatePages, the third boot service, is at 24 + 2 * 8 = 0x28. The two protocols
  // have no header, so their first member is at 0x00.
  std::size_t offset;
  const char* reason;
};

void PrintTo(const SlotCase& c, std::ostream* os) { *os << c.reason; }

class UnsupportedSlotTest : public ::testing::TestWithParam<SlotCase> {};

TEST_P(UnsupportedSlotTest, IsAFaultNamingTheService) {
  const SlotCase c = GetParam();
  int after = 0;
  auto m = MakeMachine([&](EFI_HANDLE, EFI_SYSTEM_TABLE* st) {
    const void* table = st->BootServices;
    if (c.table == 1) table = st->RuntimeServices;
    if (c.table == 4) table = st->ConfigurationTable[1].VendorTable;
    // The two protocols are not reachable from the system table, so they are located first. That
    // adds a LocateProtocol entry to the trace ahead of the fault, which is one reason the check
    // looks at the last entry and not at the whole trace.
    if (c.table == 2 || c.table == 3) {
      void* found = nullptr;
      EFI_GUID guid = G(c.table == 2 ? kPcd : kVariableAccess);
      st->BootServices->LocateProtocol(&guid, nullptr, &found);
      table = found;
    }
    CallSlot(table, c.offset);
    ++after;  // not reached: the fault ends the scenario
    return EFI_SUCCESS;
  });
  m->Load();
  EXPECT_EQ(m->Result(), sim::Outcome::Fault);
  EXPECT_EQ(after, 0);
  EXPECT_EQ(Last(*m), sim::Fault(c.reason));
  // The entry point never returned, so there is no status to report. That is different from an
  // entry point that returned an error.
  EXPECT_FALSE(m->LoadStatus());
}

INSTANTIATE_TEST_SUITE_P(Slots, UnsupportedSlotTest,
                         ::testing::Values(SlotCase{0, 0x28, "unsupported boot service AllocatePages"},
                                           SlotCase{0, 0x40, "unsupported boot service AllocatePool"},
                                           SlotCase{0, 0x68, "unsupported boot service SignalEvent"},
                                           SlotCase{0, 0x98, "unsupported boot service HandleProtocol"},
                                           SlotCase{0, 0xE8, "unsupported boot service ExitBootServices"},
                                           SlotCase{0, 0x118, "unsupported boot service OpenProtocol"},
                                           SlotCase{0, 0x170, "unsupported boot service CreateEventEx"},
                                           SlotCase{1, 0x18, "unsupported runtime service GetTime"},
                                           SlotCase{1, 0x48, "unsupported runtime service GetVariable"},
                                           SlotCase{1, 0x58, "unsupported runtime service SetVariable"},
                                           SlotCase{2, 0x18, "unsupported PCD protocol Get32"},
                                           SlotCase{2, 0x38, "unsupported PCD protocol GetSize"},
                                           SlotCase{3, 0x00, "unsupported variable access protocol member at byte 0x0"},
                                           SlotCase{3, 0x10,
                                                    "unsupported variable access protocol member at byte 0x10"},
                                           SlotCase{4, 0x20, "unsupported DXE service AllocateMemorySpace"},
                                           SlotCase{4, 0x48, "unsupported DXE service GetMemorySpaceMap"},
                                           SlotCase{4, 0x98, "unsupported DXE service ProcessFirmwareVolume"}));

// --- Protocol database ---

TEST(ProtocolDatabase, LocateFindsOnlyWhatIsInstalled) {
  EFI_STATUS before = 0, install = 0, after = 0;
  // Starts as a non-null value so that the later check proves LocateProtocol itself stores NULL
  // when it finds nothing; with a null start the test would pass even if the service left the
  // variable alone.
  void* seenBefore = reinterpret_cast<void*>(1);
  void* seenAfter = nullptr;
  static int interface;
  auto m = MakeMachine([&](EFI_HANDLE, EFI_SYSTEM_TABLE* st) {
    EFI_GUID guid = G(kOtherA);
    before = st->BootServices->LocateProtocol(&guid, nullptr, &seenBefore);
    EFI_HANDLE h = nullptr;
    install = st->BootServices->InstallMultipleProtocolInterfaces(&h, &guid, &interface, nullptr);
    after = st->BootServices->LocateProtocol(&guid, nullptr, &seenAfter);
    return EFI_SUCCESS;
  });
  m->Load();
  EXPECT_EQ(before, EFI_NOT_FOUND);
  EXPECT_EQ(seenBefore, nullptr);
  EXPECT_EQ(install, EFI_SUCCESS);
  EXPECT_EQ(after, EFI_SUCCESS);
  EXPECT_EQ(seenAfter, &interface);
  // The comparison covers the full list in call order, so it also shows that a failed lookup is
  // recorded with its status and that each call leaves exactly one entry.
  EXPECT_THAT(m->Trace().Services(),
              ElementsAre(sim::Service("LocateProtocol", kOtherA, EFI_NOT_FOUND),
                          sim::Service("InstallMultipleProtocolInterfaces", kOtherA, EFI_SUCCESS),
                          sim::Service("LocateProtocol", kOtherA, EFI_SUCCESS)));
}

TEST(ProtocolDatabase, InstallMakesAHandleForNullAndAddsToAnExistingOne) {
  static int a, b, c;
  EFI_HANDLE first = nullptr, again = nullptr;
  // Each status starts at a value the test does not expect: 1 where EFI_SUCCESS is expected and 0,
  // which is EFI_SUCCESS, where an error is. If the entry point did not run, the checks would fail
  // instead of passing by accident.
  EFI_STATUS s1 = 1, s2 = 1, duplicate = 0, mixed = 0;
  auto m = MakeMachine([&](EFI_HANDLE, EFI_SYSTEM_TABLE* st) {
    EFI_GUID ga = G(kOtherA), gb = G(kOtherB), gr = G(kResetArch);
    s1 = st->BootServices->InstallMultipleProtocolInterfaces(&first, &ga, &a, nullptr);
    // The second call gets a copy of the handle, so comparing the two afterwards shows that
    // installing on an existing handle leaves the caller's handle variable unchanged.
    again = first;
    s2 = st->BootServices->InstallMultipleProtocolInterfaces(&again, &gb, &b, nullptr);
    // A handle can carry a GUID once. The call is refused although the interface pointer differs
    // from the one already there, so an install never replaces an interface.
    duplicate = st->BootServices->InstallMultipleProtocolInterfaces(&again, &ga, &c, nullptr);
    // A new GUID before one already there: nothing of the call stays.
    mixed = st->BootServices->InstallMultipleProtocolInterfaces(&again, &gr, &c, &gb, &c, nullptr);
    return EFI_SUCCESS;
  });
  m->Load();
  EXPECT_EQ(s1, EFI_SUCCESS);
  EXPECT_EQ(s2, EFI_SUCCESS);
  EXPECT_EQ(again, first);
  EXPECT_EQ(duplicate, EFI_INVALID_PARAMETER);
  EXPECT_EQ(mixed, EFI_INVALID_PARAMETER);
  const auto info = m->GetFirmware().FindHandle(first);
  ASSERT_TRUE(info);
  // Exactly the pairs of the two successful calls remain, in the order of installation and with
  // their first interfaces. A trace of &c here would mean that a refused call had changed the
  // handle.
  ASSERT_EQ(info->protocols.size(), 2u);
  EXPECT_EQ(info->protocols[0].guid, sim::Guid::Parse(kOtherA));
  EXPECT_EQ(info->protocols[0].interface, &a);
  EXPECT_EQ(info->protocols[1].guid, sim::Guid::Parse(kOtherB));
  EXPECT_EQ(info->protocols[1].interface, &b);
  // kResetArch came first in the mixed call and was acceptable by itself; that it cannot be
  // located shows it was taken back when the second pair failed.
  EXPECT_FALSE(m->GetFirmware().Locate(sim::Guid::Parse(kResetArch)));
  // The trace tells a NULL handle from an existing one.
  const auto installs = m->Trace().OfKind(sim::TraceKind::Service);
  // handle_in is what the caller passed and handle is what the call ended with. Both are the small
  // ids of HandleInfo and not pointers, and 0 marks a NULL handle, so trace entries can be
  // compared between runs.
  EXPECT_EQ(installs[0].Get("handle_in"), 0u);
  EXPECT_EQ(installs[0].Get("handle"), info->id);
  EXPECT_EQ(installs[1].Get("handle_in"), info->id);
}

TEST(ProtocolDatabase, UninstallRemovesAllPairsOrNone) {
  static int a, b;
  EFI_HANDLE h = nullptr;
  EFI_STATUS missing = 0, wrongInterface = 0, ok = 1;
  std::optional<sim::FirmwareHost::HandleInfo> afterFailures;
  auto m = MakeMachine([&](EFI_HANDLE, EFI_SYSTEM_TABLE* st) {
    EFI_GUID ga = G(kOtherA), gb = G(kOtherB), gr = G(kResetArch);
    st->BootServices->InstallMultipleProtocolInterfaces(&h, &ga, &a, &gb, &b, nullptr);
    // The first nullptr is the interface paired with gr and the second one ends the list. The
    // leading pair is valid, so a firmware that removed pairs as it went along would already have
    // lost ga when it reached gr.
    missing = st->BootServices->UninstallMultipleProtocolInterfaces(h, &ga, &a, &gr, nullptr, nullptr);
    // A pair matches only when GUID and interface both agree: gb is on the handle, but with &b and
    // not &a.
    wrongInterface = st->BootServices->UninstallMultipleProtocolInterfaces(h, &ga, &a, &gb, &a, nullptr);
    // The order of the pairs need not be that of the installation. This success also proves that
    // the two refused calls before it left both protocols in place, since otherwise one of these
    // pairs would be missing.
    ok = st->BootServices->UninstallMultipleProtocolInterfaces(h, &gb, &b, &ga, &a, nullptr);
    return EFI_SUCCESS;
  });
  m->Load();
  EXPECT_EQ(missing, EFI_INVALID_PARAMETER);
  EXPECT_EQ(wrongInterface, EFI_INVALID_PARAMETER);
  EXPECT_EQ(ok, EFI_SUCCESS);
  // The handle went with its last protocol; the image handle stays empty.
  EXPECT_FALSE(m->GetFirmware().FindHandle(h));
  // The image handle exists from the start with id 1 and no protocols. It shows that the rule
  // about removing an empty handle applies when the last protocol is uninstalled, not to a handle
  // that never carried one.
  const auto image = m->GetFirmware().FindHandle(m->GetFirmware().ImageHandle());
  ASSERT_TRUE(image);
  EXPECT_EQ(image->id, 1u);
  EXPECT_TRUE(image->protocols.empty());
}

TEST(ProtocolDatabase, UninstallLeavesEverythingWhenOnePairIsMissing) {
  static int a, b;
  EFI_HANDLE h = nullptr;
  auto m = MakeMachine([&](EFI_HANDLE, EFI_SYSTEM_TABLE* st) {
    EFI_GUID ga = G(kOtherA), gb = G(kOtherB), gr = G(kResetArch);
    st->BootServices->InstallMultipleProtocolInterfaces(&h, &ga, &a, &gb, &b, nullptr);
    st->BootServices->UninstallMultipleProtocolInterfaces(h, &ga, &a, &gr, nullptr, nullptr);
    return EFI_SUCCESS;
  });
  m->Load();
  // UninstallRemovesAllPairsOrNone infers from a later success that the failed call was harmless.
  // Here the handle itself is inspected after the failure, with nothing done in between that could
  // hide a partial removal.
  const auto info = m->GetFirmware().FindHandle(h);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->protocols.size(), 2u);
}

TEST(ProtocolDatabase, PresentResetProtocolIsOnItsOwnHandleWithANullInterface) {
  sim::ScenarioSetup setup;
  setup.resetProtocolPresent = true;
  EFI_STATUS s = 0;
  // Starts non-null because the expected result is NULL: the Reset architectural protocol is
  // installed without an interface. A driver must therefore judge its presence by the returned
  // status and not by the pointer.
  void* interface = reinterpret_cast<void*>(1);
  auto m = MakeMachine(
      [&](EFI_HANDLE, EFI_SYSTEM_TABLE* st) {
        EFI_GUID gr = G(kResetArch);
        s = st->BootServices->LocateProtocol(&gr, nullptr, &interface);
        return EFI_SUCCESS;
      },
      setup);
  m->Load();
  EXPECT_EQ(s, EFI_SUCCESS);
  EXPECT_EQ(interface, nullptr);
  // Counted over all handles, so that a second copy of the protocol, or one placed on the image
  // handle next to something else, would be noticed. LocateProtocol alone would show only that at
  // least one exists.
  int carriers = 0;
  for (const auto& h : m->GetFirmware().Handles()) {
    for (const auto& p : h.protocols) {
      if (p.guid == sim::Guid::Parse(kResetArch)) {
        ++carriers;
        EXPECT_NE(h.handle, m->GetFirmware().ImageHandle());
        EXPECT_EQ(h.protocols.size(), 1u);
      }
    }
  }
  EXPECT_EQ(carriers, 1);
}

// InstallMultipleProtocolInterfaces with Count distinct GUIDs (Data1 = 1, 2,
// ...), each with a NULL interface, on a new handle.
template <std::size_t... I>
EFI_STATUS InstallPairs(EFI_BOOT_SERVICES* bs, EFI_GUID* guids, std::index_sequence<I...>) {
  // The index sequence supplies the arguments: 64 indices make 32 pairs and 66 make 33, followed
  // by the closing nullptr. Starting from a NULL handle means that each call makes its own handle
  // and cannot collide with the GUIDs of an earlier one.
  EFI_HANDLE h = nullptr;
  // Even arguments are GUIDs, odd ones their interfaces.
  return bs->InstallMultipleProtocolInterfaces(&h, (I % 2 == 0 ? static_cast<void*>(&guids[I / 2]) : nullptr)...,
                                               nullptr);
}

TEST(ProtocolDatabase, ACallTakesUpTo32PairsAndALongerListIsAFault) {
  static EFI_GUID guids[33];
  // Data1 differs for each entry because one handle refuses the same GUID twice; with equal GUIDs
  // the first call would fail for that reason and never test the limit.
  for (UINT32 i = 0; i < 33; ++i) guids[i] = {i + 1, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
  EFI_STATUS s = 1;
  auto m = MakeMachine([&](EFI_HANDLE, EFI_SYSTEM_TABLE* st) {
    s = InstallPairs(st->BootServices, guids, std::make_index_sequence<64>{});
    // One pair more than the call before, with the same GUIDs but a new handle, so the count is
    // what makes the difference. The status is not kept because the call does not return.
    InstallPairs(st->BootServices, guids, std::make_index_sequence<66>{});
    return EFI_SUCCESS;
  });
  m->Load();
  EXPECT_EQ(s, EFI_SUCCESS);
  // Entry 31 is the last pair of the 32-pair call. Finding it shows that a list of full length is
  // stored to its end and not cut short.
  EXPECT_TRUE(m->GetFirmware().Locate(sim::Guid(guids[31])));
  EXPECT_EQ(m->Result(), sim::Outcome::Fault);
  EXPECT_EQ(Last(*m), sim::Fault("InstallMultipleProtocolInterfaces with more than 32 pairs"));
}

// --- Events ---

struct CreateCase {
  UINT32 type;
  EFI_TPL tpl;
  // When false, the event is created with a null notify function, which is acceptable only for a
  // type that has no notification.
  bool withFunction;
  EFI_STATUS expected;
};

void PrintTo(const CreateCase& c, std::ostream* os) {
  *os << "type " << c.type << " tpl " << c.tpl << (c.withFunction ? " with" : " without") << " function";
}

class CreateEventTest : public ::testing::TestWithParam<CreateCase> {};

TEST_P(CreateEventTest, ChecksTypeTplAndFunction) {
  const CreateCase c = GetParam();
  EFI_STATUS s = 0;
  // The address of the body is passed to CreateEvent as the context that fake::Notify receives, so
  // the body has to live at least as long as the event that may call it.
  static fake::NotifyBody nothing = [](EFI_EVENT) {};
  auto m = MakeMachine([&](EFI_HANDLE, EFI_SYSTEM_TABLE* st) {
    EFI_EVENT e = nullptr;
    s = st->BootServices->CreateEvent(c.type, c.tpl, c.withFunction ? fake::Notify : nullptr, &nothing, &e);
    return EFI_SUCCESS;
  });
  m->Load();
  EXPECT_EQ(s, c.expected);
  // Checks the firmware's own list next to the status: a refused create must not leave an event
  // behind, and a successful one leaves exactly one.
  EXPECT_EQ(m->GetFirmware().Events().size(), c.expected == EFI_SUCCESS ? 1u : 0u);
}

// The accepted types are the exit group (0x201), the virtual address change group (0x60000202), a
// plain signal event (0x200) and a plain event (0). Notify types need a function and a TPL above
// TPL_APPLICATION and up to 31, so 4 and 32 are the nearest values outside. Type 0 has no
// notification, so it passes with neither. Type 0x300 asks for both wait and signal notification,
// which exclude each other, and 0x1 is no defined type.
INSTANTIATE_TEST_SUITE_P(Cases, CreateEventTest,
                         ::testing::Values(CreateCase{0x00000201, TPL_CALLBACK, true, EFI_SUCCESS},
                                           CreateCase{0x60000202, TPL_NOTIFY, true, EFI_SUCCESS},
                                           CreateCase{0x00000200, TPL_HIGH_LEVEL, true, EFI_SUCCESS},
                                           CreateCase{0x00000000, TPL_APPLICATION, false, EFI_SUCCESS},
                                           CreateCase{0x00000201, TPL_CALLBACK, false, EFI_INVALID_PARAMETER},
                                           CreateCase{0x00000201, TPL_APPLICATION, true, EFI_INVALID_PARAMETER},
                                           CreateCase{0x60000202, 32, true, EFI_INVALID_PARAMETER},
                                           CreateCase{0x00000300, TPL_CALLBACK, true, EFI_INVALID_PARAMETER},
                                           CreateCase{0x00000001, TPL_CALLBACK, true, EFI_INVALID_PARAMETER}));

TEST(Events, CloseEventKnowsItsEvents) {
  EFI_STATUS first = 1, second = 0, bogus = 0;
  static fake::NotifyBody nothing = [](EFI_EVENT) {};
  auto m = MakeMachine([&](EFI_HANDLE, EFI_SYSTEM_TABLE* st) {
    EFI_EVENT e = nullptr;
    st->BootServices->CreateEvent(0x201, TPL_CALLBACK, fake::Notify, &nothing, &e);
    first = st->BootServices->CloseEvent(e);
    second = st->BootServices->CloseEvent(e);
    // The address is readable memory but not an event. It must be refused with a status, just like
    // the event that has been closed already, and must not end in a fault.
    bogus = st->BootServices->CloseEvent(reinterpret_cast<EFI_EVENT>(&first));
    return EFI_SUCCESS;
  });
  m->Load();
  EXPECT_EQ(first, EFI_SUCCESS);
  EXPECT_EQ(second, EFI_INVALID_PARAMETER);
  EXPECT_EQ(bogus, EFI_INVALID_PARAMETER);
  EXPECT_TRUE(m->GetFirmware().Events().empty());
}

// The firmware holds 64 open events; one more is refused as real firmware
// refuses when it runs out of pool, and closing one makes room again.
TEST(Events, AFullEventTableRefusesTheNextCreate) {
  std::vector<EFI_STATUS> statuses;
  static fake::NotifyBody nothing = [](EFI_EVENT) {};
  auto m = MakeMachine([&](EFI_HANDLE, EFI_SYSTEM_TABLE* st) {
    EFI_EVENT e = nullptr, last = nullptr;
    // One round more than the table holds: rounds 0 to 63 fill it and round 64 is the refused one.
    // The create after the close then makes the 66th status.
    for (int i = 0; i < 65; ++i) {
      statuses.push_back(st->BootServices->CreateEvent(0x201, TPL_CALLBACK, fake::Notify, &nothing, &e));
      // Only a successful create gives a handle worth keeping, so last still names the 64th event
      // after the refusal and closing it really frees a place.
      if (statuses.back() == EFI_SUCCESS) last = e;
    }
    st->BootServices->CloseEvent(last);
    statuses.push_back(st->BootServices->CreateEvent(0x201, TPL_CALLBACK, fake::Notify, &nothing, &e));
    return EFI_SUCCESS;
  });
  m->Load();
  ASSERT_EQ(statuses.size(), 66u);
  EXPECT_EQ(std::count(statuses.begin(), statuses.begin() + 64, EFI_SUCCESS), 64);
  EXPECT_EQ(statuses[64], EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(statuses[65], EFI_SUCCESS);
  EXPECT_EQ(m->GetFirmware().Events().size(), 64u);
}

TEST(Events, ExitBootServicesRunsItsGroupAtEachTplHighestFirstThenBootServicesAreGone) {
  // Each notify function adds its letter and the TPL it sees, so a single comparison checks who
  // ran, in which order and at which level.
  std::vector<std::pair<char, EFI_TPL>> ran;
  EFI_STATUS insideLocate = 1;
  // A notify function is given just its event, so the entry point leaves the system table here for
  // the callback body to use.
  EFI_SYSTEM_TABLE* table = nullptr;
  static fake::NotifyBody callback, notify, closed, virtualChange;
  callback = [&](EFI_EVENT) {
    ran.push_back({'c', CurrentTpl()});
    void* pcd = nullptr;
    EFI_GUID g = G(kPcd);
    insideLocate = table->BootServices->LocateProtocol(&g, nullptr, &pcd);  // still allowed here
  };
  notify = [&](EFI_EVENT) { ran.push_back({'n', CurrentTpl()}); };
  closed = [&](EFI_EVENT) { ran.push_back({'x', CurrentTpl()}); };
  virtualChange = [&](EFI_EVENT) { ran.push_back({'v', CurrentTpl()}); };
  auto m = MakeMachine([&](EFI_HANDLE, EFI_SYSTEM_TABLE* st) {
    table = st;
    EFI_EVENT e;
    // The TPL_CALLBACK event is created before the TPL_NOTIFY one, yet 'n' is expected before 'c'.
    // This shows that the level decides the order and not the time of creation.
    st->BootServices->CreateEvent(0x201, TPL_CALLBACK, fake::Notify, &callback, &e);
    st->BootServices->CreateEvent(0x201, TPL_NOTIFY, fake::Notify, &notify, &e);
    st->BootServices->CreateEvent(0x201, TPL_NOTIFY, fake::Notify, &closed, &e);
    // The event created just above is closed at once. It has the same group and level as the one
    // that runs, so a missing 'x' in the result can only come from the close.
    st->BootServices->CloseEvent(e);
    // This event belongs to the other group, the virtual address change, so exiting boot services
    // must not run it and no 'v' may appear.
    st->BootServices->CreateEvent(0x60000202, TPL_NOTIFY, fake::Notify, &virtualChange, &e);
    return EFI_SUCCESS;
  });
  m->Load();
  EXPECT_EQ(m->ExitBootServices(), sim::Outcome::Loaded);
  EXPECT_EQ(ran, (std::vector<std::pair<char, EFI_TPL>>{{'n', TPL_NOTIFY}, {'c', TPL_CALLBACK}}));
  EXPECT_EQ(insideLocate, EFI_SUCCESS);
  EXPECT_EQ(m->GetFirmware().SystemTable()->BootServices, nullptr);
  // Running the group raised the level to 16 and then 8; afterwards the firmware must be back at
  // TPL_APPLICATION, or the code that follows would start at the wrong level.
  EXPECT_EQ(m->GetFirmware().Tpl(), static_cast<EFI_TPL>(TPL_APPLICATION));
  // The event entry comes before what the notify functions did.
  const auto& entries = m->Trace().Entries();
  const auto exit = std::find(entries.begin(), entries.end(), sim::Event("ExitBootServices"));
  ASSERT_NE(exit, entries.end());
  // The notify function at TPL_NOTIFY calls no service, so the first entry after the exit event is
  // the LocateProtocol made by the callback, even though it ran second.
  EXPECT_EQ(*(exit + 1), sim::Service("LocateProtocol", kPcd, EFI_SUCCESS));
}

TEST(Events, ABootServiceAfterExitIsAFault) {
  EFI_BOOT_SERVICES* bs = nullptr;
  int after = 0;
  auto m = MakeMachine(
      [&](EFI_HANDLE, EFI_SYSTEM_TABLE* st) {
        // The pointer has to be saved while the entry point runs, because
        // SystemTable()->BootServices is null after the exit. This is how a driver comes to hold a
        // stale table.
        bs = st->BootServices;
        return EFI_SUCCESS;
      },
      {},
      [&](EFI_RESET_TYPE) {
        void* p = nullptr;
        EFI_GUID g = G(kPcd);
        bs->LocateProtocol(&g, nullptr, &p);  // a cached table pointer, used at runtime
        ++after;
      });
  m->Load();
  m->ExitBootServices();
  // The entry point did not replace ResetSystem, so the test does it here. Without this the call
  // would end at the firmware's stub, whose fault has another text, and the body that uses the
  // stale pointer would not run.
  m->GetFirmware().RuntimeServices()->ResetSystem = fake::ResetSystem;
  EXPECT_EQ(m->ResetSystem(EfiResetWarm), sim::Outcome::Fault);
  EXPECT_EQ(after, 0);
  EXPECT_EQ(Last(*m), sim::Fault("boot service LocateProtocol called after ExitBootServices"));
}

// The PCD and variable access protocols belong to boot-time drivers: a
// member kept from boot time and called at runtime is a fault too.
TEST(Events, ABootTimeProtocolAfterExitIsAFault) {
  // Pairs the member name expected in the fault text with a call to it. The call is a plain
  // function pointer, so the lambdas capture nothing and take both interfaces as parameters, each
  // using the one it needs.
  struct Case {
    const char* member;
    void (*call)(void* pcd, void* variables);
  } const cases[] = {
      {"GetBool", [](void* pcd, void*) { static_cast<PCD_PROTOCOL*>(pcd)->GetBool(313); }},
      {"VariableRead",
       [](void*, void* v) {
         auto* va = static_cast<VARIABLE_ACCESS_PROTOCOL*>(v);
         EFI_GUID vendor = G(kColdResetNeeded);
         UINT16 size = 1;
         UINT8 value = 0;
         va->VariableRead(va, &vendor, const_cast<CHAR16*>(u"ColdResetNeeded"), 0, &size, &value);
       }},
      {"VariableWrite",
       [](void*, void* v) {
         auto* va = static_cast<VARIABLE_ACCESS_PROTOCOL*>(v);
         EFI_GUID vendor = G(kColdResetNeeded);
         UINT8 value = 0;
         va->VariableWrite(va, &vendor, const_cast<CHAR16*>(u"ColdResetNeeded"), 8, 1, &value);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    // The entry point and reset lambdas below capture nothing, so what they share is static. A
    // static is initialised once, which is why call is assigned separately in each round and the
    // two interfaces are located anew on each machine.
    static void* pcd;
    static void* variables;
    static void (*call)(void*, void*);
    call = c.call;
    auto m = MakeMachine(
        [](EFI_HANDLE, EFI_SYSTEM_TABLE* st) {
          EFI_GUID p = G(kPcd);
          EFI_GUID v = G(kVariableAccess);
          st->BootServices->LocateProtocol(&p, nullptr, &pcd);
          st->BootServices->LocateProtocol(&v, nullptr, &variables);
          return EFI_SUCCESS;
        },
        {}, [](EFI_RESET_TYPE) { call(pcd, variables); });
    m->Load();
    m->ExitBootServices();
    m->GetFirmware().RuntimeServices()->ResetSystem = fake::ResetSystem;
    EXPECT_EQ(m->ResetSystem(EfiResetWarm), sim::Outcome::Fault);
    EXPECT_EQ(Last(*m),
              sim::Fault(std::string("boot-time protocol member ") + c.member + " called after ExitBootServices"));
  }
}

TEST(Events, SetVirtualAddressMapRunsTheVirtualGroupWhereConvertPointerWorks) {
  static void* pointer;
  static fake::NotifyBody convert;
  static EFI_RUNTIME_SERVICES* rt;
  EFI_STATUS outside = 0, inside = 1, optionalNull = 1, requiredNull = 0;
  // Any non-null address will do here, because it is converted but never followed. Keeping the
  // value in a constant lets the test compare it with pointer after the conversion.
  void* const original = &outside;
  pointer = original;
  // Runs inside SetVirtualAddressMap and tries three cases: a real pointer, a null pointer marked
  // as optional, and a null pointer that is not. The last must be refused, since null is
  // acceptable only with EFI_OPTIONAL_PTR.
  convert = [&](EFI_EVENT) {
    inside = rt->ConvertPointer(0, &pointer);
    void* null = nullptr;
    optionalNull = rt->ConvertPointer(EFI_OPTIONAL_PTR, &null);
    requiredNull = rt->ConvertPointer(0, &null);
  };
  auto m = MakeMachine([&](EFI_HANDLE, EFI_SYSTEM_TABLE* st) {
    rt = st->RuntimeServices;
    EFI_EVENT e;
    st->BootServices->CreateEvent(0x60000202, TPL_NOTIFY, fake::Notify, &convert, &e);
    // Called from the entry point, before any address map is being set, where ConvertPointer is
    // not available. The same call succeeds later in the notify function, so the status depends on
    // when it is made and not on its arguments.
    outside = rt->ConvertPointer(0, &pointer);
    return EFI_SUCCESS;
  });
  m->Load();
  // Calling this too early is a mistake of the test and not of the driver, so it throws and does
  // not become a Fault outcome. The next two calls then go in the required order.
  EXPECT_THROW(m->SetVirtualAddressMap(), sim::SimError);  // only after exit
  m->ExitBootServices();
  EXPECT_EQ(m->SetVirtualAddressMap(), sim::Outcome::Loaded);
  EXPECT_EQ(outside, EFI_UNSUPPORTED);
  EXPECT_EQ(inside, EFI_SUCCESS);
  EXPECT_EQ(pointer, original);  // the identity map
  EXPECT_EQ(optionalNull, EFI_SUCCESS);
  EXPECT_EQ(requiredNull, EFI_INVALID_PARAMETER);
  EXPECT_TRUE(m->GetFirmware().VirtualMode());
  const auto converts = m->Trace().OfKind(sim::TraceKind::Service);
  // The pointer value is part of the expected entry, next to the disposition. The refused call of
  // the entry point cannot match, since its status is EFI_UNSUPPORTED.
  const sim::TraceEntry expected = sim::Service("ConvertPointer", {}, EFI_SUCCESS)
                                       .WithValue(reinterpret_cast<std::uintptr_t>(original))
                                       .With("disposition", 0);
  EXPECT_NE(std::find(converts.begin(), converts.end(), expected), converts.end());
}

// --- TPL ---

TEST(Tpl, EntryRunsAtTheSetupTplAndRaiseReturnsThePrevious) {
  sim::ScenarioSetup setup;
  // A level other than TPL_APPLICATION is used so that the first RaiseTPL, which returns the level
  // before it, shows the setup was honoured: it gives 8, and the second gives 16.
  setup.entryTpl = TPL_CALLBACK;
  EFI_TPL first = 0, second = 0;
  auto m = MakeMachine(
      [&](EFI_HANDLE, EFI_SYSTEM_TABLE* st) {
        first = st->BootServices->RaiseTPL(TPL_NOTIFY);
        second = st->BootServices->RaiseTPL(TPL_HIGH_LEVEL);
        // Each restore uses the value that the matching raise returned, in reverse order. The
        // levels go 8, 16, 31, 16, 8, so the entry point returns at the level it was called at,
        // which the firmware checks.
        st->BootServices->RestoreTPL(second);
        st->BootServices->RestoreTPL(first);
        return EFI_SUCCESS;
      },
      setup);
  m->Load();
  EXPECT_EQ(first, static_cast<EFI_TPL>(TPL_CALLBACK));
  EXPECT_EQ(second, static_cast<EFI_TPL>(TPL_NOTIFY));
  EXPECT_EQ(m->Result(), sim::Outcome::Loaded);
  EXPECT_THAT(m->Trace().ServiceNames(), ElementsAre("RaiseTPL", "RaiseTPL", "RestoreTPL", "RestoreTPL"));
}

struct TplFaultCase {
  const char* name;
  std::function<void(EFI_BOOT_SERVICES*)> body;
  const char* reason;
};

void PrintTo(const TplFaultCase& c, std::ostream* os) { *os << c.name; }

class TplFaultTest : public ::testing::TestWithParam<TplFaultCase> {};

TEST_P(TplFaultTest, BreakingTheTplOrderIsAFault) {
  const TplFaultCase& c = GetParam();
  auto m = MakeMachine([&](EFI_HANDLE, EFI_SYSTEM_TABLE* st) {
    c.body(st->BootServices);
    return EFI_SUCCESS;
  });
  m->Load();
  EXPECT_EQ(m->Result(), sim::Outcome::Fault);
  EXPECT_EQ(Last(*m), sim::Fault(c.reason));
}

// The numbers in the reasons are TPL values: 4 is TPL_APPLICATION, where the entry point is
// called, 8 is TPL_CALLBACK, 16 is TPL_NOTIFY and 31 is TPL_HIGH_LEVEL.
INSTANTIATE_TEST_SUITE_P(
    Cases, TplFaultTest,
    ::testing::Values(TplFaultCase{"RaiseBelow",
                                   [](EFI_BOOT_SERVICES* bs) {
                                     // This raise is allowed and sets the scene: from 16, the next
                                     // call to 8 is a step down, which belongs to RestoreTPL. From
                                     // the entry level of 4 the same call would be a proper raise.
                                     bs->RaiseTPL(TPL_NOTIFY);
                                     bs->RaiseTPL(TPL_CALLBACK);
                                   },
                                   "RaiseTPL to 8, below the current TPL 16"},
                      TplFaultCase{"RaiseAboveHigh", [](EFI_BOOT_SERVICES* bs) { bs->RaiseTPL(32); },
                                   "RaiseTPL to 32, above TPL_HIGH_LEVEL"},
                      TplFaultCase{"RestoreAbove", [](EFI_BOOT_SERVICES* bs) { bs->RestoreTPL(TPL_NOTIFY); },
                                   "RestoreTPL to 16, above the current TPL 4"},
                      // Below TPL_APPLICATION, where the entry point was called.
                      TplFaultCase{"RestoreBelowTheCallersTpl", [](EFI_BOOT_SERVICES* bs) { bs->RestoreTPL(0); },
                                   "RestoreTPL to 0, below the TPL 4 the running code was called at"},
                      TplFaultCase{"ReturnAboveTheEntryTpl",
                                   [](EFI_BOOT_SERVICES* bs) { bs->RaiseTPL(TPL_HIGH_LEVEL); },
                                   "the entry point returned at TPL 31, above the TPL 4 it was called at"}),
    [](const auto& info) { return std::string(info.param.name); });

// A notification function runs at its event's TPL, and may not restore
// below it, though the code it interrupted ran lower; a raise and restore
// inside it are its own to make.
TEST(Firmware, ANotificationFunctionRestoresNoLowerThanItsOwnTpl) {
  for (const EFI_TPL restore : {TPL_CALLBACK, TPL_APPLICATION}) {
    SCOPED_TRACE(restore);
    static EFI_BOOT_SERVICES* bs = nullptr;
    static EFI_TPL to = 0;
    to = restore;
    // The body is static and so is created in the first round only. It reads bs and to from
    // statics that each round sets again; a captured local would keep the first round's value.
    static fake::NotifyBody body = [](EFI_EVENT) {
      // The raise to 16 makes both restores real steps down. Restoring to 8 returns to the
      // function's own level and is fine; restoring to 4 goes below it and is a fault, though the
      // code that was interrupted ran at 4.
      const EFI_TPL old = bs->RaiseTPL(TPL_NOTIFY);
      EXPECT_EQ(old, TPL_CALLBACK);
      bs->RestoreTPL(to);
    };
    auto m = MakeMachine([&](EFI_HANDLE, EFI_SYSTEM_TABLE* st) {
      bs = st->BootServices;
      EFI_EVENT e = nullptr;
      EXPECT_EQ(bs->CreateEvent(0x201, TPL_CALLBACK, fake::Notify, &body, &e), EFI_SUCCESS);
      return EFI_SUCCESS;
    });
    m->Load();
    ASSERT_EQ(m->Result(), sim::Outcome::Loaded);
    m->ExitBootServices();
    if (restore == TPL_CALLBACK) {
      EXPECT_EQ(m->Result(), sim::Outcome::Loaded);
    } else {
      EXPECT_EQ(m->Result(), sim::Outcome::Fault);
      EXPECT_EQ(Last(*m), sim::Fault("RestoreTPL to 4, below the TPL 8 the running code was called at"));
    }
  }
}

// Each service and protocol member called at every TPL a driver can run
// at: above the highest TPL the UEFI table of TPL restrictions gives it, the
// call is a fault naming it; at or below, it runs.
struct TplLimitCase {
  // The service name, the limit and the kind together form the expected fault text, so they must
  // be spelled as the firmware reports them.
  const char* service;
  EFI_TPL limit;
  const char* kind;
  std::function<void(EFI_SYSTEM_TABLE*)> call;
};

void PrintTo(const TplLimitCase& c, std::ostream* os) { *os << c.service; }

class TplLimitTest : public ::testing::TestWithParam<TplLimitCase> {};

TEST_P(TplLimitTest, ACallAboveTheServicesLimitIsAFault) {
  const TplLimitCase& c = GetParam();
  for (const EFI_TPL tpl : {TPL_APPLICATION, TPL_CALLBACK, TPL_NOTIFY, TPL_HIGH_LEVEL}) {
    SCOPED_TRACE(tpl);
    bool returned = false;
    auto m = MakeMachine([&](EFI_HANDLE, EFI_SYSTEM_TABLE* st) {
      // The level is raised before the call so that the check in the service is what decides. In
      // the first round this raises 4 to 4, which is allowed. What the service returns is not
      // looked at: some cases pass a null handle or an unknown address, and what matters is that
      // the call comes back.
      const EFI_TPL old = st->BootServices->RaiseTPL(tpl);
      c.call(st);
      returned = true;
      st->BootServices->RestoreTPL(old);
      return EFI_SUCCESS;
    });
    m->Load();
    if (tpl <= c.limit) {
      EXPECT_EQ(m->Result(), sim::Outcome::Loaded);
      EXPECT_TRUE(returned);
      continue;
    }
    EXPECT_EQ(m->Result(), sim::Outcome::Fault);
    EXPECT_FALSE(returned);
    // The cases use two limits, TPL_CALLBACK and TPL_NOTIFY, so two names are enough; a case with
    // another limit would need its name added here. A full text reads "boot service CreateEvent
    // called at TPL 31, above its limit TPL_NOTIFY (16)".
    const char* limitName = c.limit == TPL_CALLBACK ? "TPL_CALLBACK" : "TPL_NOTIFY";
    EXPECT_EQ(Last(*m), sim::Fault(std::string(c.kind) + " " + c.service + " called at TPL " + std::to_string(tpl) +
                                   ", above its limit " + limitName + " (" + std::to_string(c.limit) + ")"));
  }
}

// The protocol members are called through the interface the firmware
// holds: locating it is a call of its own, with its own limit.
template <typename T>
T* Interface(const char* guid) {
  // Asks the firmware object directly. A LocateProtocol call at TPL_HIGH_LEVEL would fault first,
  // and the trace would then name the wrong service. The result is dereferenced unchecked, so the
  // protocol has to be present in the scenario.
  return static_cast<T*>(*sim::Machine::Running().GetFirmware().Locate(sim::Guid::Parse(guid)));
}

// The two variable access members have the lower limit, TPL_CALLBACK, so at TPL_NOTIFY they
// already fault while the other services here still run.
INSTANTIATE_TEST_SUITE_P(
    Services, TplLimitTest,
    ::testing::Values(
        TplLimitCase{"LocateProtocol", TPL_NOTIFY, "boot service",
                     [](EFI_SYSTEM_TABLE* st) {
                       EFI_GUID g = G(kPcd);
                       void* p = nullptr;
                       st->BootServices->LocateProtocol(&g, nullptr, &p);
                     }},
        TplLimitCase{"InstallMultipleProtocolInterfaces", TPL_NOTIFY, "boot service",
                     [](EFI_SYSTEM_TABLE* st) {
                       static EFI_GUID g;
                       g = G(kOtherA);
                       EFI_HANDLE h = nullptr;
                       st->BootServices->InstallMultipleProtocolInterfaces(&h, &g, nullptr, nullptr);
                     }},
        TplLimitCase{"UninstallMultipleProtocolInterfaces", TPL_NOTIFY, "boot service",
                     [](EFI_SYSTEM_TABLE* st) {
                       static EFI_GUID g;
                       g = G(kOtherA);
                       st->BootServices->UninstallMultipleProtocolInterfaces(nullptr, &g, nullptr, nullptr);
                     }},
        TplLimitCase{"CreateEvent", TPL_NOTIFY, "boot service",
                     [](EFI_SYSTEM_TABLE* st) {
                       static fake::NotifyBody nothing = [](EFI_EVENT) {};
                       EFI_EVENT e = nullptr;
                       st->BootServices->CreateEvent(0x201, TPL_CALLBACK, fake::Notify, &nothing, &e);
                     }},
        TplLimitCase{"CloseEvent", TPL_NOTIFY, "boot service",
                     [](EFI_SYSTEM_TABLE* st) { st->BootServices->CloseEvent(nullptr); }},
        TplLimitCase{"AddMemorySpace", TPL_NOTIFY, "DXE service",
                     [](EFI_SYSTEM_TABLE* st) {
                       Dxe(st)->AddMemorySpace(EfiGcdMemoryTypeMemoryMappedIo, 0xFEDC0000, 0x1000, 1);
                     }},
        TplLimitCase{"GetMemorySpaceDescriptor", TPL_NOTIFY, "DXE service",
                     [](EFI_SYSTEM_TABLE* st) {
                       EFI_GCD_MEMORY_SPACE_DESCRIPTOR d;
                       Dxe(st)->GetMemorySpaceDescriptor(0xFEDC0000, &d);
                     }},
        TplLimitCase{"SetMemorySpaceAttributes", TPL_NOTIFY, "DXE service",
                     [](EFI_SYSTEM_TABLE* st) { Dxe(st)->SetMemorySpaceAttributes(0xFEDC0000, 0x1000, 1); }},
        TplLimitCase{"SetMemorySpaceCapabilities", TPL_NOTIFY, "DXE service",
                     [](EFI_SYSTEM_TABLE* st) { Dxe(st)->SetMemorySpaceCapabilities(0xFEDC0000, 0x1000, 1); }},
        TplLimitCase{"GetBool", TPL_NOTIFY, "boot-time protocol member",
                     [](EFI_SYSTEM_TABLE*) { Interface<PCD_PROTOCOL>(kPcd)->GetBool(313); }},
        TplLimitCase{"VariableRead", TPL_CALLBACK, "boot-time protocol member",
                     [](EFI_SYSTEM_TABLE*) {
                       auto* va = Interface<VARIABLE_ACCESS_PROTOCOL>(kVariableAccess);
                       EFI_GUID vendor = G(kColdResetNeeded);
                       UINT16 size = 1;
                       UINT8 value = 0;
                       va->VariableRead(va, &vendor, const_cast<CHAR16*>(u"ColdResetNeeded"), 0, &size, &value);
                     }},
        TplLimitCase{"VariableWrite", TPL_CALLBACK, "boot-time protocol member",
                     [](EFI_SYSTEM_TABLE*) {
                       auto* va = Interface<VARIABLE_ACCESS_PROTOCOL>(kVariableAccess);
                       EFI_GUID vendor = G(kColdResetNeeded);
                       UINT8 value = 0;
                       va->VariableWrite(va, &vendor, const_cast<CHAR16*>(u"ColdResetNeeded"), 8, 1, &value);
                     }}),
    [](const auto& info) { return std::string(info.param.service); });

// The memory space map: a range is added once, over non-existent space
// only; attributes stay within the capabilities; a range is set whole or
// split; everything outside the added ranges reads as non-existent, up to
// its neighbours.
TEST(MemorySpace, AddGetAndSetFollowTheMapsRules) {
  constexpr UINT64 kUc = 0x1, kRuntime = 0x8000000000000000ull;
  std::vector<EFI_STATUS> statuses;
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR gap{}, split{}, rest{};
  auto m = MakeMachine([&](EFI_HANDLE, EFI_SYSTEM_TABLE* st) {
    EFI_DXE_SERVICES* ds = Dxe(st);
    // The elements of a braced list are evaluated from left to right, so these calls happen in the
    // order written. That matters because each one works on the map the earlier ones left: the
    // attribute call on the second page splits the range, and the capability call then meets the
    // attributes it set.
    statuses = {
        ds->AddMemorySpace(EfiGcdMemoryTypeMemoryMappedIo, 0xFEDC0000, 0x2000, kUc | kRuntime),
        ds->AddMemorySpace(EfiGcdMemoryTypeMemoryMappedIo, 0xFEDC1000, 0x1000, kUc),  // overlaps
        ds->AddMemorySpace(EfiGcdMemoryTypeMemoryMappedIo, 0xFEDD0000, 0, kUc),       // no length
        ds->AddMemorySpace(EfiGcdMemoryTypeNonExistent, 0xFEDD0000, 0x1000, kUc),     // not a kind of space
        ds->AddMemorySpace(EfiGcdMemoryTypeMemoryMappedIo, 0xFEDD0800, 0x1000, kUc),  // not page aligned
        ds->AddMemorySpace(EfiGcdMemoryTypeMemoryMappedIo, 1ull << 48, 0x1000, kUc),  // beyond 48 bits
        ds->SetMemorySpaceAttributes(0xFEDC1000, 0x1000, kUc | kRuntime),             // the second page
        ds->SetMemorySpaceAttributes(0xFEDC0000, 0x1000, 0x8),                        // WB: not capable
        ds->SetMemorySpaceAttributes(0xFEDE0000, 0x1000, kUc),                        // not added
        ds->SetMemorySpaceAttributes(0xFEDC0000, 0x3000, kUc),                        // past the range
        ds->SetMemorySpaceCapabilities(0xFEDC1000, 0x1000, kUc),                      // drops RUNTIME in force
        ds->GetMemorySpaceDescriptor(0xFEDC8000, &gap),
        ds->GetMemorySpaceDescriptor(0xFEDC1000, &split),
        ds->GetMemorySpaceDescriptor(0xFEDC0000, &rest),
    };
    return EFI_SUCCESS;
  });
  m->Load();
  ASSERT_EQ(m->Result(), sim::Outcome::Loaded);
  EXPECT_THAT(statuses,
              ElementsAre(EFI_SUCCESS, EFI_ACCESS_DENIED, EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER,
                          EFI_INVALID_PARAMETER, EFI_UNSUPPORTED, EFI_SUCCESS, EFI_UNSUPPORTED, EFI_UNSUPPORTED,
                          EFI_UNSUPPORTED, EFI_UNSUPPORTED, EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS));
  EXPECT_EQ(gap.GcdMemoryType, EfiGcdMemoryTypeNonExistent);
  // The gap starts where the added range ends, 0xFEDC0000 + 0x2000, although the address asked
  // about was 0xFEDC8000. It reaches up to 2^48, so its length is 0xFFFF0123E000. Had one of the
  // refused adds at 0xFEDD0000 left a range, the gap would end there.
  EXPECT_EQ(gap.BaseAddress, 0xFEDC2000u);
  EXPECT_EQ(gap.Length, (1ull << 48) - 0xFEDC2000u);
  EXPECT_EQ(split.GcdMemoryType, EfiGcdMemoryTypeMemoryMappedIo);
  EXPECT_EQ(split.BaseAddress, 0xFEDC1000u);
  EXPECT_EQ(split.Length, 0x1000u);
  // The attributes set on this page are still in force, so the refused calls after it, the one of
  // length 0x3000 and the attempt to lower the capabilities, changed nothing.
  EXPECT_EQ(split.Attributes, kUc | kRuntime);
  EXPECT_EQ(rest.BaseAddress, 0xFEDC0000u);
  EXPECT_EQ(rest.Length, 0x1000u);
  // Adding a range states what it is capable of but puts no attribute in force, so the first page,
  // which no call changed, still reads 0. Both halves keep the capabilities of the range they were
  // split from.
  EXPECT_EQ(rest.Attributes, 0u);
  EXPECT_EQ(rest.Capabilities, kUc | kRuntime);
  // The last byte of each page is asked about, which fixes the border at 0xFEDC1000. The first
  // page answers no although it is capable of RUNTIME, because the attribute in force is what
  // counts.
  EXPECT_TRUE(m->GetFirmware().Core().RuntimeMemorySpace(0xFEDC1FFF));
  EXPECT_FALSE(m->GetFirmware().Core().RuntimeMemorySpace(0xFEDC0FFF));
}

// Stall lets the virtual time pass that it is asked for (and the 1 us that
// every service call takes), at every TPL up to TPL_HIGH_LEVEL, and is recorded with its microseconds; after exit from
// boot services it is a fault like every boot service.
TEST(Stall, TakesItsTimeAtEveryTplAndIsGoneAfterExit) {
  for (const EFI_TPL tpl : {TPL_APPLICATION, TPL_CALLBACK, TPL_NOTIFY, TPL_HIGH_LEVEL}) {
    SCOPED_TRACE(tpl);
    std::uint64_t took = 0;
    EFI_STATUS status = EFI_ABORTED;
    EFI_BOOT_SERVICES* bs = nullptr;
    auto m = MakeMachine(
        [&](EFI_HANDLE, EFI_SYSTEM_TABLE* st) {
          bs = st->BootServices;
          const EFI_TPL old = bs->RaiseTPL(tpl);
          // The clock is read right before and right after the one call, so the raise and restore
          // around it do not count. The result must be exact: 250 us are 250,000 ns, plus 1,000 ns
          // for the service call itself.
          const std::uint64_t before = sim::Machine::Running().NowNs();
          status = bs->Stall(250);
          took = sim::Machine::Running().NowNs() - before;
          bs->RestoreTPL(old);
          return EFI_SUCCESS;
        },
        {}, [&](EFI_RESET_TYPE) { bs->Stall(1); });
    m->Load();
    EXPECT_EQ(m->Result(), sim::Outcome::Loaded);
    EXPECT_EQ(status, EFI_SUCCESS);
    EXPECT_EQ(took, 250'000u + 1'000u);
    const auto services = m->Trace().OfKind(sim::TraceKind::Service);
    // The entry is searched for and not expected at a fixed place, since RaiseTPL and RestoreTPL
    // are recorded around it.
    EXPECT_NE(std::find(services.begin(), services.end(), sim::Service("Stall", {}, EFI_SUCCESS).With("us", 250)),
              services.end());
    m->ExitBootServices();
    m->GetFirmware().RuntimeServices()->ResetSystem = fake::ResetSystem;
    EXPECT_EQ(m->ResetSystem(EfiResetWarm), sim::Outcome::Fault);
    EXPECT_EQ(Last(*m), sim::Fault("boot service Stall called after ExitBootServices"));
  }
}

// The processor's interrupts follow the TPL as firmware keeps them: on below
// TPL_HIGH_LEVEL, off at it, also for a ResetSystem call made at it.
TEST(Tpl, InterruptsAreOffAtTplHighLevelOnly) {
  std::vector<bool> seen;
  const auto interrupts = [] { return sim::Machine::Running().GetBoard().Cpu().InterruptsEnabled(); };
  sim::ScenarioSetup setup;
  // The machine makes its ResetSystem call at this level, which gives the sixth reading. The first
  // five come from the entry point as it goes 4, 16, 31, 16, 4.
  setup.resetTpl = TPL_HIGH_LEVEL;
  auto m = MakeMachine(
      [&](EFI_HANDLE, EFI_SYSTEM_TABLE* st) {
        seen.push_back(interrupts());
        const EFI_TPL old = st->BootServices->RaiseTPL(TPL_NOTIFY);
        seen.push_back(interrupts());
        st->BootServices->RaiseTPL(TPL_HIGH_LEVEL);
        seen.push_back(interrupts());
        // Stepping down from 31 to 16 must switch interrupts on again at once, not just when the
        // original level is reached. The fourth reading shows this.
        st->BootServices->RestoreTPL(TPL_NOTIFY);
        seen.push_back(interrupts());
        st->BootServices->RestoreTPL(old);
        seen.push_back(interrupts());
        st->RuntimeServices->ResetSystem = fake::ResetSystem;
        return EFI_SUCCESS;
      },
      setup, [&](EFI_RESET_TYPE) { seen.push_back(interrupts()); });
  m->Load();
  // The driver's function only takes a reading and resets nothing, so the call comes back. The
  // next check shows that the level stays at 31 afterwards, because the call was made there.
  EXPECT_EQ(m->ResetSystem(EfiResetWarm), sim::Outcome::Returned);
  EXPECT_EQ(m->GetFirmware().Tpl(), static_cast<EFI_TPL>(TPL_HIGH_LEVEL));
  EXPECT_THAT(seen, ElementsAre(true, true, false, true, true, false));
}

// --- Fault injection and install notifications ---

TEST(FaultInjection, FailsOnlyTheNthMatchingCallWithTheGivenStatus) {
  sim::ScenarioSetup setup;
  // The number picks which matching call fails. With 3 the first two creates succeed, the third
  // gets the status given here and the fourth succeeds again, which leaves three open events.
  setup.faults.push_back({"CreateEvent", std::nullopt, 3, EFI_OUT_OF_RESOURCES});
  // The GUID narrows this rule to lookups of the PCD protocol, so the lookup of the variable
  // access protocol just after it, through the same service, is not touched.
  setup.faults.push_back({"LocateProtocol", sim::Guid::Parse(kPcd), 0, EFI_DEVICE_ERROR});
  std::vector<EFI_STATUS> creates;
  EFI_STATUS pcd = 0, variables = 1;
  void* pcdInterface = reinterpret_cast<void*>(1);
  static fake::NotifyBody nothing = [](EFI_EVENT) {};
  auto m = MakeMachine(
      [&](EFI_HANDLE, EFI_SYSTEM_TABLE* st) {
        for (int i = 0; i < 4; ++i) {
          EFI_EVENT e;
          creates.push_back(st->BootServices->CreateEvent(0x201, TPL_CALLBACK, fake::Notify, &nothing, &e));
        }
        EFI_GUID gp = G(kPcd), gv = G(kVariableAccess);
        void* v = nullptr;
        pcd = st->BootServices->LocateProtocol(&gp, nullptr, &pcdInterface);
        variables = st->BootServices->LocateProtocol(&gv, nullptr, &v);
        return EFI_SUCCESS;
      },
      setup);
  m->Load();
  EXPECT_EQ(creates, (std::vector<EFI_STATUS>{EFI_SUCCESS, EFI_SUCCESS, EFI_OUT_OF_RESOURCES, EFI_SUCCESS}));
  EXPECT_EQ(m->GetFirmware().Events().size(), 3u);
  EXPECT_EQ(pcd, EFI_DEVICE_ERROR);
  // An injected failure must look like a real one to the driver: the interface is cleared as it is
  // when nothing is found, replacing the non-null value it started with.
  EXPECT_EQ(pcdInterface, nullptr);
  EXPECT_EQ(variables, EFI_SUCCESS);
}

TEST(FaultInjection, FailInstallSwitchFailsOnlyTheResetProtocolInstall) {
  sim::ScenarioSetup setup;
  setup.failResetProtocolInstall = true;
  EFI_STATUS reset = 0, other = 1;
  auto m = MakeMachine(
      [&](EFI_HANDLE, EFI_SYSTEM_TABLE* st) {
        EFI_GUID gr = G(kResetArch), ga = G(kOtherA);
        EFI_HANDLE h1 = nullptr, h2 = nullptr;
        // The first nullptr after the GUID is the interface and the last one ends the list. The
        // switch has to tell this call from the next by its GUID alone, since the two are
        // otherwise alike.
        reset = st->BootServices->InstallMultipleProtocolInterfaces(&h1, &gr, nullptr, nullptr);
        other = st->BootServices->InstallMultipleProtocolInterfaces(&h2, &ga, nullptr, nullptr);
        return EFI_SUCCESS;
      },
      setup);
  m->Load();
  EXPECT_EQ(reset, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(other, EFI_SUCCESS);
  EXPECT_FALSE(m->GetFirmware().Locate(sim::Guid::Parse(kResetArch)));
}

TEST(InstallNotification, RunsInsideTheInstallRightAfterItsGuid) {
  sim::ScenarioSetup setup;
  std::vector<std::string> seen;
  // The notification is tied to the middle one of the three GUIDs, so one callback can see both
  // sides: what was installed before it and what is still to come.
  setup.installNotifications.push_back(
      {sim::Guid::Parse(kOtherB), [&](sim::Machine& machine, EFI_HANDLE handle, void* interface) {
         // Both GUIDs installed before are visible; the one after is not yet.
         seen.push_back(machine.GetFirmware().Locate(sim::Guid::Parse(kOtherA)) ? "A" : "-");
         seen.push_back(machine.GetFirmware().Locate(sim::Guid::Parse(kOtherB)) ? "B" : "-");
         seen.push_back(machine.GetFirmware().Locate(sim::Guid::Parse(kResetArch)) ? "R" : "-");
         EXPECT_NE(handle, nullptr);
         // The interface handed over is the one given for this GUID in the call, which is NULL
         // here, while the handle is the new one that the call has just made.
         EXPECT_EQ(interface, nullptr);
         fake::Out8(0xCB0, 0x77);  // the callback may reach the board like driver code
       }});
  auto m = MakeMachine(
      [&](EFI_HANDLE, EFI_SYSTEM_TABLE* st) {
        EFI_GUID ga = G(kOtherA), gb = G(kOtherB), gr = G(kResetArch);
        EFI_HANDLE h = nullptr;
        st->BootServices->InstallMultipleProtocolInterfaces(&h, &ga, nullptr, &gb, nullptr, &gr, nullptr, nullptr);
        fake::Out8(0xCB0, 0x88);
        return EFI_SUCCESS;
      },
      setup);
  m->Load();
  EXPECT_EQ(seen, (std::vector<std::string>{"A", "B", "-"}));
  const auto& entries = m->Trace().Entries();
  // Exactly three entries also shows that the callback's lookups through GetFirmware() are not
  // recorded as service calls. The install entry stands first although the callback wrote to the
  // port before the call was finished, so an entry takes its place at the start of the call and
  // its status is known later.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "InstallMultipleProtocolInterfaces");
  EXPECT_EQ(entries[0].status, EFI_SUCCESS);
  EXPECT_EQ(entries[1], sim::Out8(0xCB0, 0x77));
  EXPECT_EQ(entries[2], sim::Out8(0xCB0, 0x88));
}

// --- PCD and variable access protocols ---

TEST(PcdProtocol, GetBoolOfToken313IsTheSetupValue) {
  for (bool value : {false, true}) {
    sim::ScenarioSetup setup;
    setup.coldResetFullReset = value;
    // Neither 0 nor 1, so a GetBool that was never reached cannot pass for either setup value.
    BOOLEAN got = 2;
    auto m = MakeMachine(
        [&](EFI_HANDLE, EFI_SYSTEM_TABLE* st) {
          PCD_PROTOCOL* pcd = nullptr;
          EFI_GUID g = G(kPcd);
          st->BootServices->LocateProtocol(&g, nullptr, reinterpret_cast<void**>(&pcd));
          got = pcd->GetBool(313);
          return EFI_SUCCESS;
        },
        setup);
    m->Load();
    EXPECT_EQ(got, value ? 1 : 0);
    // The expected entry has a value but no status, because GetBool returns the setting itself and
    // has no way to report an error.
    EXPECT_EQ(m->Trace().Services().back(), sim::Service("GetBool").WithValue(value ? 1 : 0));
  }
}

TEST(PcdProtocol, AnUnknownTokenIsAFaultAndTheServiceCanBeAbsent) {
  auto m = MakeMachine([&](EFI_HANDLE, EFI_SYSTEM_TABLE* st) {
    PCD_PROTOCOL* pcd = nullptr;
    EFI_GUID g = G(kPcd);
    st->BootServices->LocateProtocol(&g, nullptr, reinterpret_cast<void**>(&pcd));
    // The store knows token 313, so this is its nearest neighbour. Since GetBool cannot return an
    // error, an unknown token has to end the scenario instead of giving back a made-up value.
    pcd->GetBool(314);
    return EFI_SUCCESS;
  });
  m->Load();
  EXPECT_EQ(m->Result(), sim::Outcome::Fault);
  EXPECT_EQ(Last(*m), sim::Fault("GetBool of PCD token 314, which the store does not hold"));

  m.reset();
  sim::ScenarioSetup setup;
  setup.pcdService = false;
  EFI_STATUS s = 0;
  auto none = MakeMachine(
      [&](EFI_HANDLE, EFI_SYSTEM_TABLE* st) {
        void* p;
        EFI_GUID g = G(kPcd);
        s = st->BootServices->LocateProtocol(&g, nullptr, &p);
        return EFI_SUCCESS;
      },
      setup);
  none->Load();
  EXPECT_EQ(s, EFI_NOT_FOUND);
}

class VariableTest : public ::testing::Test {
 protected:
  struct Read {
    EFI_STATUS status;
    UINT16 size;
    UINT8 value;
  };
  // Reads "ColdResetNeeded" with a buffer of size bytes.
  Read ReadColdResetNeeded(const sim::ScenarioSetup& setup, UINT16 size) {
    // The size goes in as the buffer's size and comes out as the size of the data. The value
    // starts as 0xEE so that a read that fails can be seen to have left the buffer alone.
    Read r{1, size, 0xEE};
    auto m = MakeMachine(
        [&](EFI_HANDLE, EFI_SYSTEM_TABLE* st) {
          VARIABLE_ACCESS_PROTOCOL* va = nullptr;
          EFI_GUID g = G(kVariableAccess), vendor = G(kColdResetNeeded);
          st->BootServices->LocateProtocol(&g, nullptr, reinterpret_cast<void**>(&va));
          static CHAR16 name[] = u"ColdResetNeeded";
          r.status = va->VariableRead(va, &vendor, name, 0, &r.size, &r.value);
          return EFI_SUCCESS;
        },
        setup);
    m->Load();
    // Copied out because the machine and its trace are gone when this function returns. Each call
    // overwrites the list, so services describes the latest read.
    services = m->Trace().Services();
    return r;
  }
  std::vector<sim::TraceEntry> services;
};

TEST_F(VariableTest, ReadReturnsTheStoredByte) {
  sim::ScenarioSetup setup;
  setup.coldResetNeeded = 0x01;
  const Read r = ReadColdResetNeeded(setup, 1);
  EXPECT_EQ(r.status, EFI_SUCCESS);
  EXPECT_EQ(r.size, 1);
  EXPECT_EQ(r.value, 0x01);
  EXPECT_EQ(services.back(), sim::Service("VariableRead", kColdResetNeeded, EFI_SUCCESS).WithValue(1));
}

TEST_F(VariableTest, ReadReportsAbsenceSizeAndInjectedFailure) {
  // A default setup stores no ColdResetNeeded, which a driver sees as EFI_NOT_FOUND and not as a
  // stored 0.
  EXPECT_EQ(ReadColdResetNeeded({}, 1).status, EFI_NOT_FOUND);
  sim::ScenarioSetup present;
  present.coldResetNeeded = 0x01;
  // A buffer of size 0 is too small even for this one-byte variable. The call reports the 1 byte
  // it needs through size and does not touch the 0xEE in the buffer.
  const Read small = ReadColdResetNeeded(present, 0);
  EXPECT_EQ(small.status, EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(small.size, 1);
  EXPECT_EQ(small.value, 0xEE);
  // The variable is still present and the buffer is large enough, so the error can only come from
  // the switch. The entry of the failed read carries no value.
  present.variableReadFails = true;
  EXPECT_EQ(ReadColdResetNeeded(present, 1).status, EFI_DEVICE_ERROR);
  EXPECT_EQ(services.back(), sim::Service("VariableRead", kColdResetNeeded, EFI_DEVICE_ERROR));
}

TEST(VariableAccess, WriteStoresWhatAReadReturnsAndTheServiceCanBeAbsent) {
  EFI_STATUS write = 1, read = 1;
  UINT8 back = 0;
  auto m = MakeMachine([&](EFI_HANDLE, EFI_SYSTEM_TABLE* st) {
    VARIABLE_ACCESS_PROTOCOL* va = nullptr;
    EFI_GUID g = G(kVariableAccess), vendor = G(kColdResetNeeded);
    st->BootServices->LocateProtocol(&g, nullptr, reinterpret_cast<void**>(&va));
    static CHAR16 name[] = u"ColdResetNeeded";
    UINT8 one = 1;
    // The arguments after the name are the attributes, 8, then the data size, 1, then the data.
    // The trace records the attributes under "flags".
    write = va->VariableWrite(va, &vendor, name, 8, 1, &one);
    UINT16 size = 1;
    read = va->VariableRead(va, &vendor, name, 0, &size, &back);
    return EFI_SUCCESS;
  });
  m->Load();
  EXPECT_EQ(write, EFI_SUCCESS);
  EXPECT_EQ(read, EFI_SUCCESS);
  EXPECT_EQ(back, 1);
  EXPECT_EQ(m->GetFirmware().GetVariable(sim::Guid::Parse(kColdResetNeeded), u"ColdResetNeeded"),
            std::vector<std::uint8_t>{1});
  const auto entries = m->Trace().OfKind(sim::TraceKind::Service);
  // Entry 0 is the LocateProtocol call that fetched the interface, so the write is entry 1.
  EXPECT_EQ(entries[1].name, "VariableWrite");
  EXPECT_EQ(entries[1].variable, "ColdResetNeeded");
  EXPECT_EQ(entries[1].value, 1u);
  EXPECT_EQ(entries[1].Get("flags"), 8u);

  m.reset();
  sim::ScenarioSetup setup;
  setup.variableService = false;
  EFI_STATUS s = 0;
  auto none = MakeMachine(
      [&](EFI_HANDLE, EFI_SYSTEM_TABLE* st) {
        void* p;
        EFI_GUID g = G(kVariableAccess);
        s = st->BootServices->LocateProtocol(&g, nullptr, &p);
        return EFI_SUCCESS;
      },
      setup);
  none->Load();
  EXPECT_EQ(s, EFI_NOT_FOUND);
}

// A read whose buffer is smaller than the stored data returns
// EFI_BUFFER_TOO_SMALL with the size needed and leaves the buffer as it was;
// the store keeps the attributes each variable was written with.
TEST(VariableAccess, ASmallBufferGetsTheSizeNeededAndTheStoreKeepsTheAttributes) {
  sim::ScenarioSetup setup;
  setup.variables.push_back({sim::Guid::Parse(kOtherA), u"Wide", {0x11, 0x22, 0x33, 0x44}, 0x7});
  EFI_STATUS small = 0, rewrite = 1;
  // One byte is offered for four stored ones. A buffer larger than zero shows that the call does
  // not copy the part that would fit.
  UINT16 size = 1;
  UINT8 buffer[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  auto m = MakeMachine(
      [&](EFI_HANDLE, EFI_SYSTEM_TABLE* st) {
        VARIABLE_ACCESS_PROTOCOL* va = nullptr;
        EFI_GUID g = G(kVariableAccess), vendor = G(kOtherA);
        st->BootServices->LocateProtocol(&g, nullptr, reinterpret_cast<void**>(&va));
        static CHAR16 wide[] = u"Wide";
        small = va->VariableRead(va, &vendor, wide, 0, &size, buffer);
        static CHAR16 name[] = u"ColdResetNeeded";
        EFI_GUID crn = G(kColdResetNeeded);
        UINT8 one = 1;
        va->VariableWrite(va, &crn, name, 8, 1, &one);
        UINT8 two[2] = {1, 0x11};
        // Rewrites the variable with fewer bytes and other attributes: four bytes with 0x7 become
        // two bytes with 0x3. The checks expect exactly the new data, so nothing of the longer old
        // value may remain behind it.
        rewrite = va->VariableWrite(va, &vendor, wide, 3, 2, two);
        return EFI_SUCCESS;
      },
      setup);
  m->Load();
  EXPECT_EQ(small, EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 4);
  EXPECT_THAT(buffer, ElementsAre(0xEE, 0xEE, 0xEE, 0xEE));
  EXPECT_EQ(m->Trace().Services()[1], sim::Service("VariableRead", kOtherA, EFI_BUFFER_TOO_SMALL));
  EXPECT_EQ(rewrite, EFI_SUCCESS);
  const sim::FirmwareHost& fw = m->GetFirmware();
  EXPECT_EQ(fw.VariableAttributes(sim::Guid::Parse(kColdResetNeeded), u"ColdResetNeeded"), UINTN{8});
  EXPECT_EQ(fw.VariableAttributes(sim::Guid::Parse(kOtherA), u"Wide"), UINTN{3});
  EXPECT_EQ(fw.GetVariable(sim::Guid::Parse(kOtherA), u"Wide"), (std::vector<std::uint8_t>{1, 0x11}));
}

TEST(VariableAccess, AForeignThisPointerIsAFault) {
  auto m = MakeMachine([&](EFI_HANDLE, EFI_SYSTEM_TABLE* st) {
    VARIABLE_ACCESS_PROTOCOL* va = nullptr;
    EFI_GUID g = G(kVariableAccess), vendor = G(kColdResetNeeded);
    st->BootServices->LocateProtocol(&g, nullptr, reinterpret_cast<void**>(&va));
    static CHAR16 name[] = u"ColdResetNeeded";
    UINT8 v;
    UINT16 size = 1;
    // The vendor, name and buffer are valid, so the null first argument is the one thing wrong.
    // The result is a fault and not an error status, which stops the scenario at the bad call.
    va->VariableRead(nullptr, &vendor, name, 0, &size, &v);
    return EFI_SUCCESS;
  });
  m->Load();
  EXPECT_EQ(m->Result(), sim::Outcome::Fault);
  EXPECT_THAT(Last(*m).name, HasSubstr("not the protocol's interface"));
}

// --- ResetSystem entry ---

TEST(ResetSystemEntry, TheFirmwareStubIsAFaultAndDoesNotCountAsReplaced) {
  auto m = MakeMachine([](EFI_HANDLE, EFI_SYSTEM_TABLE*) { return EFI_SUCCESS; });
  m->Load();
  // The table's ResetSystem is never empty, since the firmware puts its own stub there. Whether a
  // driver replaced it must therefore be judged against that stub and not against null.
  EXPECT_FALSE(m->ResetSystemReplaced());
  EXPECT_EQ(m->ResetSystem(EfiResetCold), sim::Outcome::Fault);
  EXPECT_EQ(Last(*m), sim::Fault("ResetSystem (type 0) reached the firmware's stub: no driver replaced it"));
}

TEST(ResetSystemEntry, ADriverFunctionInTheTableCountsAsReplaced) {
  auto m = MakeMachine(
      [](EFI_HANDLE, EFI_SYSTEM_TABLE* st) {
        // The function is written straight into the runtime services table, not through a service,
        // so this step leaves no trace entry of its own and the expected trace begins with the
        // ResetSystem event.
        st->RuntimeServices->ResetSystem = fake::ResetSystem;
        return EFI_SUCCESS;
      },
      {}, [](EFI_RESET_TYPE) { fake::Out8(0xCF9, 0x06); });
  m->Load();
  EXPECT_TRUE(m->ResetSystemReplaced());
  // Writing 0x06 to the reset control register at port 0xCF9 resets the machine, so the call ends
  // with WarmReset and not with Returned. The trace shows the path in order: the call with type 1,
  // which is EfiResetWarm, the port write, and then the reset it caused.
  EXPECT_EQ(m->ResetSystem(EfiResetWarm), sim::Outcome::WarmReset);
  EXPECT_THAT(m->Trace().Entries(),
              ElementsAre(sim::Event("ResetSystem").With("type", 1), sim::Out8(0xCF9, 0x06), sim::Reset("warm-reset")));
}

}  // namespace

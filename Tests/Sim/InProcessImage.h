// A driver image made of functions of the test program, for testing the
// board and firmware model without a built module: the entry point runs a
// body the test gives, and the helpers in namespace fake make the accesses a
// driver's host back end makes, through the connector the machine attached.
//
// Bodies run as driver code: a terminal event unwinds out of them, so a body
// keeps objects with destructors out of the stretch where the scenario may
// end (check results after the calls, not around them).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "Sim/Common/DriverPort.h"
#include "Sim/Machine/Machine.h"
#include "Tests/HardwareFacts.h"

namespace fake {

using EntryBody = std::function<EFI_STATUS(EFI_HANDLE image, EFI_SYSTEM_TABLE* st)>;
using ResetBody = std::function<void(EFI_RESET_TYPE type)>;

class InProcessImage final : public sim::DriverRunner {
 public:
  explicit InProcessImage(EntryBody entry, ResetBody reset = {}) : entry_(std::move(entry)), reset_(std::move(reset)) {}

  std::string Describe() const override { return "in-process test driver"; }
  void Open() override;
  void Close() override;
  bool IsOpen() const override { return open_; }
  EFI_IMAGE_ENTRY_POINT EntryPoint() const override;
  BRISEL_HOST_ATTACH AttachRoutine() const override;
  bool Contains(const void* address) const override;
  SymbolInfo Symbol(const std::string& name) const override;

  // Exported data the machine may patch.
  std::map<std::string, SymbolInfo> symbols;

  const EntryBody& Entry() const { return entry_; }
  const ResetBody& Reset() const { return reset_; }

 private:
  EntryBody entry_;
  ResetBody reset_;
  bool open_ = false;
};

// The image's ResetSystem: runs the ResetBody. A body installs it with
// st->RuntimeServices->ResetSystem = fake::ResetSystem.
extern const EFI_RESET_SYSTEM ResetSystem;

// A notify function whose context is a std::function<void(EFI_EVENT)>*.
using NotifyBody = std::function<void(EFI_EVENT)>;
extern const EFI_EVENT_NOTIFY Notify;

// What the host back end does for the driver.
UINT8 In8(UINT16 port);
UINT16 In16(UINT16 port);
UINT32 In32(UINT16 port);
void Out8(UINT16 port, UINT8 value);
void Out16(UINT16 port, UINT16 value);
void Out32(UINT16 port, UINT32 value);
UINT32 Read(UINT16 port, UINT8 width);
void Write(UINT16 port, UINT8 width, UINT32 value);
UINT32 MmioRead32(UINT64 address);
void Cli();
void Sti();
BOOLEAN InterruptsOn();
void Breakpoint();
void Cpuid(UINT32 leaf, UINT32* eax, UINT32* ebx, UINT32* ecx, UINT32* edx);

// The reset architectural protocol's GUID, which the fake drivers install.
inline constexpr char kResetArch[] = "27CFAC88-46CC-11D4-9A38-0090273FC14D";

// As driver code: activates Super I/O logical device 3 and programs the UART
// at 0x3F8 with lcr and divisor, FIFOs on.
inline void ProgramCom1(std::uint8_t lcr, std::uint16_t divisor) {
  Out8(hw::kSuperIoIndexPort, hw::kSioLogicalDevice);
  Out8(hw::kSuperIoDataPort, hw::kSioUart1Device);
  Out8(hw::kSuperIoIndexPort, hw::kSioActivate);
  Out8(hw::kSuperIoDataPort, 0x01);
  Out8(hw::kUart1Lcr, 0x80);
  Out8(hw::kUart1Dll, static_cast<UINT8>(divisor));
  Out8(hw::kUart1Dlm, static_cast<UINT8>(divisor >> 8));
  Out8(hw::kUart1Lcr, lcr);
  Out8(hw::kUart1Fcr, 0x01);
}

// A machine whose driver is body (and reset, the ResetSystem it installs).
inline std::unique_ptr<sim::Machine> MakeMachine(EntryBody body, sim::ScenarioSetup setup = {}, ResetBody reset = {}) {
  return std::make_unique<sim::Machine>(std::make_unique<InProcessImage>(std::move(body), std::move(reset)),
                                        std::move(setup));
}

}  // namespace fake

/*
 * Decodes the control register at a base taken from the PM registers and latches a power-off when
 * a write asks for soft off.
 */
#include "Sim/Board/Models/AcpiPm1Control.h"

#include "Sim/Board/BoardFacts.h"
#include "Sim/Board/Bus.h"
#include "Sim/Board/Models/PmRegisters.h"

namespace sim {

namespace {
constexpr unsigned kSize = 2;  // PM1_CNT
}

std::uint16_t AcpiPm1Control::Base() const { return pm_.Word(board::kPmPm1ControlBlock); }

void AcpiPm1Control::Map(RegionMap& map) {
  if (const std::uint16_t base = Base(); base != 0) {
    map.Port(*this, base, kSize, ByteOps<&AcpiPm1Control::Read, &AcpiPm1Control::Write>());
  }
}

std::uint8_t AcpiPm1Control::Read(unsigned offset) { return control_.Byte(offset); }

void AcpiPm1Control::Write(unsigned offset, std::uint8_t value) {
  // Judged on a copy that still has SLP_EN: 0x34 at offset 1 sets bit 13 and type 5, so it powers
  // off.
  Pm1Cnt written = control_;
  written.SetByte(offset, value);
  control_ = written;
  control_.SetSlpEn(0);
  if (written.SlpEn() && written.SlpTyp() == board::kSleepTypeSoftOff) terminal_.Set(Outcome::PowerOff);
}

}  // namespace sim

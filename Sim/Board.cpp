#include "Sim/Board.h"

#include "Sim/Setup.h"

namespace sim {

Board::Board() {
  // Fixed-port devices first; the ACPI blocks decode wherever the PM
  // registers put them, so a block moved over a fixed port cannot hide it.
  bus_.Plug(resetControl_);
  bus_.Plug(pm_);
  bus_.Plug(cmos_);
  bus_.Plug(diagnostics_);
  bus_.Plug(pm1Event_);
  bus_.Plug(pm1Control_);
  bus_.Plug(gpe0_);
}

void Board::PowerOn(const BoardSetup& setup) {
  terminal_.Clear();
  for (Device* d : {static_cast<Device*>(&resetControl_), static_cast<Device*>(&pm_), static_cast<Device*>(&cmos_),
                    static_cast<Device*>(&diagnostics_), static_cast<Device*>(&pm1Event_),
                    static_cast<Device*>(&pm1Control_), static_cast<Device*>(&gpe0_)}) {
    d->Reset();
  }
  cpu_.Reset();
  for (const auto& [index, value] : setup.pm) pm_.Set(index, value);
  for (const auto& [offset, value] : setup.cmos) cmos_.Set(offset, value);
  cpu_.apicId = setup.apicId;
  pm1Event_.Raise(setup.pm1Status);
  gpe0_.Raise(setup.gpe0Status);
}

}  // namespace sim

// The connector a machine hands the host build of its driver: each entry
// carries one access or processor event to the machine.
#pragma once

#include <Host/HostConnector.h>

namespace sim {

class Machine;

BRISEL_HOST_CONNECTOR ConnectorFor(Machine& machine);

}  // namespace sim

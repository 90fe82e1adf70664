// The region of address space where images and their process's shared
// regions live: 64 GiB aligned to its size, reserved inaccessible once per
// process, preferably at 32 TiB, far from where the system maps libraries
// and heaps, above the shadow memory of AddressSanitizer. The image's
// process (Sim/Sandbox/ImageProcess.h) maps its regions at the same addresses, so a
// place handed out here is free in both processes. Places are handed out in
// increasing order, 1 MiB apart, starting over at the bottom only when the
// top is reached, so that every load and every move gets an address no
// earlier image of the process had (a stale pointer from an earlier scenario
// faults too).
#pragma once

#include <cstddef>
#include <cstdint>

namespace sim {

// A place of at least size bytes followed by a guard page, inaccessible
// until mapped; 0 when the arena is full or could not be reserved.
std::uintptr_t TakeArenaPlace(std::size_t size);
// Makes the place inaccessible again and hands it back.
void GiveArenaPlace(std::uintptr_t place);

}  // namespace sim

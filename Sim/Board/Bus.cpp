/*
 * Builds the decode map from the devices' regions and carries accesses through it. Plug and
 * DecodingMoved only mark the map stale; the first look-up after that runs Rebuild, which maps the
 * plugged devices afresh and derives the port table and the memory ranges. The public accessors
 * check the width and share Carry, which falls back to the byte-lane helpers when no region takes
 * the access whole.
 */
#include "Sim/Board/Bus.h"

#include <algorithm>

namespace sim {

// A 16-bit read at the last offset of a byte region gives 0xFF in the high byte: lane 1 fails the
// size check, while the register still fills the low byte.
std::uint32_t Bus::ReadLanes(const Region* r, std::uint64_t address, unsigned width) {
  if (r == nullptr) return AllOnes(width);
  const std::uint64_t at = address - r->base;
  std::uint32_t v = 0;
  for (unsigned i = 0; i < width / 8; ++i) {
    const bool lane = at + i < r->size && (r->ops.widths & kByte) != 0;
    const std::uint32_t byte =
        lane ? r->ops.read(r->device, static_cast<unsigned>(at + i) + r->origin, 8) & 0xFF : 0xFF;
    v |= byte << (8 * i);
  }
  return v;
}

void Bus::WriteLanes(const Region* r, std::uint64_t address, unsigned width, std::uint32_t value) {
  if (r == nullptr) return;
  const std::uint64_t at = address - r->base;
  for (unsigned i = 0; i < width / 8; ++i) {
    if (at + i >= r->size || (r->ops.widths & kByte) == 0) continue;
    r->ops.write(r->device, static_cast<unsigned>(at + i) + r->origin, 8, (value >> (8 * i)) & 0xFF);
  }
}

void Device::DecodingMoved() {
  if (bus_ != nullptr) bus_->DecodingMoved();
}

void Bus::Plug(Device& device, int priority) {
  device.bus_ = this;
  devices_.push_back({&device, priority});
  stale_ = true;
}

void Bus::Rebuild() {
  // Cleared before the devices map, so a move reported from within Map leaves the map stale again.
  stale_ = false;
  regions_.clear();
  for (const Plugged& p : devices_) {
    RegionMap map(regions_, p.priority);
    p.device->Map(map);
  }
  // Stable, so regions of equal priority keep plug order, then the order their device mapped them
  // in.
  std::stable_sort(regions_.begin(), regions_.end(),
                   [](const Region& a, const Region& b) { return a.priority > b.priority; });

  // Ports: lowest priority first, so that each higher one overwrites it.
  std::fill(ports_.begin(), ports_.end(), 0);
  for (std::size_t i = regions_.size(); i-- > 0;) {
    const Region& r = regions_[i];
    if (r.space != Space::Port || r.base > 0xFFFF) continue;
    // Clamped because a region may start inside port space and run past the table's end.
    const std::uint64_t end = std::min<std::uint64_t>(r.base + r.size, 0x10000);
    std::fill(ports_.begin() + static_cast<std::ptrdiff_t>(r.base), ports_.begin() + static_cast<std::ptrdiff_t>(end),
              static_cast<std::uint16_t>(i + 1));
  }

  // Memory: cut the space at every region edge; each piece goes to the
  // first region (the highest priority) that covers it; neighbours that the
  // same region answers join.
  std::vector<std::uint64_t> edges;
  for (const Region& r : regions_) {
    if (r.space != Space::Memory) continue;
    edges.push_back(r.base);
    // Inclusive ends keep a region that reaches the top of the 64-bit space right: base + size
    // wraps to 0 and the subtraction gives all ones.
    edges.push_back(r.base + r.size - 1);
    if (r.base != 0) edges.push_back(r.base - 1);
  }
  std::sort(edges.begin(), edges.end());
  edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
  memory_.clear();
  std::uint64_t first = 0;
  // Each edge is the last address of a piece. A lone region at 0x1000 of size 0x100 gives pieces
  // 0-0xFFF (nobody's, no entry), 0x1000 and 0x1001-0x10FF; the last two join.
  for (const std::uint64_t last : edges) {
    if (last < first) continue;
    for (std::size_t i = 0; i < regions_.size(); ++i) {
      const Region& r = regions_[i];
      if (r.space != Space::Memory || first < r.base || last > r.base + r.size - 1) continue;
      if (!memory_.empty() && memory_.back().region == i && memory_.back().last + 1 == first) {
        memory_.back().last = last;
      } else {
        memory_.push_back({first, last, static_cast<std::uint32_t>(i)});
      }
      break;
    }
    first = last + 1;
    if (first == 0) break;  // past the top of the space
  }
}

const Region* Bus::FindMemory(std::uint64_t address) const {
  // Finds the first range starting above the address; only the one before it can hold the address,
  // unless that one ends too early.
  const auto it = std::upper_bound(memory_.begin(), memory_.end(), address,
                                   [](std::uint64_t a, const MemoryRange& m) { return a < m.first; });
  if (it == memory_.begin() || address > std::prev(it)->last) return nullptr;
  return &regions_[std::prev(it)->region];
}

const Region* Bus::Decoder(std::uint16_t port) { return Find(Space::Port, port); }

const Region* Bus::MemoryDecoder(std::uint64_t address) { return Find(Space::Memory, address); }

std::uint32_t Bus::Read(std::uint16_t port, unsigned width) {
  Access a{Space::Port, false, width, port, 0};
  return ValidWidth(width) ? Carry(a) : 0xFFFFFFFFu;
}

void Bus::Write(std::uint16_t port, unsigned width, std::uint32_t value) {
  Access a{Space::Port, true, width, port, value};
  if (ValidWidth(width)) Carry(a);
}

std::uint32_t Bus::MemoryRead(std::uint64_t address, unsigned width) {
  Access a{Space::Memory, false, width, address, 0};
  return ValidWidth(width) ? Carry(a) : 0xFFFFFFFFu;
}

void Bus::MemoryWrite(std::uint64_t address, unsigned width, std::uint32_t value) {
  Access a{Space::Memory, true, width, address, value};
  if (ValidWidth(width)) Carry(a);
}

}  // namespace sim

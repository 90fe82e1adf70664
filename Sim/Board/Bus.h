// The bus: the port space and the memory space, each decoded by address
// from a map of the regions the devices register.
//
// A device registers a region for each range it decodes, with handlers that
// receive the offset into the region, and the access widths it implements.
// An access belongs to the region that decodes its first address: the
// region gets it whole when it implements the access's width; otherwise the
// bus splits it into byte lanes at consecutive offsets of that region, low
// byte first, and a lane past the region's end reads all ones and drops its
// write (lanes never spill over into a neighbouring region, as the board's
// devices answer). An address nobody decodes reads all ones and drops
// writes, as on a real bus.
//
// Where regions overlap, the one of higher priority answers; the priority
// is the one its device was plugged with, and within one device the region
// it mapped first. The decode map (a table indexed by port, and a sorted
// list of memory ranges) is built from every device's regions, and built
// again before the next access after a device said that a register write
// moved decoding (Device::DecodingMoved).
//
// The processor's accesses (Issue) go through a client, the machine: it is
// told of an access of a malformed width (which never reaches a device),
// admits each other access or refuses it (a rule of its own, such as the
// time bound), records it and charges its time once the device has it, and
// is told when the access made a device latch a terminal event. Read, Write,
// MemoryRead and MemoryWrite reach the devices the same way without a
// client: for tests and reports that look at the board.
//
// Every access of a run takes this path, so it is inline down to the
// region's handler: one width check, one look-up in the decode map, one
// call of the handler.
//
// A region may also promise that a port register reads steady
// (SteadyUntilNs): the image's sandbox lets a polling loop answer such
// reads itself and replays them here later (Sim/Sandbox/SandboxChannel.h). Only a
// region whose handlers are the device's own makes that promise; one that
// wraps them in a rule of its own (a PCI function's recovery check) makes
// none.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "Sim/Board/Device.h"
#include "Sim/Board/Outcome.h"

namespace sim {

enum class Space : std::uint8_t { Port, Memory };

// Access widths a region implements, as a set: kByte | kWord | kDword.
enum Widths : unsigned { kByte = 1, kWord = 2, kDword = 4, kAnyWidth = kByte | kWord | kDword };

// A region's handlers. Offsets are from the region's handler origin; width
// is one the region implements (always 8 for a byte region); a written
// value has only its low width bits set.
struct RegionOps {
  std::uint32_t (*read)(void* device, unsigned offset, unsigned width) = nullptr;
  void (*write)(void* device, unsigned offset, unsigned width, std::uint32_t value) = nullptr;
  unsigned widths = 0;
  // Called right after a read of the register at offset gave value: the
  // first virtual time from nowNs on at which another read there may give
  // something else, or have an effect that a repeat of the same read would
  // not (nowNs or earlier: no promise, as when the read just carried had
  // such an effect itself). Until then nothing but a write to the device
  // can change either. Null: no register of the region promises anything.
  std::uint64_t (*steadyUntilNs)(void* device, unsigned offset, unsigned width, std::uint32_t value,
                                 std::uint64_t nowNs) = nullptr;
};

namespace detail {
template <class>
struct MemberOf;
template <class R, class D, class... A>
struct MemberOf<R (D::*)(A...)> {
  using Type = D;
};
template <class R, class D, class... A>
struct MemberOf<R (D::*)(A...) const> {
  using Type = D;
};
}  // namespace detail

// Handlers of a region of byte registers:
//   std::uint8_t D::Read(unsigned offset);  void D::Write(unsigned offset, std::uint8_t value);
template <auto Read, auto Write>
constexpr RegionOps ByteOps() {
  using D = typename detail::MemberOf<decltype(Read)>::Type;
  return {[](void* d, unsigned offset, unsigned) -> std::uint32_t { return (static_cast<D*>(d)->*Read)(offset); },
          [](void* d, unsigned offset, unsigned, std::uint32_t value) {
            (static_cast<D*>(d)->*Write)(offset, static_cast<std::uint8_t>(value));
          },
          kByte};
}

// Handlers of a region that takes the given widths whole:
//   std::uint32_t D::Read(unsigned offset, unsigned width);
//   void D::Write(unsigned offset, unsigned width, std::uint32_t value);
template <auto Read, auto Write>
constexpr RegionOps AccessOps(unsigned widths) {
  using D = typename detail::MemberOf<decltype(Read)>::Type;
  return {[](void* d, unsigned offset, unsigned width) -> std::uint32_t {
            return (static_cast<D*>(d)->*Read)(offset, width);
          },
          [](void* d, unsigned offset, unsigned width, std::uint32_t value) {
            (static_cast<D*>(d)->*Write)(offset, width, value);
          },
          widths};
}

struct Region {
  std::string_view name;  // the device's (outlives the map)
  Space space = Space::Port;
  std::uint64_t base = 0;  // the first address it decodes
  std::uint64_t size = 0;
  unsigned origin = 0;  // the handler offset of base
  void* device = nullptr;
  RegionOps ops;
  int priority = 0;
};

// What a device adds its regions to when the bus maps it.
class RegionMap {
 public:
  // Decodes [base, base + size) of the space; the handlers see base as
  // offset origin (a region that a bridge window cuts starts inside its
  // registers).
  template <class D>
  void Add(D& device, Space space, std::uint64_t base, std::uint64_t size, RegionOps ops, unsigned origin = 0) {
    if (size == 0) return;
    regions_.push_back({device.Name(), space, base, size, origin, &device, ops, priority_});
  }
  template <class D>
  void Port(D& device, std::uint64_t base, std::uint64_t size, RegionOps ops) {
    Add(device, Space::Port, base, size, ops);
  }

 private:
  friend class Bus;
  RegionMap(std::vector<Region>& regions, int priority) : regions_(regions), priority_(priority) {}
  std::vector<Region>& regions_;
  int priority_;
};

// One access the processor issues.
struct Access {
  Space space = Space::Port;
  bool write = false;
  unsigned width = 0;  // bits; anything but 8, 16 or 32 is malformed
  std::uint64_t address = 0;
  std::uint32_t value = 0;  // written, or (once carried) read
};

class Bus {
 public:
  explicit Bus(const TerminalLatch& terminal) : terminal_(terminal) {}
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // The bus does not own the devices; the board does. Regions of equal
  // priority must not overlap (if they do, the device plugged first answers).
  void Plug(Device& device, int priority);
  // Decoding moved: map every device again before the next access.
  void DecodingMoved() { stale_ = true; }

  // An access of the processor, through its client; returns the value read.
  // The client has these members (the bus may be its friend):
  //   void Malformed(const Access&);  a width other than 8, 16 or 32; reads
  //                                   give 0xFFFFFFFF
  //   bool Admit(const Access&);      before the device; false stops the
  //                                   access (a read then gives all ones)
  //   void Carried(const Access&);    after its device has it (or nobody
  //                                   decoded it), with the value read
  //   void BoardEnded(Outcome);       the access made a device latch a
  //                                   terminal event (or one is latched)
  template <class Client>
  [[gnu::always_inline]] std::uint32_t Issue(Client& client, Access access) {
    if (!ValidWidth(access.width)) {
      client.Malformed(access);
      return 0xFFFFFFFFu;
    }
    if (access.write) access.value &= AllOnes(access.width);
    if (!client.Admit(access)) return AllOnes(access.width);
    Carry(access);
    client.Carried(access);
    if (const auto& outcome = terminal_.Get()) client.BoardEnded(*outcome);
    return access.value;
  }

  // Accesses that only look at the board.
  std::uint32_t Read(std::uint16_t port, unsigned width);
  void Write(std::uint16_t port, unsigned width, std::uint32_t value);
  std::uint32_t MemoryRead(std::uint64_t address, unsigned width);
  void MemoryWrite(std::uint64_t address, unsigned width, std::uint32_t value);

  // The promise of the region that decodes port for a read of width whole
  // that just gave value (RegionOps::steadyUntilNs); nowNs, no promise, when
  // nobody decodes it, its region splits the width into lanes or promises
  // nothing.
  std::uint64_t SteadyUntilNs(std::uint16_t port, unsigned width, std::uint32_t value, std::uint64_t nowNs) {
    const Region* r = Find(Space::Port, port);
    if (r == nullptr || r->ops.steadyUntilNs == nullptr || (r->ops.widths & WidthBit(width)) == 0) return nowNs;
    return r->ops.steadyUntilNs(r->device, static_cast<unsigned>(port - r->base) + r->origin, width, value, nowNs);
  }

  // The region answering this address now, or null.
  const Region* Decoder(std::uint16_t port);
  const Region* MemoryDecoder(std::uint64_t address);

 private:
  struct Plugged {
    Device* device;
    int priority;
  };
  // A stretch of memory space one region answers.
  struct MemoryRange {
    std::uint64_t first, last;
    std::uint32_t region;
  };

  static bool ValidWidth(unsigned width) { return width == 8 || width == 16 || width == 32; }
  // The width's bit in a region's Widths (kByte, kWord, kDword).
  static unsigned WidthBit(unsigned width) { return width >> 3; }

  void Rebuild();
  const Region* Find(Space space, std::uint64_t address) {
    if (stale_) Rebuild();
    if (space != Space::Port) return FindMemory(address);
    const std::uint16_t i = ports_[address & 0xFFFF];
    return i == 0 ? nullptr : &regions_[i - 1];
  }
  const Region* FindMemory(std::uint64_t address) const;
  // A width-checked access, carried to the region that decodes it; a write's
  // value is cut to its width, a read's value is left in access.value.
  [[gnu::always_inline]] std::uint32_t Carry(Access& access) {
    const Region* r = Find(access.space, access.address);
    const bool whole = r != nullptr && (r->ops.widths & WidthBit(access.width)) != 0;
    if (access.write) {
      access.value &= AllOnes(access.width);
      if (whole) {
        r->ops.write(r->device, static_cast<unsigned>(access.address - r->base) + r->origin, access.width,
                     access.value);
      } else {
        WriteLanes(r, access.address, access.width, access.value);
      }
    } else if (whole) {
      access.value = r->ops.read(r->device, static_cast<unsigned>(access.address - r->base) + r->origin, access.width) &
                     AllOnes(access.width);
    } else {
      access.value = ReadLanes(r, access.address, access.width);
    }
    return access.value;
  }
  // An access its region does not take whole (or that nobody decodes): byte
  // lanes at consecutive offsets, all ones past the region's end.
  static std::uint32_t ReadLanes(const Region* r, std::uint64_t address, unsigned width);
  static void WriteLanes(const Region* r, std::uint64_t address, unsigned width, std::uint32_t value);

  const TerminalLatch& terminal_;
  std::vector<Plugged> devices_;
  std::vector<Region> regions_;  // by priority, highest first
  // Port -> 1 + index into regions_, 0 for nobody.
  std::array<std::uint16_t, 0x10000> ports_{};
  std::vector<MemoryRange> memory_;  // sorted, disjoint
  bool stale_ = true;
};

}  // namespace sim

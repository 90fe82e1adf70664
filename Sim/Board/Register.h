// Registers defined once, with named fields, as a datasheet draws them:
//
//   struct Lcr : Register<Lcr, std::uint8_t> {
//     SIM_REG_FIELD(1, 0, WordLength);  // data bits - 5
//     SIM_REG_BIT(7, Dlab);
//   };
//
//   Lcr lcr = Lcr::Of(0x83);
//   if (lcr.Dlab()) ...
//   lcr.SetWordLength(3).SetDlab(0);  // each setter keeps the other bits
//
// A register with a fixed place carries it, as its datasheet gives it, in
// kAddress: a port, its index in a bank behind an index/data pair, or its
// offset from its device's base; devices and the machine take the place
// from there.
//
// A field's getter gives its value shifted down to bit 0; a setter takes
// such a value (bits past the field's width are dropped) and returns the
// register for the next one. Byte lanes (Byte, SetByte) serve registers
// that the bus reaches one byte at a time; Clear serves write-one-to-clear
// status bits.
//
// IndexDataPair is the pair of 8-bit ports in front of a bank of registers
// (PM registers, CMOS, Super I/O configuration): the index port selects a
// register and reads back what was written to it, the data port reads and
// writes the selected register.
#pragma once

#include <cstdint>

namespace sim {

template <class Derived, class T>
class Register {
 public:
  using ValueType = T;

  static constexpr Derived Of(T value) {
    Derived r;
    r.SetValue(value);
    return r;
  }

  constexpr T Value() const { return value_; }
  constexpr Derived& SetValue(T value) {
    value_ = value;
    return Self();
  }

  // Bits msb..lsb, in place.
  template <unsigned Msb, unsigned Lsb>
  static constexpr T Mask() {
    static_assert(Msb >= Lsb && Msb < 8 * sizeof(T), "the field lies outside the register");
    constexpr unsigned kWidth = Msb - Lsb + 1;
    return static_cast<T>((kWidth >= 64 ? ~0ull : (1ull << kWidth) - 1) << Lsb);
  }
  template <unsigned Msb, unsigned Lsb>
  constexpr T Get() const {
    return static_cast<T>((value_ & Mask<Msb, Lsb>()) >> Lsb);
  }
  template <unsigned Msb, unsigned Lsb>
  constexpr Derived& Put(T field) {
    value_ = static_cast<T>((value_ & ~Mask<Msb, Lsb>()) | ((static_cast<T>(field << Lsb)) & Mask<Msb, Lsb>()));
    return Self();
  }

  // Byte n (0 = bits 7:0).
  constexpr std::uint8_t Byte(unsigned n) const { return static_cast<std::uint8_t>(value_ >> (8 * n)); }
  constexpr Derived& SetByte(unsigned n, std::uint8_t byte) {
    value_ = static_cast<T>((value_ & ~(T{0xFF} << (8 * n))) | (T{byte} << (8 * n)));
    return Self();
  }
  // Clears the bits set in ones (write one to clear).
  constexpr Derived& Clear(T ones) {
    value_ = static_cast<T>(value_ & ~ones);
    return Self();
  }

 private:
  constexpr Derived& Self() { return static_cast<Derived&>(*this); }
  T value_ = 0;
};

// Inside a register type: a field of bits msb..lsb, or a single bit.
#define SIM_REG_FIELD(msb, lsb, Name)                                         \
  constexpr ValueType Name() const { return this->template Get<msb, lsb>(); } \
  constexpr auto& Set##Name(ValueType v) { return this->template Put<msb, lsb>(v); }
#define SIM_REG_BIT(bit, Name) SIM_REG_FIELD(bit, bit, Name)

class IndexDataPair {
 public:
  static constexpr unsigned kIndexPort = 0;  // offsets from the pair's first port
  static constexpr unsigned kDataPort = 1;
  static constexpr unsigned kPorts = 2;

  std::uint8_t Index() const { return index_; }
  void Reset() { index_ = 0; }

  // The ports' bytes by offset: the data port's go to read(index) and
  // write(index, value).
  template <class ReadData>
  std::uint8_t Read(unsigned offset, ReadData&& read) {
    return offset == kIndexPort ? index_ : read(index_);
  }
  template <class WriteData>
  void Write(unsigned offset, std::uint8_t value, WriteData&& write) {
    if (offset == kIndexPort) {
      index_ = value;
    } else {
      write(index_, value);
    }
  }

 private:
  std::uint8_t index_ = 0;
};

}  // namespace sim

// The LZMA streams of LZMA-compressed GUID-defined sections, through
// Debian's liblzma: "LZMA alone", 5 property bytes (lc/lp/pb and the
// dictionary size), the uncompressed size as u64, then the compressed data.
#pragma once

#include <cstddef>

#include "Tools/brisel-fw/Pi.h"

namespace brisel_fw {

inline constexpr std::size_t kLzmaHeaderSize = 13;

// The data of a stream. Refused (FwError) when the header gives no size
// (all ones: the firmware's decompressor needs it), a size above limit, or
// the data does not decode to exactly that size.
Bytes LzmaDecode(const std::uint8_t* stream, std::size_t size, std::size_t limit);

// A stream of data with the properties of another stream's header (its
// literal and position bits and dictionary size), its real size in the
// header and no end marker.
Bytes LzmaEncodeLike(const Bytes& data, const std::uint8_t* propertiesOf);

}  // namespace brisel_fw

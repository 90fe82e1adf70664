#include "Tools/brisel-fw/Lzma.h"

#include <lzma.h>

#include <algorithm>

namespace brisel_fw {

namespace {

constexpr std::size_t kPropertiesSize = 5;
constexpr std::size_t kSizeField = kPropertiesSize;

// A liblzma stream that is always ended.
struct Stream {
  lzma_stream s = LZMA_STREAM_INIT;
  ~Stream() { lzma_end(&s); }
};

}  // namespace

Bytes LzmaDecode(const std::uint8_t* stream, std::size_t size, std::size_t limit) {
  if (size < kLzmaHeaderSize) throw FwError("an LZMA stream shorter than its header");
  const std::uint64_t expected = Le64(stream + kSizeField);
  if (expected == ~std::uint64_t{0}) throw FwError("an LZMA stream that does not give its uncompressed size");
  if (expected > limit) {
    throw FwError("an LZMA stream of " + Hex(expected) + " bytes uncompressed, more than the " + Hex(limit) +
                  " bytes allowed");
  }
  Stream z;
  // The decoder's own memory is its dictionary: bounded like the output.
  if (lzma_alone_decoder(&z.s, std::uint64_t{limit} + (64u << 20)) != LZMA_OK) {
    throw FwError("liblzma cannot start a decoder");
  }
  // The output grows as the stream decodes, so that a header that claims
  // more than the stream holds costs no more than the stream.
  Bytes out(static_cast<std::size_t>(std::min<std::uint64_t>(expected, std::max<std::uint64_t>(size * 8, 1u << 20))));
  z.s.next_in = stream;
  z.s.avail_in = size;
  lzma_ret ret = LZMA_OK;
  while (ret == LZMA_OK && z.s.total_out < expected) {
    if (z.s.total_out == out.size()) {
      out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(expected, out.size() * std::uint64_t{2})));
    }
    z.s.next_out = out.data() + z.s.total_out;
    z.s.avail_out = out.size() - static_cast<std::size_t>(z.s.total_out);
    ret = lzma_code(&z.s, LZMA_FINISH);
  }
  // With a known size the decoder ends there (LZMA_STREAM_END); an end
  // marker after the last byte is allowed, as the firmware's decoder
  // stops at the size.
  if (ret != LZMA_STREAM_END && !(ret == LZMA_OK && z.s.total_out == expected)) {
    throw FwError(ret == LZMA_BUF_ERROR ? "an LZMA stream that ends early" : "an LZMA stream that does not decode");
  }
  if (z.s.total_out != expected) throw FwError("an LZMA stream that decodes to fewer bytes than its header says");
  return out;
}

Bytes LzmaEncodeLike(const Bytes& data, const std::uint8_t* propertiesOf) {
  lzma_options_lzma options;
  if (lzma_lzma_preset(&options, 9)) throw FwError("liblzma has no preset 9");
  // The properties byte is (pb * 5 + lp) * 9 + lc.
  const unsigned properties = propertiesOf[0];
  if (properties >= 9 * 5 * 5) throw FwError("an LZMA stream with properties " + Hex(properties));
  options.lc = properties % 9;
  options.lp = properties / 9 % 5;
  options.pb = properties / 45;
  options.dict_size = std::max<std::uint32_t>(Le32(propertiesOf + 1), LZMA_DICT_SIZE_MIN);
  // LZMA1 with the size known to the encoder: no end-of-payload marker.
  options.ext_flags = 0;
  options.ext_size_low = static_cast<std::uint32_t>(data.size());
  options.ext_size_high = static_cast<std::uint32_t>(std::uint64_t{data.size()} >> 32);
  const lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  Stream z;
  if (lzma_raw_encoder(&z.s, filters) != LZMA_OK) throw FwError("liblzma cannot start an encoder");

  Bytes out(kLzmaHeaderSize + data.size() + data.size() / 2 + 4096);
  out[0] = static_cast<std::uint8_t>(properties);
  Put32(out.data() + 1, options.dict_size);
  Put64(out.data() + kSizeField, data.size());
  z.s.next_in = data.data();
  z.s.avail_in = data.size();
  z.s.next_out = out.data() + kLzmaHeaderSize;
  z.s.avail_out = out.size() - kLzmaHeaderSize;
  lzma_ret ret = LZMA_OK;
  while (ret == LZMA_OK) ret = lzma_code(&z.s, LZMA_FINISH);
  if (ret != LZMA_STREAM_END) throw FwError("liblzma could not compress " + Hex(data.size()) + " bytes");
  out.resize(kLzmaHeaderSize + z.s.total_out);
  return out;
}

}  // namespace brisel_fw

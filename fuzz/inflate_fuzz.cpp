// Decodes the input as a zlib stream and as raw DEFLATE. Whatever zlib
// itself accepts as one complete stream must come out byte for byte the
// same here (the reverse does not hold: this decoder does not check the
// window size and takes over-subscribed codes).
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "zq/media/inflate/inflate.hpp"

namespace {

// zlib's answer, when the whole input is exactly one stream that decodes
// to at most a few MiB.
bool zlib_reference(std::span<const std::uint8_t> in, int window_bits, std::vector<std::uint8_t>& out) {
    z_stream z{};
    if (inflateInit2(&z, window_bits) != Z_OK) return false;
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = uInt(in.size());
    out.resize(1 << 16);
    int rc;
    for (;;) {
        z.next_out = out.data() + z.total_out;
        z.avail_out = uInt(out.size() - z.total_out);
        rc = inflate(&z, Z_NO_FLUSH);
        if (rc != Z_OK || out.size() >= (8u << 20)) break;
        if (z.avail_out == 0) out.resize(out.size() * 2);
        else if (z.avail_in == 0) break;
    }
    bool ok = rc == Z_STREAM_END && z.total_in == in.size();
    out.resize(z.total_out);
    inflateEnd(&z);
    return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace inf = zq::media::inflate;
    std::span<const std::uint8_t> in(data, size);
    std::vector<std::uint8_t> ref;
    auto z = inf::zlib(in);
    if (zlib_reference(in, 15, ref) && (!z || *z != ref)) __builtin_trap();
    auto raw = inf::inflate(in);
    if (zlib_reference(in, -15, ref) && (!raw || *raw != ref)) __builtin_trap();
    return 0;
}

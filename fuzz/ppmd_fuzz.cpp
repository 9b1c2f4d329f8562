// Decodes the input as an installer stream, and its payload after the
// header as one PPMd block on a small model.
//
// The model memory byte is folded into 1..4 MiB: larger models only make
// each run slower (the model restarts later), and small ones make the
// sub-allocator's gluing and the restarts come up often.
#include <cstdint>
#include <cstring>
#include <vector>

#include "zq/gentee/gentee.hpp"
#include "zq/ppmd/ppmd.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> stream(data, data + size);
    if (!stream.empty()) stream[0] = static_cast<std::uint8_t>(stream[0] % 4 + 1);
    constexpr std::size_t wanted = 1u << 20;
    auto out = zq::gentee::decode_stream(stream, wanted);
    if (out && (out->bytes.size() > wanted || out->consumed > size)) __builtin_trap();

    if (size >= 2) {
        auto model = zq::ppmd::Model::create(stream[0]);
        if (!model) __builtin_trap();
        const std::uint32_t order = data[1] % 18;
        constexpr std::size_t cap = 1u << 16;
        auto block = model->decode(std::span(stream).subspan(2), order, cap);
        if (block && block->size() > cap) __builtin_trap();
        // A solid continuation of whatever state the block left.
        if (block) (void)model->decode(std::span(stream).subspan(2), 1, cap);
    }
    return 0;
}

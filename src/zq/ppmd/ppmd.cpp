// The module's front: creating a model and handing blocks to the decoder.
// The parts: tables.hpp (constants and tables), range_coder.hpp, model.hpp
// (the memory block and the model's state), alloc.cpp (the sub-allocator),
// update.cpp (the model update) and decode.cpp (symbol decoding).
#include "zq/ppmd/ppmd.hpp"

#include <fmt/format.h>

#include "zq/ppmd/model.hpp"

namespace zq::ppmd {

Error error(const char* what, ErrorKind kind) { return Error{kind, fmt::format("PPMd: {}", what)}; }

Result<Model> Model::create(std::uint32_t mem_mb) {
    if (mem_mb == 0 || mem_mb > 255) return std::unexpected(error("model memory outside 1..255 MiB", ErrorKind::invalid_input));
    auto impl = std::make_unique<Impl>();
    impl->size = mem_mb << 20;
    impl->end = text_start + impl->size;
    impl->ctx_limit = impl->end - unit_size;
    impl->block = allocate_block(impl->end + tail_margin);
    if (!impl->block) return std::unexpected(error("cannot allocate the model memory", ErrorKind::other));
    impl->m = impl->block.get();
    impl->text_top = 0;
    impl->units_low = impl->hi_low = impl->end;
    impl->lo_top = 0;
    return Model(std::move(impl));
}

Model::Model(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Model::Model(Model&&) noexcept = default;
Model& Model::operator=(Model&&) noexcept = default;
Model::~Model() = default;

Result<std::vector<std::uint8_t>> Model::decode(std::span<const std::uint8_t> input, std::uint32_t order,
                                                std::size_t cap) {
    return impl_->decode(input, order, cap);
}

std::uint32_t Model::restarts() const { return impl_->restarts; }
bool Model::has_model() const { return impl_->has_model; }

}  // namespace zq::ppmd

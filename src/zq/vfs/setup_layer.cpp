#include "zq/vfs/setup_layer.hpp"

// Without the installer archive reader an installer layer holds no entries:
// it answers only for its top folder, which lists nothing. The member walks
// and entry reads belong here once archives can be read.

namespace zq::vfs::setup_layer {
namespace {

Error no_reader() { return Error{ErrorKind::other, "installer archives cannot be read by this build"}; }

}  // namespace

std::optional<Hit> hit(const Layer::Setup& layer, const std::string& key) {
    if (key.empty()) return Hit{Hit::SetupDir{"", layer.setup, layer.members}};
    return std::nullopt;
}

void list(const Hit::SetupDir&, const std::function<void(std::string name, bool is_dir)>&) {}

Result<Bytes> read(const Hit::SetupFile&) { return fail(no_reader()); }
Result<std::uint64_t> size(const Hit::SetupFile&) { return fail(no_reader()); }
Result<std::size_t> read_at(const Hit::SetupFile&, std::uint64_t, std::span<std::uint8_t>) { return fail(no_reader()); }

}  // namespace zq::vfs::setup_layer

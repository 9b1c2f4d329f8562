// The disc image layer: game files in a folder of an opened disc image,
// whatever container the image came in.

#include <fmt/format.h>

#include "zq/text/text.hpp"
#include "zq/vfs/model.hpp"

namespace zq::vfs {

// Looks the path up below this layer's folder node; a node with its dir flag set becomes a folder
// hit and any other node a file hit. Both hits hold the shared image, so it stays open for as long
// as a hit lives.
std::optional<Hit> Layer::Iso::lookup(const Query& query) const {
    auto found = image->lookup(node, query.path());
    if (!found) return std::nullopt;
    if (image->nodes[*found].dir) return Hit{Hit::IsoDir{image, *found}};
    return Hit{Hit::IsoFile{image, *found}};
}

std::string Layer::Iso::describe() const { return fmt::format("{} [{}]/{}", display(image->path), image->label, sub); }

LayerFacts Layer::Iso::facts() const { return {"image", display(image->path), nullptr, image, sub}; }

Result<std::uint64_t> Hit::IsoFile::size() const { return image->nodes[node].size; }

Result<Bytes> Hit::IsoFile::read() const { return image->read(node); }

Result<std::size_t> Hit::IsoFile::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const {
    return image->read_at(node, offset, buffer);
}

// Offers the children in the order the node stores them. The node name is both the listed name and
// the name to join onto the path, and listing never fails.
Result<void> Hit::IsoDir::list(const Offer& offer) const {
    for (std::size_t c : image->nodes[node].children) {
        const iso::Node& n = image->nodes[c];
        offer(n.name, Path(n.name), n.dir);
    }
    return {};
}

}  // namespace zq::vfs

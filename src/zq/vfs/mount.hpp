#pragma once
// The process-wide table of mounted data sets, and VfsFs, the file access
// that serves every mounted data set as a folder of the host file system.

#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "zq/vfs/model.hpp"

namespace zq::vfs {

// Puts the data set into the process-wide table, replacing one with an equal
// root, and hands it back shared.
std::shared_ptr<const DataSet> mount(DataSet set);
// The mounted data set whose root holds path (the innermost one), with the
// rest of path below that root.
std::optional<std::pair<std::shared_ptr<const DataSet>, Path>> find(const Path& path);
// Makes VfsFs the process's file access. Fails ("disc images: another file
// backend is installed") when another one was fixed first.
Result<void> install();

// The file access over the mounted data sets: a path under a mounted root is
// answered from that data set, every other path from the host.
class VfsFs final : public io::Fs {
public:
    Result<Bytes> read(const Path& path) const override;
    Result<std::vector<io::Entry>> read_dir(const Path& path) const override;
    Result<std::uint64_t> size(const Path& path) const override;
    Result<std::size_t> read_at(const Path& path, std::uint64_t offset,
                                std::span<std::uint8_t> buffer) const override;
    bool is_file(const Path& path) const override;
    Result<void> write(const Path& path, std::span<const std::uint8_t> bytes) const override;
};

}  // namespace zq::vfs

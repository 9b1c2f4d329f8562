#pragma once
// Positional byte sources: what every container reader (disc images, their
// compressed forms, the installer archive) reads from. A source is a run of
// bytes of known length that any thread may read at any offset; sources
// stack: a region of another source, the user data of raw sectors, the
// decoded contents of a compressed disk image.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "zq/error.hpp"
#include "zq/io/io.hpp"

namespace zq::io {

class Source {
public:
    virtual ~Source() = default;
    virtual std::uint64_t len() const = 0;
    // Fills buffer from its start with the bytes at offset; short only at
    // the end of the source. Data that should be there but cannot be read
    // (a damaged compressed chunk) is an error, never a short count.
    virtual Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const = 0;
    // What the source is, for messages (a host path as displayed).
    virtual std::string name() const { return "source"; }
};

// A host file, open for the source's lifetime; its length is taken at open.
class FileSource final : public Source {
public:
    static Result<std::shared_ptr<FileSource>> open(const std::filesystem::path& path);
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;

    std::uint64_t len() const override { return len_; }
    Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const override;
    std::string name() const override;
    const std::filesystem::path& path() const { return path_; }
    int fd() const { return fd_.get(); }

private:
    FileSource(Fd fd, std::uint64_t len, std::filesystem::path path)
        : fd_(std::move(fd)), len_(len), path_(std::move(path)) {}
    Fd fd_;
    std::uint64_t len_;
    std::filesystem::path path_;
};

// Bytes [start, start + len) of another source, cut at that source's end.
class RegionSource final : public Source {
public:
    RegionSource(std::shared_ptr<const Source> base, std::uint64_t start, std::uint64_t len);
    std::uint64_t len() const override { return len_; }
    Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const override;
    std::string name() const override { return base_->name(); }

private:
    std::shared_ptr<const Source> base_;
    std::uint64_t start_;
    std::uint64_t len_;
};

}  // namespace zq::io

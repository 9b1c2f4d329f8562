#pragma once
// Writing responses: a small text from memory, or a file with byte ranges
// streamed from the host or from the mounted game data.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "guard.hpp"
#include "zq/error.hpp"

namespace zq::serve {

class Conn;
using Path = std::filesystem::path;

// Files of the mounted game data are copied through memory in pieces of this
// size, so even movies inside disc images stream with bounded memory.
inline constexpr std::size_t data_piece = 256 * 1024;

// An optional header line sent after the fixed ones.
struct Header {
    std::string_view name, value;
};

// A text response: "HTTP/1.1 status", Content-Type, Content-Length,
// X-Content-Type-Options, the extra header if any; the body unless head.
Result<void> respond(Conn& conn, std::string_view status, std::string_view type, std::string_view body,
                     bool head, const Header* extra = nullptr);
// "404 Not Found", "not found\n".
Result<void> not_found(Conn& conn, bool head);

// A file response with byte ranges, of a host file or of a file of the game
// data that the guard found. An error means the connection must close.
Result<void> file(Conn& conn, const Path& path, std::optional<std::string_view> range, bool head,
                  std::string_view cache_control);
Result<void> file(Conn& conn, const GameFile& found, std::optional<std::string_view> range, bool head,
                  std::string_view cache_control);

// The content type a file is served with, from its extension.
std::string_view content_type(const Path& path);

}  // namespace zq::serve

// Where the settings file lives, and reading and replacing it whole.
#include "zq/front/settings/settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "zq/io/io.hpp"
#include "zq/layout/layout.hpp"
#include "zq/text/text.hpp"

namespace zq::front::settings {
namespace {

// The settings screen writes a few hundred bytes. A larger file is not one
// it wrote, and reading it whole would only hold memory.
constexpr std::uint64_t max_file_size = 1 << 20;

// Where a write to path lands: the end of its chain of symbolic links.
Result<Path> link_target(Path path) {
    // As the kernel's own limit on links followed in one lookup.
    constexpr int max_links = 40;
    for (int hops = 0;; ++hops) {
        struct stat st{};
        if (::lstat(path.c_str(), &st) != 0) {
            if (errno == ENOENT) return path;
            return fail(last_os_error());
        }
        if (!S_ISLNK(st.st_mode)) return path;
        if (hops == max_links) return fail(os_error(ELOOP));
        std::error_code ec;
        Path to = std::filesystem::read_symlink(path, ec);
        if (ec) return fail(os_error(ec.value()));
        path = to.is_absolute() ? to : path.parent_path() / to;
    }
}

}  // namespace

Result<std::string> read_text(const Path& path) {
    // A FIFO in the settings file's place is refused at once as not a
    // regular file, without stopping the program.
    auto opened = io::open_regular(path);
    if (!opened) return fail(opened.error());
    const io::Fd& fd = opened->fd;
    if (opened->size > max_file_size)
        return fail(ErrorKind::invalid_data, fmt::format("larger than {} bytes, not a settings file", max_file_size));
    std::string text(static_cast<std::size_t>(opened->size), '\0');
    auto n = io::pread_full(fd.get(), 0, std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
    if (!n) return fail(n.error());
    text.resize(*n);
    if (!valid_utf8(text)) return fail(ErrorKind::invalid_data, "not UTF-8 text");
    return text;
}

Parsed Settings::load(const Path& path, const Settings& base) {
    auto text = read_text(path);
    if (!text) return {base, {}};
    return parse_over(base, *text);
}

Result<void> write_file(const Path& path, std::string_view text) {
    auto target = link_target(path);
    if (!target) return fail(target.error());
    std::optional<unsigned> mode;
    if (struct stat st{}; ::stat(target->c_str(), &st) == 0) mode = st.st_mode & 07777;
    if (Path dir = target->parent_path(); !dir.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (ec) return fail(os_error(ec.value()));
    }
    return io::write_atomic(*target, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                            mode);
}

Result<void> Settings::save(const Path& path) const { return write_file(path, to_text()); }

std::optional<Path> config_path() {
    if (const char* c = std::getenv("ZQ_CONFIG"); c && *c) return Path(c);
    return layout::user_path(sys::UserDir::config, "settings.txt");
}

}  // namespace zq::front::settings

#pragma once
// A fresh folder under the system's temporary folder, removed with its
// contents when the object goes: at the end of a test, also a failed one,
// and for a fixture kept in a function's static, when the process ends.
// Only the process that made the folder removes it, so a child that a test
// forks and that ends with exit() leaves its parent's folders alone.
// Header-only, so that the fuzz targets can use it without the rest.

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace zq::test {

class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "zq-test-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempDir() {
        if (::getpid() != owner_) return;
        // Tests may leave read-only folders behind; make them removable first.
        make_removable(path_);
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view rel) const { return path_ / rel; }

private:
    static void make_removable(const std::filesystem::path& dir) {
        std::error_code ec;
        std::filesystem::permissions(dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
        for (const auto& e : std::filesystem::directory_iterator(dir, ec))
            if (!e.is_symlink(ec) && e.is_directory(ec)) make_removable(e.path());
    }

    std::filesystem::path path_;
    pid_t owner_ = ::getpid();
};

// Writes bytes to path, creating missing folders.
void write_file(const std::filesystem::path& path, std::string_view bytes);
std::string read_file(const std::filesystem::path& path);
// Runs a shell command, returns its exit status; output is captured into *out when given.
int run(const std::string& command, std::string* out = nullptr);
// n pseudo-random bytes, the same for the same seed.
std::string random_bytes(std::size_t n, unsigned seed);
// Quotes a string for the shell.
std::string sh_quote(std::string_view s);

}  // namespace zq::test

#pragma once
// A fresh folder under the system's temporary folder, removed with its
// contents when the test ends.

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>
#include <cstdint>

namespace zq::test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view rel) const { return path_ / rel; }

private:
    std::filesystem::path path_;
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

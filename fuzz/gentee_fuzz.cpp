// Opens the input as a setup program and reads every archived entry, whole
// and in pieces.
//
// The archive must end exactly at the end of the program, which mutations
// that change the length would always break; so the archive size field of the
// first signature is set to reach the end before the input is opened.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "zq/gentee/gentee.hpp"

namespace {

class MemSource final : public zq::gentee::Source {
public:
    explicit MemSource(std::vector<std::uint8_t> data) : data_(std::move(data)) {}
    std::uint64_t len() const override { return data_.size(); }
    zq::Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const override {
        if (offset >= data_.size()) return std::size_t{0};
        std::size_t n = std::min<std::uint64_t>(buffer.size(), data_.size() - offset);
        if (n > 0) std::memcpy(buffer.data(), data_.data() + offset, n);
        return n;
    }

private:
    std::vector<std::uint8_t> data_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> program(data, data + size);
    static const std::uint8_t sig[4] = {'G', 'E', 'A', 0};
    auto at = std::search(program.begin(), program.end(), sig, sig + 4);
    if (at != program.end() && program.end() - at >= 31) {
        auto a = static_cast<std::uint32_t>(program.end() - at);
        std::memcpy(&*(at + 12), &a, 4);
    }
    auto setup = zq::gentee::Setup::open(std::make_shared<MemSource>(std::move(program)));
    if (!setup) return 0;
    const auto& s = **setup;
    std::vector<std::uint8_t> buf(4096);
    for (std::size_t i = 0; i < s.entries().size(); ++i) {
        const auto& e = s.entries()[i];
        auto whole = s.read(i);
        if (whole && whole->size() != e.size) __builtin_trap();
        for (std::uint64_t off : {std::uint64_t{0}, e.size / 2, e.size > 0 ? e.size - 1 : 0, e.size + 1}) {
            auto n = s.read_at(i, off, buf);
            if (n && *n > buf.size()) __builtin_trap();
            if (n && whole && *n > 0 && std::memcmp(buf.data(), whole->data() + off, *n) != 0) __builtin_trap();
        }
    }
    return 0;
}

#include "support/pe_file.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <mutex>
#include <tuple>
#include <stdexcept>
#include <vector>

namespace zq::test {
namespace {

constexpr std::uint64_t prime = 0x100000001b3;
constexpr std::uint64_t basis = 0xcbf29ce484222325;
constexpr int tail_size = 13;

void put16(std::string& s, std::size_t at, std::uint16_t v) {
    s[at] = static_cast<char>(v);
    s[at + 1] = static_cast<char>(v >> 8);
}
void put32(std::string& s, std::size_t at, std::uint32_t v) {
    put16(s, at, static_cast<std::uint16_t>(v));
    put16(s, at + 2, static_cast<std::uint16_t>(v >> 16));
}

std::uint64_t fnv(std::uint64_t h, std::string_view bytes) {
    for (unsigned char b : bytes) h = (h ^ b) * prime;
    return h;
}

constexpr std::uint64_t mask20 = (1 << 20) - 1;

struct Item {
    std::uint64_t value;
    std::uint32_t choice;  // the list's three bytes
};

// The items ordered by a 20-bit key (a counting sort), with the start of
// each key's run: items of key k are [first[k], first[k + 1]).
template <class T, class Key>
std::pair<std::vector<std::uint32_t>, std::vector<T>> bucket(const std::vector<T>& items, Key key) {
    std::vector<std::uint32_t> first((1 << 20) + 1, 0);
    for (const T& t : items) ++first[key(t) + 1];
    for (std::size_t k = 1; k < first.size(); ++k) first[k] += first[k - 1];
    std::vector<std::uint32_t> at(first.begin(), first.end() - 1);
    std::vector<T> out(items.size());
    for (const T& t : items) out[at[key(t)]++] = t;
    return {std::move(first), std::move(out)};
}

}  // namespace

// How the tail is found. Let c_i be the low byte of the state right after
// byte i was XORed in; byte i can make c_i anything, and the low byte of
// the next state is then g(c_i) = (c_i * 0xb3) & 0xff whatever came before.
// Unrolled, the final state is
//   (h0 - (h0 & 0xff)) * p^n + sum_i F_i(c_i),
//   F_{n-1}(c) = c * p,   F_i(c) = p^(n-1-i) * (c * p - g(c)) for i < n-1,
// a sum of terms that each depend on one byte. Every F_i with i < n-1 is a
// multiple of 256, so the last byte alone fixes the low 8 bits; the other
// 56 bits are a four-list sum problem over bytes 0..11, solved with
// Wagner's algorithm (lists of 2^20, joined on 20 bits, then on the rest).
std::optional<std::string> fnv_tail(std::uint64_t h0, std::uint64_t target) {
    constexpr int n = tail_size;
    std::array<std::uint64_t, n + 1> pw{};
    pw[0] = 1;
    for (int i = 1; i <= n; ++i) pw[i] = pw[i - 1] * prime;
    auto g = [](std::uint64_t c) { return (c * 0xb3) & 0xff; };

    std::uint64_t rest = target - (h0 - (h0 & 0xff)) * pw[n];
    // The last byte: c * 0xb3 must end in rest's low byte (0xb3 is odd, 0x7b its inverse mod 256).
    std::uint64_t last = ((rest & 0xff) * 0x7b) & 0xff;
    rest -= last * prime;
    constexpr std::uint64_t mask56 = (std::uint64_t{1} << 56) - 1;
    const std::uint64_t goal = (rest >> 8) & mask56;

    auto term = [&](int i, std::uint64_t c) { return ((pw[n - 1 - i] * (c * prime - g(c))) >> 8) & mask56; };
    constexpr int third = 16;  // values of each list's third byte: 256 * 256 * 16 = 2^20 items
    auto list = [&](int k) {
        std::vector<Item> out;
        out.reserve(256 * 256 * third);
        for (std::uint32_t a = 0; a < 256; ++a)
            for (std::uint32_t b = 0; b < 256; ++b)
                for (std::uint32_t c = 0; c < third; ++c) {
                    std::uint64_t v = (term(3 * k, a) + term(3 * k + 1, b) + term(3 * k + 2, c)) & mask56;
                    out.push_back({v, a | b << 8 | c << 16});
                }
        return out;
    };
    struct Pair {
        std::uint64_t value;
        std::uint32_t x, y;
    };
    // Pairs of the two lists whose sum ends in low (20 bits).
    auto join = [&](const std::vector<Item>& xs, const std::vector<Item>& ys, std::uint64_t low) {
        // What x must end in for each y, bucketed by those 20 bits.
        auto key = [&](const Item& y) { return (low - y.value) & mask20; };
        auto buckets = bucket(ys, key);
        std::vector<Pair> out;
        out.reserve(xs.size());
        for (const Item& x : xs) {
            std::uint64_t k = x.value & mask20;
            for (std::uint32_t i = buckets.first[k]; i < buckets.first[k + 1]; ++i) {
                const Item& y = buckets.second[i];
                out.push_back({(x.value + y.value) & mask56, x.choice, y.choice});
            }
        }
        return out;
    };
    std::vector<Pair> a = join(list(0), list(1), 0);
    std::vector<Pair> b_pairs = join(list(2), list(3), goal & mask20);
    // b must be goal - a; every b already ends in goal's low 20 bits, so the
    // next 20 bits pick its bucket.
    auto [first, b] = bucket(b_pairs, [](const Pair& q) { return (q.value >> 20) & mask20; });
    for (const Pair& p : a) {
        std::uint64_t want = (goal - p.value) & mask56;
        std::uint64_t k = (want >> 20) & mask20;
        auto it = std::find_if(b.begin() + first[k], b.begin() + first[k + 1],
                               [&](const Pair& q) { return q.value == want; });
        if (it == b.begin() + first[k + 1]) continue;
        std::array<std::uint64_t, n> c{};
        for (int k = 0; k < 3; ++k) {
            c[k] = (p.x >> (8 * k)) & 0xff;
            c[3 + k] = (p.y >> (8 * k)) & 0xff;
            c[6 + k] = (it->x >> (8 * k)) & 0xff;
            c[9 + k] = (it->y >> (8 * k)) & 0xff;
        }
        c[n - 1] = last;
        // Turn the chosen low bytes back into the bytes that produce them.
        std::string tail(n, '\0');
        std::uint64_t h = h0;
        for (int i = 0; i < n; ++i) {
            tail[i] = static_cast<char>((h & 0xff) ^ c[i]);
            h = (h ^ static_cast<unsigned char>(tail[i])) * prime;
        }
        if (h == target) return tail;
    }
    return std::nullopt;
}

std::string pe_file(std::uint64_t size, std::uint32_t timestamp, std::optional<std::uint64_t> hash,
                    std::string_view text) {
    if (size < 512) throw std::invalid_argument("pe_file: at least 512 bytes");
    std::string s(size, '\0');
    s[0] = 'M';
    s[1] = 'Z';
    put32(s, 60, 0x80);
    std::memcpy(s.data() + 0x80, "PE\0\0", 4);
    put16(s, 0x80 + 4, 0x14c);       // machine: i386
    put16(s, 0x80 + 6, 1);           // one section
    put32(s, 0x80 + 8, timestamp);
    put16(s, 0x80 + 20, 0xe0);       // optional header size
    put16(s, 0x80 + 24, 0x10b);      // PE32 magic
    put32(s, 0x80 + 52, 0x400000);   // image base
    const std::size_t sec = 0x80 + 24 + 0xe0;
    std::memcpy(s.data() + sec, ".text\0\0\0", 8);
    put32(s, sec + 8, 0x1000);
    put32(s, sec + 12, 0x1000);
    put32(s, sec + 16, 0x200);
    put32(s, sec + 20, 0x200);
    if (!text.empty()) s.replace(0x400, text.size(), text);
    if (!hash) return s;
    // Finding a tail takes a moment; a test asks for the same files again.
    static std::mutex lock;
    static std::map<std::tuple<std::uint64_t, std::uint32_t, std::uint64_t, std::string>, std::string> made;
    std::lock_guard hold(lock);
    auto& known = made[{size, timestamp, *hash, std::string(text)}];
    if (!known.empty()) return known;
    const std::size_t at = size - tail_size;
    // A byte just before the tail changes the starting state when a state
    // has no solution.
    for (unsigned tweak = 0; tweak < 256; ++tweak) {
        s[at - 1] = static_cast<char>(tweak);
        if (auto t = fnv_tail(fnv(basis, std::string_view(s).substr(0, at)), *hash)) {
            s.replace(at, tail_size, *t);
            known = s;
            return s;
        }
    }
    throw std::runtime_error("pe_file: no tail reaches the hash");
}

}  // namespace zq::test

#pragma once
// A small seeded generator (SplitMix64) for test data. The C++ library's
// distributions are not specified bit for bit, so libstdc++ and libc++ draw
// different numbers from the same engine and seed; cases built with this
// generator are the same on every system.

#include <cstdint>

namespace zq::test {

class Rng {
public:
    explicit Rng(std::uint64_t seed) : state_(seed) {}

    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9e3779b97f4a7c15u);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
        return z ^ (z >> 31);
    }
    std::uint64_t operator()() { return next(); }

    // A number in [0, n); the slight bias of the remainder does not matter
    // for test data.
    std::uint64_t below(std::uint64_t n) { return n == 0 ? 0 : next() % n; }
    // A number in [0, 1) with 53 random bits.
    double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
    // Failures before the first success, each try succeeding with p: small
    // numbers often, large ones rarely.
    int geometric(double p) {
        int k = 0;
        while (unit() >= p) ++k;
        return k;
    }

private:
    std::uint64_t state_;
};

}  // namespace zq::test

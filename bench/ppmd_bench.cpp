// PPMd block decoding speed on the large reference vectors, in output bytes
// per second, model creation included (one model per stream, as the archive
// reader does it), and the speed of each form of the symbol search (plain,
// the one arm64 runs, and SSE2 where the CPU has it) over contexts of a few
// to 256 states. The decode benchmarks use the form the build chose (the
// context line "ppmd_symbol_search" names it; -DZQ_PPMD_PLAIN=ON makes an
// x86-64 build take the plain one).
//
//   ppmd_bench [Google Benchmark options]   runs the benchmarks
//   ppmd_bench --dump DIR                   writes each vector's decoded bytes
//                                           to DIR/<name>.bin and prints
//                                           "<name> <mem_mb> <order>" lines
//   ppmd_bench --time N [NAME [K]]          prints "<name> <bytes> <seconds>",
//                                           the CPU time of one decode, best of
//                                           N rounds of K decodes one after the
//                                           other (default 1), for every vector
//                                           or the one named (used by
//                                           bench/ppmd_vs_7z.sh, which has
//                                           7-Zip decode K copies)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "zq/ppmd/model.hpp"
#include "zq/ppmd/ppmd.hpp"

namespace {

struct Vector {
    const char* name;
    const char* file;
    std::uint32_t mem_mb;
    std::uint32_t order;
};

// The vectors large enough to time: prose, an executable, repetitive text,
// and two mixes that make the model restart.
constexpr Vector vectors[] = {
    {"prose_o6_m16", "b04_lic_o6_m16.ppmd", 16, 6},
    {"elf_o8_m2", "b08_gzip_o8_m2.ppmd", 2, 8},
    {"repeat_o8_m16", "b13_repeat_o8_m16.ppmd", 16, 8},
    {"mix_o16_m2", "b15_mix_o16_m2.ppmd", 2, 16},
    {"mix5_o3_m8", "b16_perm5_o3_m8.ppmd", 8, 3},
};

std::vector<std::uint8_t> load(const char* file) {
    std::ifstream in(std::filesystem::path(ZQ_FIXTURES) / "ppmd" / file, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "missing fixture %s\n", file);
        std::exit(1);
    }
    return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<std::uint8_t> decode(const Vector& v, const std::vector<std::uint8_t>& input) {
    auto model = zq::ppmd::Model::create(v.mem_mb);
    if (!model) std::abort();
    auto out = model->decode(input, v.order, std::size_t{1} << 30);
    if (!out) {
        std::fprintf(stderr, "%s: %s\n", v.name, out.error().text().c_str());
        std::exit(1);
    }
    return std::move(*out);
}

void decode_bench(benchmark::State& state, const Vector& v) {
    const auto input = load(v.file);
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto out = decode(v, input);
        bytes += out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

// One search per symbol of a context of n states, the symbols sought in a
// scattered order, as decoding asks for them.
template <std::uint8_t* (*Find)(std::uint8_t*, unsigned, std::uint8_t)>
void search_bench(benchmark::State& state) {
    const auto n = static_cast<unsigned>(state.range(0));
    std::vector<std::uint8_t> states(n * 6);
    std::vector<std::uint8_t> order(n);
    for (unsigned i = 0; i < n; ++i) {
        states[i * 6] = static_cast<std::uint8_t>(i * 97 + 13);
        states[i * 6 + 1] = static_cast<std::uint8_t>(i);
        order[i] = static_cast<std::uint8_t>((i * 37 + 5) % n * 97 + 13);
    }
    std::size_t found = 0;
    for (auto _ : state) {
        for (std::uint8_t sym : order) {
            std::uint8_t* hit = Find(states.data(), n, sym);
            benchmark::DoNotOptimize(hit);
            found += hit != nullptr;
        }
    }
    if (found != n * static_cast<std::size_t>(state.iterations())) state.SkipWithError("a symbol was not found");
    state.SetItemsProcessed(static_cast<std::int64_t>(found));
}

int dump(const char* dir) {
    std::filesystem::create_directories(dir);
    for (const auto& v : vectors) {
        auto out = decode(v, load(v.file));
        std::ofstream(std::filesystem::path(dir) / (std::string(v.name) + ".bin"), std::ios::binary)
            .write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
        std::printf("%s %u %u\n", v.name, v.mem_mb, v.order);
    }
    return 0;
}

int time_all(int rounds, const char* only, int copies) {
    for (const auto& v : vectors) {
        if (only && std::strcmp(only, v.name) != 0) continue;
        const auto input = load(v.file);
        double best = 1e30;
        std::size_t size = 0;
        for (int i = 0; i < rounds; ++i) {
            // CPU time, as bench/ppmd_vs_7z.sh takes 7-Zip's: a busy machine
            // stretches wall time far more. Each decode has a model of its
            // own, as each stream of an archive has.
            const std::clock_t t0 = std::clock();
            for (int k = 0; k < copies; ++k) size = decode(v, input).size();
            const double dt = static_cast<double>(std::clock() - t0) / CLOCKS_PER_SEC / copies;
            best = std::min(best, dt);
        }
        std::printf("%s %zu %.6f\n", v.name, size, best);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--dump") == 0) return dump(argv[2]);
    if (argc >= 3 && argc <= 5 && std::strcmp(argv[1], "--time") == 0)
        return time_all(std::max(1, std::atoi(argv[2])), argc >= 4 ? argv[3] : nullptr,
                        argc == 5 ? std::max(1, std::atoi(argv[4])) : 1);
    benchmark::AddCustomContext("ppmd_symbol_search", zq::ppmd::symbol_search_form);
    for (const auto& v : vectors)
        benchmark::RegisterBenchmark((std::string("decode/") + v.name).c_str(), decode_bench, v)
            ->Unit(benchmark::kMillisecond);
    for (int n : {4, 16, 64, 256}) {
        benchmark::RegisterBenchmark("search/plain", search_bench<zq::ppmd::find_symbol_plain>)->Arg(n);
#if ZQ_PPMD_HAS_SSE2
        benchmark::RegisterBenchmark("search/sse2", search_bench<zq::ppmd::find_symbol_sse2>)->Arg(n);
#endif
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

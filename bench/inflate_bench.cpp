// Inflating a few MiB of real data with our decoder and with zlib's
// uncompress, side by side, on the same stream. The figure to watch is the
// ratio of the two bytes_per_second values.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "zq/media/inflate/inflate.hpp"
#include "zq/sys/sys.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Real data: the benchmark program itself, the movie fixture and its PCM,
// repeated up to 4 MiB.
const Bytes& original() {
    static const Bytes data = [] {
        Bytes all;
        const std::string self = zq::sys::executable_path().value_or("").string();
        for (const std::string& path : {self, std::string(ZQ_FIXTURES "/qdmc/tone-8k-mono.mov"),
                                        std::string(ZQ_FIXTURES "/qdmc/tone-8k-mono.s16le"),
                                        std::string("/usr/bin/ffmpeg")}) {
            std::ifstream f(path, std::ios::binary);
            all.insert(all.end(), std::istreambuf_iterator<char>(f), {});
        }
        Bytes out;
        while (out.size() < (4u << 20) && !all.empty()) out.insert(out.end(), all.begin(), all.end());
        out.resize(4u << 20);
        return out;
    }();
    return data;
}

const Bytes& compressed(int level) {
    static std::vector<Bytes> cache(10);
    Bytes& c = cache[level];
    if (c.empty()) {
        uLongf n = compressBound(uLong(original().size()));
        c.resize(n);
        compress2(c.data(), &n, original().data(), uLong(original().size()), level);
        c.resize(n);
    }
    return c;
}

void BM_zq(benchmark::State& state) {
    const Bytes& in = compressed(int(state.range(0)));
    for (auto _ : state) {
        auto out = zq::media::inflate::zlib(in);
        if (!out || out->size() != original().size()) state.SkipWithError("inflate failed");
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(original().size()));
}

void BM_zlib(benchmark::State& state) {
    const Bytes& in = compressed(int(state.range(0)));
    for (auto _ : state) {
        // The same work as ours: a fresh output buffer per stream.
        Bytes out(original().size());
        uLongf n = uLongf(out.size());
        if (uncompress(out.data(), &n, in.data(), uLong(in.size())) != Z_OK) state.SkipWithError("uncompress failed");
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(original().size()));
}

}  // namespace

BENCHMARK(BM_zq)->Arg(1)->Arg(6)->Arg(9)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_zlib)->Arg(1)->Arg(6)->Arg(9)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();

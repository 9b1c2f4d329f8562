// Reads the input as a translation table and translates a small pack with
// it: every cue keeps its times, and every text the table lacks or leaves
// empty is reported (and only those).
#include <cstdint>
#include <span>

#include "zq/media/subs/subs.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zq::media::subs;
    auto table = parse_table(std::span(data, size));
    if (!table) return 0;
    Pack en{"en", {{"movies/a.mov", {"A.MOV", 10, {{"Hello", 0, 5}, {"Bye", 5, 9}}}}}};
    if (!table->empty()) en.movies["movies/b.mov"] = {"B.MOV", 3, {{table->begin()->first, 1, 2}}};
    auto ru = translate(en, *table, "ru");
    for (const auto& [key, m] : en.movies) {
        const auto& out = ru.pack.movies.at(key).cues;
        if (out.size() != m.cues.size()) __builtin_trap();
        for (std::size_t i = 0; i < out.size(); ++i)
            if (out[i].start != m.cues[i].start || out[i].end != m.cues[i].end) __builtin_trap();
    }
    for (const auto& t : ru.untranslated)
        if (auto it = table->find(t); it != table->end() && !it->second.empty()) __builtin_trap();
    return 0;
}

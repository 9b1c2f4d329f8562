#include "warm_start.hpp"

#include <algorithm>
#include <memory>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "conf.hpp"
#include "entry_cache.hpp"
#include "zq/gentee/gentee.hpp"
#include "zq/vfs/vfs.hpp"

namespace zq::serve {
namespace {

// The files the game reads as it starts, before its first scene: its
// database, its initial state, and the tables, texts and fonts it takes
// from the program, the string library and the journal.
constexpr const char* first_files[] = {vfs::database_file, vfs::state_file, vfs::program_file, "KarnexT.dll", "Jrn.ttr", "Hcd.ttr"};

struct Item {
    std::shared_ptr<gentee::Setup> setup;
    std::size_t index;
};

// The compressed installer entries that serve the first files, per archive
// in list order, as many as fit the cache budget together.
std::vector<Item> first_entries(const Conf& conf) {
    std::vector<Item> items;
    auto found = vfs::find(conf.data);
    if (!found) return items;
    const auto& [set, rest] = *found;
    for (const char* name : first_files) {
        auto hit = set->file(rest / name);
        if (!hit) continue;
        const auto entry = hit->archive_entry();
        if (!entry || entry->setup->entries()[entry->index].stored) continue;
        items.push_back({entry->setup, entry->index});
    }
    // Archives in the order they first serve a file, each one's entries in
    // its list order.
    auto rank = [&](const Item& item) {
        return std::find_if(items.begin(), items.end(), [&](const Item& i) { return i.setup == item.setup; }) -
               items.begin();
    };
    std::vector<std::pair<std::ptrdiff_t, Item>> ranked;
    for (const auto& item : items) ranked.emplace_back(rank(item), item);
    std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first < b.first : a.second.index < b.second.index;
    });
    for (std::size_t i = 0; i < items.size(); ++i) items[i] = ranked[i].second;
    std::vector<Item> kept;
    std::size_t bytes = 0;
    for (auto& item : items) {
        const std::uint64_t size = item.setup->entries()[item.index].size;
        if (size > decoded_cache_budget - bytes) continue;
        bytes += static_cast<std::size_t>(size);
        kept.push_back(std::move(item));
    }
    return kept;
}

}  // namespace

void start_warm_start(const Conf& conf) {
    auto items = first_entries(conf);
    if (items.empty()) return;
    // The thread holds the archives it decodes; it ends when they are done.
    // A failure is left for the request that reads the entry to report.
    std::thread([items = std::move(items)] {
        for (const auto& item : items) (void)entry_cache().warm(item.setup, item.index);
    }).detach();
}

}  // namespace zq::serve

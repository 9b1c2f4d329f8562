// A save answered 204 survives a power cut: the real server writes the
// temporary file and syncs it, renames it over the slot file, syncs the
// folder that now holds the name, and only then answers. Checked from the
// outside, on the system calls of the running server as strace sees them.

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/http_client.hpp"
#include "support/http_server.hpp"
#include "support/http_tree.hpp"
#include "support/tmpdir.hpp"

using namespace zq::test;

namespace {

// The n-th double-quoted string of a trace line (n from 0), as strace
// prints it.
std::optional<std::string> quoted(std::string_view line, int n) {
    std::size_t at = 0;
    for (int i = 0;; ++i) {
        const std::size_t open = line.find('"', at);
        if (open == std::string_view::npos) return std::nullopt;
        const std::size_t close = line.find('"', open + 1);
        if (close == std::string_view::npos) return std::nullopt;
        if (i == n) return std::string(line.substr(open + 1, close - open - 1));
        at = close + 1;
    }
}

// The first line at or after from that names the call (its name followed
// by "(") and holds every one of the texts; lines.size() when none does.
std::size_t find_call(const std::vector<std::string>& lines, std::size_t from,
                      std::initializer_list<std::string_view> calls, std::initializer_list<std::string_view> texts) {
    for (std::size_t i = from; i < lines.size(); ++i) {
        const std::string& l = lines[i];
        bool named = false;
        for (std::string_view c : calls) {
            const std::size_t at = l.find(std::string(c) + "(");
            // The name begins the call: after the process number and a space.
            if (at != std::string::npos && (at == 0 || l[at - 1] == ' ')) named = true;
        }
        if (!named) continue;
        bool all = true;
        for (std::string_view t : texts) all = all && l.find(t) != std::string::npos;
        if (all) return i;
    }
    return lines.size();
}

TEST(Durability, SaveIsSyncedRenamedAndItsFolderSyncedBeforeTheAnswer) {
#if !defined(__linux__)
    GTEST_SKIP() << "follows the server's system calls with strace, which only Linux has";
#else
    {
        std::ifstream prog(program("zq-serve"), std::ios::binary);
        char magic[2] = {};
        prog.read(magic, 2);
        if (magic[0] == '#' && magic[1] == '!')
            GTEST_SKIP() << "the server runs through an emulator, whose own system calls strace would see";
    }
    if (std::system("strace -qq -o /dev/null true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no strace that may trace here (not installed, or tracing is refused)";

    ServeTree tree;
    TempDir traces;
    const std::filesystem::path trace = traces / "trace";
    const std::string body = save_body(4096);
    {
        Server server(tree.args(), tree.home, {}, false, {},
                      // "?": a call this system lacks (rename on arm64) is no error.
                      {"strace", "-f", "-qq", "-y", "-s", "48", "-o", trace.string(), "-e",
                       "trace=write,pwrite64,writev,fsync,fdatasync,?rename,?renameat,?renameat2,sendmsg,sendto"});
        ASSERT_TRUE(server.ok()) << server.log();
        auto r = fetch(server.port(), "PUT", "/saves/DURABLE.x", {"Content-Length: 4096"}, body);
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 204) << r->body;
        // The server is strace's child: ended first, it takes strace with
        // it, and the trace is whole.
        const std::string task = "/proc/" + std::to_string(server.pid()) + "/task/" + std::to_string(server.pid());
        const int child = std::atoi(read_file(task + "/children").c_str());
        ASSERT_GT(child, 0);
        ::kill(child, SIGTERM);
    }
    ASSERT_EQ(read_file(tree.saves / "DURABLE.x"), body);

    std::vector<std::string> lines;
    {
        std::ifstream in(trace);
        for (std::string l; std::getline(in, l);) lines.push_back(l);
    }
    const std::string all = read_file(trace);
    const std::size_t end = lines.size();
    const std::size_t renamed = find_call(lines, 0, {"rename", "renameat", "renameat2"}, {"/DURABLE.x\""});
    ASSERT_LT(renamed, end) << all;
    const auto from = quoted(lines[renamed], 0);
    ASSERT_TRUE(from) << lines[renamed];
    // strace names a descriptor's file in <...> after its number.
    const std::string tmp = "/" + std::filesystem::path(*from).filename().string() + ">";
    const std::string folder = "<" + std::filesystem::canonical(tree.saves).string() + ">";

    const std::size_t written = find_call(lines, 0, {"write", "pwrite64", "writev"}, {tmp});
    const std::size_t synced = find_call(lines, 0, {"fsync", "fdatasync"}, {tmp});
    const std::size_t folder_synced = find_call(lines, renamed, {"fsync", "fdatasync"}, {folder});
    const std::size_t answered = find_call(lines, 0, {"sendmsg", "sendto", "write", "writev"}, {"HTTP/1.1 204"});
    ASSERT_LT(written, end) << "no write to the temporary file " << tmp << "\n" << all;
    ASSERT_LT(synced, end) << "the temporary file is never synced\n" << all;
    ASSERT_LT(folder_synced, end) << "the folder is not synced after the rename\n" << all;
    ASSERT_LT(answered, end) << "no 204 in the trace\n" << all;
    EXPECT_LT(written, synced) << all;
    EXPECT_LT(synced, renamed) << all;
    EXPECT_LT(renamed, folder_synced) << all;
    EXPECT_LT(folder_synced, answered) << all;
#endif
}

}  // namespace

// kill -9 of the real zq-serve in the middle of 1,000 concurrent uploads of
// a few save names: afterwards each save is one whole upload (or the save as
// it was before), never a part of one, and a later start lists nothing but
// those saves.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/descriptor_limit.hpp"
#include "support/http_client.hpp"
#include "support/http_server.hpp"
#include "support/http_tree.hpp"
#include "zq/sys/sys.hpp"

using namespace zq::test;
namespace fs = std::filesystem;

namespace {

constexpr int uploads = 1000;
const char* const names[] = {"ALPHA.x", "BETA.x", "GAMMA.x", "DELTA.x"};
constexpr std::size_t body_size = 96 * 1024;

// Upload number id: a save header, then the id's own byte pattern to the end,
// so that any mix of two uploads or any cut is seen.
std::string upload_body(int id) {
    std::string b = save_body(body_size);
    for (std::size_t i = 24; i < b.size(); ++i) b[i] = static_cast<char>((id * 31 + i / 4096) & 0xFF);
    std::memcpy(&b[4], &id, sizeof id);
    return b;
}

// Which upload a stored save is, or -1 when it is none of them whole.
int which_upload(const std::string& stored) {
    if (stored.size() != body_size) return -1;
    int id = 0;
    std::memcpy(&id, &stored[4], sizeof id);
    if (id < 0 || id >= uploads) return -1;
    return stored == upload_body(id) ? id : -1;
}

int connect_to(int port) {
    int fd = zq::sys::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TEST(Kill, UploadsInFlightLeaveWholeSavesOnly) {
    DescriptorLimit limit;
    ASSERT_GE(limit.room(uploads), static_cast<std::size_t>(uploads)) << "too few descriptors for this test";

    ServeTree tree;
    // Each name starts as an earlier save, which may also be what remains.
    const std::string before = save_body(50, 'b');
    for (const char* n : names) write_file(tree.saves / n, before);
    auto server = std::make_unique<Server>(tree.args(), tree.home);
    ASSERT_TRUE(server->ok()) << server->log();

    // All 1,000 connections are open and sending at once; the server is
    // killed once a quarter of them have been answered.
    std::vector<int> fds;
    std::vector<std::string> requests;
    for (int id = 0; id < uploads; ++id) {
        int fd = connect_to(server->port());
        ASSERT_GE(fd, 0) << id;
        fds.push_back(fd);
        requests.push_back(request_text("PUT", std::string("/saves/") + names[id % 4],
                                        {"Content-Length: " + std::to_string(body_size)}, upload_body(id)));
    }
    std::vector<std::size_t> sent(uploads, 0);
    std::vector<bool> answered(uploads, false);
    int answers = 0;
    bool killed = false;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!killed && std::chrono::steady_clock::now() < until) {
        for (int id = 0; id < uploads; ++id) {
            if (sent[id] < requests[id].size()) {
                ssize_t n = zq::sys::send(fds[id], requests[id].data() + sent[id],
                                          std::min<std::size_t>(requests[id].size() - sent[id], 16 * 1024),
                                          MSG_DONTWAIT);
                if (n > 0) sent[id] += static_cast<std::size_t>(n);
            }
            if (!answered[id]) {
                char buf[512];
                if (::recv(fds[id], buf, sizeof buf, MSG_DONTWAIT) > 0) {
                    answered[id] = true;
                    ++answers;
                }
            }
        }
        if (answers >= uploads / 4) {
            server->kill_hard();
            killed = true;
        }
    }
    for (int fd : fds) ::close(fd);
    ASSERT_TRUE(killed) << answers << " answers within the time";
    std::printf("killed after %d of %d uploads were answered\n", answers, uploads);

    // Every save is one whole upload or the earlier save.
    int kept_before = 0;
    for (const char* n : names) {
        std::string stored = read_file(tree.saves / n);
        if (stored == before) {
            ++kept_before;
            continue;
        }
        int id = which_upload(stored);
        ASSERT_GE(id, 0) << n << " is no whole upload (" << stored.size() << " bytes)";
        EXPECT_EQ(names[id % 4], std::string(n)) << "upload " << id;
    }
    EXPECT_LT(kept_before, 4);
    int temporary = 0;
    for (const auto& e : fs::directory_iterator(tree.saves))
        if (e.path().filename().native().ends_with(".tmp")) ++temporary;
    std::printf("temporary files left by the killed server: %d\n", temporary);
    // Whatever else was left in the folder, a later start shows exactly the
    // four saves, each whole.
    Server again(tree.args(), tree.home);
    ASSERT_TRUE(again.ok()) << again.log();
    auto index = get(again.port(), "/saves/");
    ASSERT_TRUE(index);
    std::string want;
    std::map<std::string, std::size_t> sizes;
    for (const char* n : names) sizes[n] = fs::file_size(tree.saves / n);
    for (const auto& [n, size] : sizes) want += std::to_string(size) + "\t" + n + "\n";
    EXPECT_EQ(index->body, want);
    for (const char* n : names) {
        auto r = get(again.port(), std::string("/saves/") + n);
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->body == before || which_upload(r->body) >= 0) << n;
    }
}

}  // namespace

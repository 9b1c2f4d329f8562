#pragma once
// The folders a black-box test serves: game data, web front-end, cache,
// fonts, saves, and a folder outside all of them that nothing may reach.

#include <filesystem>
#include <string>
#include <vector>

#include "support/tmpdir.hpp"

namespace zq::test {

struct ServeTree {
    TempDir dir;
    std::filesystem::path home, data, web, cache, fonts, saves, outside;

    // Builds the folders with their small files:
    //   data/Karnex.hdb, data/top.dat, data/Movies/A1B2.MOV, data/Movies/deep/x.dat,
    //   data/RECYCLER/junk.dat
    //   web/index.html, pkg/zq_web.wasm and files of each served type, with
    //   links that stay inside web and links that lead to outside/.
    ServeTree();
    // --data, --web, --cache, --saves and --fonts for these folders, and no
    // trace file.
    std::vector<std::string> args() const;
};

// A save file body that passes the server's header check, padded to size.
std::string save_body(std::size_t size = 24, char fill = 'x');

}  // namespace zq::test

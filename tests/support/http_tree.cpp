/*
 * Builds the temporary folders a black-box server test serves, and the command-line arguments that
 * point the server at them. The constructor fills every folder before it returns, so a caller
 * constructs the tree, reads args(), and only then starts the server. save_body makes upload
 * bodies that carry the header bytes the server checks.
 */
#include "support/http_tree.hpp"

#include <algorithm>

namespace zq::test {

ServeTree::ServeTree()
    : home(dir / "home"),
      data(dir / "data"),
      web(dir / "web"),
      cache(dir / "cache"),
      fonts(dir / "fonts"),
      saves(dir / "saves"),
      outside(dir / "outside") {
    namespace fs = std::filesystem;
    fs::create_directories(home);
    write_file(data / "Karnex.hdb", "hdb");
    write_file(data / "top.dat", "0123456789");
    write_file(data / "Movies/A1B2.MOV", "movie-bytes");
    write_file(data / "Movies/deep/x.dat", "deep");
    write_file(data / "RECYCLER/junk.dat", "junk");
    write_file(web / "index.html", "<html>page</html>\n");
    // The length argument keeps the embedded zero bytes; built from the bare literal, the string
    // would stop at the first '\0' and the file would be empty.
    write_file(web / "pkg/zq_web.wasm", std::string("\0asm\1\0\0\0", 8));
    write_file(web / "app.js", "js");
    write_file(web / "style.css", "css");
    write_file(web / "conf.json", "{}");
    write_file(web / "UPPER.HTML", "<p>upper</p>");
    write_file(web / "ten.bin", "0123456789");
    write_file(web / "empty.bin", "");
    write_file(web / "été.txt", "accent");
    write_file(web / "a b.txt", "space");
    write_file(web / "dir/inner.txt", "inner");
    write_file(outside / "secret.txt", "secret");
    // A relative target resolves against the link's own folder, so this link stays inside web. The
    // next three reach outside: by absolute path, through "..", and as a whole directory.
    fs::create_symlink("index.html", web / "inside-link.html");
    fs::create_symlink(outside / "secret.txt", web / "leak.txt");
    fs::create_symlink("../outside/secret.txt", web / "dir/leak2.txt");
    fs::create_symlink(outside, web / "out-dir");
    write_file(cache / "qdmc-v1/movies/a1b2.mov.wav", "RIFFwave");
    write_file(cache / "other.txt", "other");
    write_file(fonts / "Arial.ttf", "arial-font");
    write_file(fonts / "Extra.OTF", "extra-font");
    write_file(fonts / "Arial.woff", "woff");
    fs::create_directories(saves);
}

std::vector<std::string> ServeTree::args() const {
    // No trace file: whatever lies beside the source tree stays out of the tests.
    return {"--data",  data.string(),  "--web",   web.string(),   "--cache", cache.string(),
            "--saves", saves.string(), "--fonts", fonts.string(), "--trace", ""};
}

std::string save_body(std::size_t size, char fill) {
    // The buffer is at least 24 bytes so both header replaces stay in range. For size 6, the
    // fields are written at 0 and 20, and the resize keeps bytes 0..5: the four head bytes, then
    // two fill bytes.
    std::string b(std::max<std::size_t>(size, 24), fill);
    const char head[4] = {0, 0, 0, 5}, version[4] = {0, 0, 5, 1};
    b.replace(0, 4, head, 4);
    b.replace(20, 4, version, 4);
    b.resize(size);  // a short body keeps the header's first bytes
    return b;
}

}  // namespace zq::test

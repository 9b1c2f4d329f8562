/*
 * Matches one argument to an early request, prints the text it asks for on standard output, and
 * ends the program on standard error with status 2 when a command line or start-up fails.
 */
#include "zq/cli/cli.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "zq/notices/notices.hpp"

namespace zq::cli {

// Only exact matches count, so "--help=x" or "-hv" is none.
Early early_request(std::string_view arg) {
    if (arg == "-h" || arg == "--help") return Early::help;
    if (arg == "--licenses") return Early::licenses;
    if (arg == "--version") return Early::version;
    return Early::none;
}

int answer(Early early, std::string_view program, std::string_view help) {
    switch (early) {
        case Early::none: break;
        case Early::help: fmt::print("{}", help); break;
        case Early::licenses: fmt::print("{}", notices::text()); break;
        case Early::version: fmt::print("{} {}\n", program, ZQ_VERSION); break;
    }
    std::fflush(stdout);
    return 0;
}

void die(std::string_view program, std::string_view message) {
    // Flushed first so that, where both streams reach one terminal, the message comes after the
    // output already buffered.
    std::fflush(stdout);
    fmt::print(stderr, "{}: {}\n", program, message);
    std::exit(2);
}

}  // namespace zq::cli

// Both programs' --version, and their documentation: every option a program
// accepts is in its manual page and its --help text, every option either of
// them names is one the program accepts, and every environment variable a
// program reads is in a manual page.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/http_server.hpp"
#include "support/prep_run.hpp"
#include "support/tmpdir.hpp"

using namespace zq::test;
namespace fs = std::filesystem;

namespace {

struct Run {
    int status = -1;
    std::string out, err;
};

struct Program {
    std::string name;
    fs::path sources;  // the folder of the code that reads the command line
    fs::path page;     // the manual page's source, kept beside that code
};

const Program programs[] = {
    {"zq-serve", fs::path(ZQ_REPO_DIR) / "src/bin/zq-serve", fs::path(ZQ_REPO_DIR) / "src/bin/zq-serve/zq-serve.1"},
    {"zq-prep", fs::path(ZQ_REPO_DIR) / "src/bin/zq-prep", fs::path(ZQ_REPO_DIR) / "src/bin/zq-prep/zq-prep.1"},
};

Run run_program(const std::string& name, const std::vector<std::string>& args, const fs::path& home) {
    if (name == "zq-serve") {
        auto r = run_serve(args, home);
        return {r.status, r.out, r.err};
    }
    PrepOptions o;
    o.home = home;
    auto r = run_prep(args, o);
    return {r.status, r.out, r.err};
}

std::vector<std::string> matches(const std::string& text, const std::regex& re) {
    std::vector<std::string> out;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
        out.push_back((*it)[1].str());
    return out;
}

std::string sources_text(const fs::path& folder) {
    std::string all;
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().extension() == ".cpp") all += read_file(e.path());
    return all;
}

// The options the command-line reader compares its arguments with: the
// program's own and the early ones both programs share (src/zq/cli).
std::set<std::string> accepted_options(const fs::path& folder) {
    static const std::regex compared(R"re(\barg == "(-[^"]*)")re");
    auto found = matches(sources_text(folder) + sources_text(fs::path(ZQ_REPO_DIR) / "src/zq/cli"), compared);
    return {found.begin(), found.end()};
}

// The manual page as a reader sees its words: roff's escaped hyphens as
// hyphens, font changes left out.
std::string page_words(const fs::path& page) {
    std::string text = read_file(page);
    text = std::regex_replace(text, std::regex(R"(\\-)"), "-");
    return std::regex_replace(text, std::regex(R"(\\f[BIRP])"), "");
}

// The part of a manual page under one section heading.
std::string section(const std::string& words, const std::string& heading) {
    std::size_t from = words.find("\n.SH " + heading + "\n");
    if (from == std::string::npos) return "";
    std::size_t to = words.find("\n.SH ", from + 1);
    return words.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

// Whether text names the option as a word of its own, so that --saves is
// not found in --saves-in.
bool names(const std::string& text, const std::string& option) {
    auto word_char = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; };
    for (std::size_t at = text.find(option); at != std::string::npos; at = text.find(option, at + 1)) {
        bool starts = at == 0 || !word_char(text[at - 1]);
        bool ends = at + option.size() == text.size() || !word_char(text[at + option.size()]);
        if (starts && ends) return true;
    }
    return false;
}

// Double-dash options named in a text.
std::set<std::string> named_options(const std::string& text) {
    static const std::regex option(R"re((?:^|[^A-Za-z0-9_-])(--[a-z][a-z-]*[a-z]))re");
    auto found = matches(text, option);
    return {found.begin(), found.end()};
}

// Whether the program takes the option: given it, then "-h" twice (the
// first may be taken as its value), it must not call it unknown. Help ends
// the program before any search for game data.
bool takes(const Program& p, const std::string& option, const fs::path& home) {
    auto r = run_program(p.name, {option, "-h", "-h"}, home);
    return r.err.find("unknown argument " + option) == std::string::npos && r.status >= 0;
}

TEST(CommandLine, VersionLikeHelp) {
    TempDir home;
    for (const auto& p : programs) {
        const std::string line = p.name + " " + ZQ_VERSION + "\n";
        struct Case {
            std::vector<std::string> args;
            int status;
            std::string out, err;
        };
        const Case cases[] = {
            {{"--version"}, 0, line, ""},
            // Later arguments are not looked at, earlier ones are.
            {{"--version", "--bogus"}, 0, line, ""},
            {{"--bogus", "--version"}, 2, "", p.name + ": unknown argument --bogus\n"},
        };
        for (const auto& c : cases) {
            auto r = run_program(p.name, c.args, home.path());
            EXPECT_EQ(r.status, c.status) << p.name << " " << c.args[0];
            EXPECT_EQ(r.out, c.out) << p.name << " " << c.args[0];
            EXPECT_EQ(r.err, c.err) << p.name << " " << c.args[0];
        }
    }
}

TEST(CommandLine, EveryOptionIsDocumented) {
    TempDir home;
    for (const auto& p : programs) {
        const auto options = accepted_options(p.sources);
        // The reader compares at least the help options; finding none means
        // the reader has changed shape and this test needs to follow it.
        ASSERT_TRUE(options.contains("--help")) << p.name;
        ASSERT_TRUE(options.contains("--version")) << p.name;

        const std::string words = page_words(p.page);
        const std::string described = section(words, "OPTIONS");
        ASSERT_FALSE(described.empty()) << p.page;
        auto help = run_program(p.name, {"--help"}, home.path());
        ASSERT_EQ(help.status, 0) << p.name;

        for (const auto& o : options) {
            EXPECT_TRUE(takes(p, o, home.path())) << p.name << " " << o;
            EXPECT_TRUE(names(section(words, "SYNOPSIS"), o)) << p.name << "(1) SYNOPSIS lacks " << o;
            EXPECT_TRUE(names(described, o)) << p.name << "(1) OPTIONS lacks " << o;
            // The help text answers --help and -h itself.
            if (o != "--help" && o != "-h") {
                EXPECT_TRUE(names(help.out, o)) << p.name << " --help lacks " << o;
            }
        }
        // Nothing documented is gone from the program.
        for (const auto& o : named_options(described))
            EXPECT_TRUE(options.contains(o)) << p.name << "(1) describes " << o << ", which the program lacks";
        for (const auto& o : named_options(help.out))
            EXPECT_TRUE(options.contains(o)) << p.name << " --help names " << o << ", which the program lacks";
    }
}

TEST(CommandLine, EveryEnvironmentVariableIsDocumented) {
    static const std::regex read_variable(R"re((?:\bgetenv|\benv_sources|\benv)\("(ZQ_[A-Z_]+)"\))re");
    std::string all_pages;
    for (const auto& p : programs) {
        const std::string environment = section(page_words(p.page), "ENVIRONMENT");
        all_pages += environment;
        auto own = matches(sources_text(p.sources), read_variable);
        EXPECT_FALSE(own.empty()) << p.name;
        for (const auto& v : own) EXPECT_TRUE(names(environment, v)) << p.name << "(1) ENVIRONMENT lacks " << v;
    }
    // The shared library's variables, each in the page of a program that
    // reads it through the library.
    std::string library;
    for (const auto& e : fs::recursive_directory_iterator(fs::path(ZQ_REPO_DIR) / "src/zq"))
        if (e.path().extension() == ".cpp") library += read_file(e.path());
    auto shared = matches(library, read_variable);
    EXPECT_FALSE(shared.empty());
    for (const auto& v : shared) EXPECT_TRUE(names(all_pages, v)) << "no manual page documents " << v;
}

}  // namespace

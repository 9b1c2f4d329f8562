#include "zq/notices/notices.hpp"

#include <string>

namespace zq::notices {
namespace {

constexpr std::string_view mit_terms =
    "Permission is hereby granted, free of charge, to any person obtaining a copy of\n"
    "this software and associated documentation files (the \"Software\"), to deal in\n"
    "the Software without restriction, including without limitation the rights to\n"
    "use, copy, modify, merge, publish, distribute, sublicense, and/or sell copies of\n"
    "the Software, and to permit persons to whom the Software is furnished to do so,\n"
    "subject to the following conditions:\n"
    "\n"
    "The above copyright notice and this permission notice shall be included in all\n"
    "copies or substantial portions of the Software.\n"
    "\n"
    "THE SOFTWARE IS PROVIDED \"AS IS\", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR\n"
    "IMPLIED, INCLUDING BUT NOT LIMITED TO THE WARRANTIES OF MERCHANTABILITY, FITNESS\n"
    "FOR A PARTICULAR PURPOSE AND NONINFRINGEMENT. IN NO EVENT SHALL THE AUTHORS OR\n"
    "COPYRIGHT HOLDERS BE LIABLE FOR ANY CLAIM, DAMAGES OR OTHER LIABILITY, WHETHER\n"
    "IN AN ACTION OF CONTRACT, TORT OR OTHERWISE, ARISING FROM, OUT OF OR IN\n"
    "CONNECTION WITH THE SOFTWARE OR THE USE OR OTHER DEALINGS IN THE SOFTWARE.\n";

}  // namespace

// Kept as one constant so that --licenses and /LICENSES.txt can never differ.
std::string_view text() {
    // Each piece after mit_terms starts with "\n", so a blank line separates the sections. C++
    // initialises a function-local static once, even when the first calls come from several
    // threads together.
    static const std::string all = std::string(
        "Tamber host tools (zq-prep, zq-serve) for The Karnex Game: an unofficial port; no game files are included.\n"
        "Copyright (c) the zq authors. Licensed under the MIT licence (terms below), provided \"as is\",\n"
        "without warranty of any kind. The notices of the code the tools are built from follow it.\n"
        "\n"
        "== zq (these tools), MIT licence ==\n"
        "\n"
        "Copyright (c) the zq authors\n"
        "\n") + std::string(mit_terms) + std::string(
        "\n"
        "== {fmt} (formatting library), MIT licence ==\n"
        "\n"
        "Copyright (c) 2012 - present, Victor Zverovich and {fmt} contributors\n"
        "\n") + std::string(mit_terms) + std::string(
        "\n"
        "--- Optional exception to the License ---\n"
        "\n"
        "As an exception, if, as a result of your compiling your source code, portions\n"
        "of this Software are embedded into a machine-executable object form of such\n"
        "source code, you may redistribute such embedded portions in such object form\n"
        "without including the above copyright and permission notices.\n"
        "\n"
        "== JSON for Modern C++ (nlohmann/json), MIT licence ==\n"
        "\n"
        "Copyright (c) 2013-2022 Niels Lohmann\n"
        "Portions: Copyright (c) 2009 Florian Loitsch (number formatting),\n"
        "Copyright (c) 2008-2009 Bjoern Hoehrmann (UTF-8 decoding)\n"
        "\n") + std::string(mit_terms);
    // The view points into the static string, which lives until static destruction at exit, so
    // callers may keep it across calls.
    return all;
}

}  // namespace zq::notices

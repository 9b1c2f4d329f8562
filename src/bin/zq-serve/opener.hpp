#pragma once
// Showing the page in the player's browser through the platform's URL
// opener: "open" on macOS, "xdg-open" elsewhere.

#include <string>

#include "zq/error.hpp"

namespace zq::serve {

// Starts the opener on url without waiting for it; its exit is collected in
// the background.
Result<void> open_url(const std::string& url);

}  // namespace zq::serve

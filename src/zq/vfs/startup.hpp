#pragma once
// Opening, mounting and announcing the game data at start-up.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "zq/vfs/model.hpp"

namespace zq::vfs {

// One progress line for the player.
using Log = std::function<void(std::string_view)>;

// False exactly when paths is one installed game folder, read straight from the host.
bool needs_vfs(const std::vector<Path>& paths);
// Logs what the data set is made of (its images, layers and left-out
// language folders), the damage opening read around, and the warnings among
// the findings; answers the fatal
// findings' messages joined by "; ", empty when there are none.
std::string announce(const DataSet& set, const std::vector<Finding>& findings, const Log& log);
// What the completeness check's findings do: fatal ones fail the call (game
// data to play), or every one is only a warning (a copy read for something
// else, such as an English copy read for its captions).
enum class Findings { may_fail, warn };
// Opens, mounts and announces the game data; answers the host path under
// which it is read. Fatal findings fail the call after mounting.
Result<Path> data_root_lang(const std::vector<Path>& paths, Lang lang, const Log& log,
                            Findings findings = Findings::may_fail);
Result<Path> data_root(const std::vector<Path>& paths, const Log& log);
// data_root with each line written to the standard error stream as
// "{label}: {}"; the failure is returned for the program to report.
Result<Path> data_root_logged(std::string_view label, const std::vector<Path>& paths,
                              Findings findings = Findings::may_fail);

}  // namespace zq::vfs

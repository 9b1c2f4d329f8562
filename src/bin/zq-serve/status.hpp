#pragma once
// /status.json: what the server found and prepared, in one JSON object, for
// the status page and for people asking what the server sees.

#include <string>

namespace zq::serve {

struct Conf;

// The status object, compact, built anew for every request from Conf, the
// mounted game data and the cache and saves folders as they are now.
std::string status_json(const Conf& conf);

}  // namespace zq::serve

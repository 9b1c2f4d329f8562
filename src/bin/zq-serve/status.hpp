#pragma once
// /status.json: what the server found and prepared, in one JSON object, for
// the status page and for people asking what the server sees. How each fact
// is gathered, and when again, is status_facts.hpp's part.

#include <string>

namespace zq::serve {

struct Conf;

// The status object, compact, from Conf and the facts about the mounted game
// data and the cache and saves folders as they are now.
std::string status_json(const Conf& conf);

// Gathers the facts /status.json reports, so that the first request finds
// them ready; called once at start-up, on a thread of its own.
void gather_status(const Conf& conf);

}  // namespace zq::serve

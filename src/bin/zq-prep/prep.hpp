#pragma once
// zq-prep: prepares, from the player's own copy of the game, the caches that
// zq-serve serves: the PCM cache of the movies' sound and the subtitle packs.

namespace zq::prep {

// The whole program; its exit status.
int run(int argc, char** argv);

}  // namespace zq::prep

#pragma once
// Decoding the game's first files ahead of the game. On a CD set the game
// database exists only inside the installer archive, compressed, and the
// game asks for it first: the server decodes it, and the other files the
// game reads at its start, as soon as it listens, so that the first request
// finds them decoded.

namespace zq::serve {

struct Conf;

// Starts a background thread that decodes the compressed installer entries
// that the game data answers for the game's first files, in the order of the
// archive's list and as far as the cache's budget holds them. The
// decodes yield to every decode that a request waits for, a piece at a time.
void start_warm_start(const Conf& conf);

}  // namespace zq::serve

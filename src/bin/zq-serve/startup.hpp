#pragma once
// zq-serve's start-up: command line, environment, the game data and every
// folder it serves, then the listening socket and the accept loop.

namespace zq::serve {

// The whole program; returns only for --help and --licenses.
int run(int argc, char** argv);

}  // namespace zq::serve

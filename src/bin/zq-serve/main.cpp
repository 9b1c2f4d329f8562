/*
 * Records argv[0] when present, then runs the server with the arguments.
 */
#include "startup.hpp"
#include "zq/sys/sys.hpp"

int main(int argc, char** argv) {
    zq::sys::remember_program(argc > 0 ? argv[0] : nullptr);
    return zq::serve::run(argc, argv);
}

/*
 * Starts zq-prep: remembers the program's path, then hands the command line to the prep run.
 */
#include "prep.hpp"
#include "zq/sys/sys.hpp"

int main(int argc, char** argv) {
    // With argc zero there is no argv[0], so null is passed instead.
    zq::sys::remember_program(argc > 0 ? argv[0] : nullptr);
    return zq::prep::run(argc, argv);
}

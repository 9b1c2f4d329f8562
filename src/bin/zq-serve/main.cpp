#include "startup.hpp"

int main(int argc, char** argv) { return zq::serve::run(argc, argv); }

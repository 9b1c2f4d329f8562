#include "prep.hpp"

int main(int argc, char** argv) { return zq::prep::run(argc, argv); }

#!/usr/bin/env bash
# Prints how many processors this process may run on: the affinity mask
# counts (taskset, a container's CPU set), so a run pinned to two cores
# builds and tests with two jobs, as it would on a two-core machine.
nproc 2>/dev/null || getconf _NPROCESSORS_ONLN 2>/dev/null || sysctl -n hw.ncpu

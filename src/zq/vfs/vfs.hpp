#pragma once
// The game data file system: one read-only, case-insensitive tree (a data
// set) built from host folders, folders inside disc images and the game's
// entries of an installer archive; the process-wide table of mounted data
// sets; and VfsFs, the file access that serves every mounted data set as a
// folder of the host file system. Each job has a header of its own; this one
// brings them all.

#include "zq/vfs/check.hpp"
#include "zq/vfs/family.hpp"
#include "zq/vfs/model.hpp"
#include "zq/vfs/mount.hpp"
#include "zq/vfs/paths.hpp"
#include "zq/vfs/roots.hpp"
#include "zq/vfs/setups.hpp"
#include "zq/vfs/startup.hpp"

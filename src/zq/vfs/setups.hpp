#pragma once
// Finding the installer archives that hold the game, and the archive
// entries that belong to the game.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "zq/vfs/roots.hpp"

namespace zq::gentee {
class Setup;
}

namespace zq::vfs {

// An installer archive whose entries hold the game database: the archive,
// the indices of the entries that form the game data, and the archive's path
// relative to where the search started.
struct SetupFind {
    std::shared_ptr<gentee::Setup> setup;
    std::shared_ptr<const std::vector<std::size_t>> members;
    std::string path;
};

// The installer archives in folder and in the roots (folder first). A
// setup program whose archive is there but cannot be read is passed over;
// when damaged is given, it gets one "{program}: {why}" line for each.
std::vector<SetupFind> dir_setups(const Path& folder, const std::vector<DirRoot>& roots,
                                  std::vector<std::string>* damaged = nullptr);
std::vector<SetupFind> iso_setups(const std::shared_ptr<iso::Image>& image, const std::vector<IsoRoot>& roots,
                                  std::vector<std::string>* damaged = nullptr);
// The entries that belong to the game: those sharing the database's extra value.
std::vector<std::size_t> game_entries(const gentee::Setup& archive, std::size_t database);

}  // namespace zq::vfs

#pragma once

#include <string>

#include "tools/maker_log.hpp"
#include "tools/maker_options.hpp"

namespace patch_app {

inline constexpr const char* kReadmeFileName = "readme.txt";

// Makes the whole distribution: compares the folders, makes sure that the patch serves every
// further edition, writes the encoded patch, the configuration with every edition's digests, the
// readme and the tool's program (options.app_file, when set) into a temporary folder beside
// options.out_dir, checks the result by applying it to each edition, and only then moves it to
// options.out_dir. Throws PatchMakerError for anything the author
// has to change, another std::exception for I/O failures; either way nothing is left behind and
// the original and modded folders are only read.
void make_distribution(const MakerOptions& options, const std::string& password, MakerLog& log);

}  // namespace patch_app

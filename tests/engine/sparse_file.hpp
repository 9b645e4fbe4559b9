#pragma once

// Files with holes for the tests beyond 4 GiB: POSIX file systems leave unwritten ranges as holes
// on their own, NTFS only in a file marked sparse.

#include "engine/file_io.hpp"

namespace patch_app::testing {

// False where the file system keeps no holes, so that a test skips instead of filling the disk.
bool make_sparse(const File& file);

}  // namespace patch_app::testing

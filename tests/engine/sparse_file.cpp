#include "engine/sparse_file.hpp"

// windows.h stays here: its macros (near, far, min, max) would reach into every test otherwise
#ifdef _WIN32
#include <windows.h>
#include <winioctl.h>
#endif

namespace patch_app::testing {

bool make_sparse(const File& file) {
#ifdef _WIN32
    DWORD returned = 0;
    return ::DeviceIoControl(file.native_handle(), FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0,
                             &returned, nullptr) != 0;
#else
    return file.is_open();
#endif
}

}  // namespace patch_app::testing

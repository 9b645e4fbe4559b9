#include <pwd.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <string>
#include <vector>

#include "run/config/source_search.hpp"

namespace patch_app {

SystemPlaces system_places() {
    SystemPlaces places;
    // HOME first, as every program here reads it; the user database where it is unset
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        places.home = home;
        return places;
    }
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_dir != nullptr) {
        places.home = found->pw_dir;
    }
    return places;
}

}  // namespace patch_app

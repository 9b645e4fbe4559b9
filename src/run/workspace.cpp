#include "run/workspace.hpp"

#include <cerrno>
#include <cstdint>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#endif

#include "engine/file_io.hpp"

namespace patch_app {
namespace {

constexpr const char* kNamePrefix = "patch_app_";
constexpr int kNameAttempts = 100;

std::string random_name_part() {
    static constexpr char kHexDigits[] = "0123456789abcdef";
    std::random_device source;
    std::uint64_t value = (static_cast<std::uint64_t>(source()) << 32) ^ source();
    std::string text;
    for (int i = 0; i < 16; ++i) {
        text.push_back(kHexDigits[value & 0x0F]);
        value >>= 4;
    }
    return text;
}

[[noreturn]] void throw_creation_error(int error_number, const std::filesystem::path& place,
                                       const char* what) {
    throw std::system_error(
        error_number, std::generic_category(),
        std::string("Cannot create ") + what + " in '" + path_to_utf8(place) + "'");
}

std::filesystem::path create_private_folder(const std::filesystem::path& parent) {
#ifdef _WIN32
    // The temporary location on Windows lies in the user's own profile.
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        const auto candidate = parent / (kNamePrefix + random_name_part());
        if (std::filesystem::create_directory(candidate)) {
            return candidate;
        }
    }
    throw_creation_error(EEXIST, parent, "a temporary folder");
#else
    std::string pattern = (parent / (std::string(kNamePrefix) + "XXXXXX")).native();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    // mkdtemp makes the folder with owner-only permissions.
    if (::mkdtemp(buffer.data()) == nullptr) {
        throw_creation_error(errno, parent, "a temporary folder");
    }
    return std::filesystem::path(buffer.data());
#endif
}

// Creates the file only if nothing has that name yet, so no one else's file is ever reused.
bool create_new_empty_file(const std::filesystem::path& path, int& error_number) {
#ifdef _WIN32
    const int descriptor =
        ::_wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (descriptor < 0) {
        error_number = errno;
        return false;
    }
    ::_close(descriptor);
#else
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (descriptor < 0) {
        error_number = errno;
        return false;
    }
    ::close(descriptor);
#endif
    return true;
}

std::filesystem::path create_empty_zip_file(const std::filesystem::path& parent) {
    int error_number = EEXIST;
    for (int attempt = 0; attempt < kNameAttempts && error_number == EEXIST; ++attempt) {
        const auto candidate = parent / (kNamePrefix + random_name_part() + ".zip");
        if (create_new_empty_file(candidate, error_number)) {
            return candidate;
        }
    }
    throw_creation_error(error_number, parent, "a temporary file");
}

void remove_quietly(const std::filesystem::path& temp_zip_path,
                    const std::filesystem::path& temp_dir) noexcept {
    std::error_code ignored;
    if (!temp_zip_path.empty()) {
        std::filesystem::remove(temp_zip_path, ignored);
    }
    if (!temp_dir.empty()) {
        std::filesystem::remove_all(temp_dir, ignored);
    }
}

}  // namespace

RunWorkspace::RunWorkspace() {
    const std::filesystem::path parent = std::filesystem::temp_directory_path();
    temp_dir_ = create_private_folder(parent);
    try {
        temp_zip_path_ = create_empty_zip_file(parent);
    } catch (...) {
        remove_quietly({}, temp_dir_);
        throw;
    }
}

RunWorkspace::~RunWorkspace() {
    remove_quietly(temp_zip_path_, temp_dir_);
}

}  // namespace patch_app

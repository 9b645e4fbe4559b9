#include "run/output/staged_output.hpp"

#include <string>
#include <system_error>
#include <utility>

#include "engine/file_io.hpp"

namespace patch_app {
namespace {

namespace fs = std::filesystem;

// A read-only file cannot be removed on Windows until it is made writable.
void remove_file(const fs::path& path, std::error_code& error) {
    if (fs::remove(path, error) || !error) {
        return;
    }
    std::error_code ignored;
    fs::permissions(path, fs::perms::owner_write, fs::perm_options::add, ignored);
    error.clear();
    fs::remove(path, error);
}

}  // namespace

fs::path partial_path_for(const fs::path& final_path) {
    // built up piece by piece: "." + name draws a false -Wrestrict warning from GCC 12 at -O2
    std::string name = ".";
    name += path_to_utf8(final_path.filename());
    name += ".partial";
    return final_path.parent_path() / path_from_utf8(name);
}

StagedOutput::StagedOutput(fs::path final_path)
    : final_path_(std::move(final_path)), partial_path_(partial_path_for(final_path_)) {
    std::error_code error;
    const fs::file_status status = fs::symlink_status(partial_path_, error);
    if (fs::exists(status)) {
        if (fs::is_directory(status)) {
            throw fs::filesystem_error("a folder stands where the output is to be written",
                                       partial_path_,
                                       std::make_error_code(std::errc::is_a_directory));
        }
        remove_file(partial_path_, error);
        if (error) {
            throw fs::filesystem_error("cannot remove what an earlier run left", partial_path_,
                                       error);
        }
    }
    file_ = File::create_exclusive(partial_path_);
    pending_ = true;
}

StagedOutput::StagedOutput(StagedOutput&& other) noexcept
    : final_path_(std::move(other.final_path_)),
      partial_path_(std::move(other.partial_path_)),
      file_(std::move(other.file_)),
      pending_(std::exchange(other.pending_, false)) {}

StagedOutput& StagedOutput::operator=(StagedOutput&& other) noexcept {
    if (this != &other) {
        discard();
        final_path_ = std::move(other.final_path_);
        partial_path_ = std::move(other.partial_path_);
        file_ = std::move(other.file_);
        pending_ = std::exchange(other.pending_, false);
    }
    return *this;
}

StagedOutput::~StagedOutput() {
    discard();
}

void StagedOutput::start_flush() const noexcept {
    patch_app::start_flush(partial_path_);
}

void StagedOutput::commit() {
    // the rename can reach the disk before the data, and a power loss then would leave the final
    // name on a file cut short
    file_ = File();
    sync_file(partial_path_);
    replace_file(partial_path_, final_path_);
    pending_ = false;
    // only the folder's own record makes the rename outlast a power loss
    const fs::path folder = final_path_.parent_path();
    sync_folder(folder.empty() ? fs::path(".") : folder);
}

void StagedOutput::discard() noexcept {
    if (!pending_) {
        return;
    }
    pending_ = false;
    try {
        file_ = File();  // Windows removes no open file
        std::error_code ignored;
        remove_file(partial_path_, ignored);
    } catch (...) {
        // out of memory while forming an error text: the hidden file stays
    }
}

}  // namespace patch_app

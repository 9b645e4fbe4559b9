#include "run/output/staged_output.hpp"

#include <string>
#include <system_error>
#include <utility>

#include "engine/file_io.hpp"

namespace patch_app {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<const Folder> folder_of(const fs::path& final_path) {
    const fs::path folder = final_path.parent_path();
    return std::make_shared<const Folder>(Folder::open(folder.empty() ? fs::path(".") : folder));
}

}  // namespace

fs::path partial_path_for(const fs::path& final_path) {
    // built up piece by piece: "." + name draws a false -Wrestrict warning from GCC 12 at -O2
    std::string name = ".";
    name += path_to_utf8(final_path.filename());
    name += ".partial";
    return final_path.parent_path() / path_from_utf8(name);
}

StagedOutput::StagedOutput(fs::path final_path) : StagedOutput(folder_of(final_path), final_path) {}

StagedOutput::StagedOutput(std::shared_ptr<const Folder> folder, fs::path final_path)
    : folder_(std::move(folder)),
      final_path_(std::move(final_path)),
      partial_path_(partial_path_for(final_path_)) {
    const fs::path name = partial_path_.filename();
    switch (folder_->kind_of(name)) {
        case EntryKind::none:
            break;
        case EntryKind::folder:
            throw fs::filesystem_error("a folder stands where the output is to be written",
                                       partial_path_,
                                       std::make_error_code(std::errc::is_a_directory));
        default:
            try {
                folder_->remove_file(name);
            } catch (const std::system_error& error) {
                throw fs::filesystem_error("cannot remove what an earlier run left", partial_path_,
                                           error.code());
            }
    }
    file_ = folder_->create_file(name);
    kept_ = duplicate(file_);
    pending_ = true;
}

StagedOutput::StagedOutput(StagedOutput&& other) noexcept
    : folder_(std::move(other.folder_)),
      final_path_(std::move(other.final_path_)),
      partial_path_(std::move(other.partial_path_)),
      file_(std::move(other.file_)),
      kept_(std::move(other.kept_)),
      pending_(std::exchange(other.pending_, false)) {}

StagedOutput& StagedOutput::operator=(StagedOutput&& other) noexcept {
    if (this != &other) {
        discard();
        folder_ = std::move(other.folder_);
        final_path_ = std::move(other.final_path_);
        partial_path_ = std::move(other.partial_path_);
        file_ = std::move(other.file_);
        kept_ = std::move(other.kept_);
        pending_ = std::exchange(other.pending_, false);
    }
    return *this;
}

StagedOutput::~StagedOutput() {
    discard();
}

void StagedOutput::start_flush() const noexcept {
    patch_app::start_flush(kept_);
}

void StagedOutput::commit() {
    // the rename can reach the disk before the data, and a power loss then would leave the final
    // name on a file cut short
    file_ = File();
    kept_.sync();
    const fs::path name = partial_path_.filename();
    // the name is renamed, not the handle: it must still hold the file that was written
    if (folder_->identity_of(name) != identity_of(kept_)) {
        throw std::system_error(std::make_error_code(std::errc::file_exists),
                                "Cannot replace '" + path_to_utf8(final_path_) + "' with '" +
                                    path_to_utf8(partial_path_) + "'");
    }
    kept_.close();
    folder_->rename(name, final_path_.filename());
    pending_ = false;
    // only the folder's own record makes the rename outlast a power loss
    folder_->sync();
}

void StagedOutput::discard() noexcept {
    if (!pending_) {
        return;
    }
    pending_ = false;
    try {
        file_ = File();  // Windows removes no open file
        kept_ = File();
        folder_->remove_file(partial_path_.filename());
    } catch (...) {
        // gone already, or out of memory while forming an error text: the hidden file stays
    }
}

}  // namespace patch_app

#pragma once

#include <filesystem>

namespace patch_app {

// The run's scratch space in the system's temporary location: a private folder for the unpacked
// patch and an empty ".zip" file for the decoded one. Both go away with the object, whatever
// happened; errors while removing them are ignored.
class RunWorkspace {
  public:
    // Creates temp_dir, then temp_zip_path; throws when either cannot be made.
    RunWorkspace();
    ~RunWorkspace();
    RunWorkspace(const RunWorkspace&) = delete;
    RunWorkspace& operator=(const RunWorkspace&) = delete;

    const std::filesystem::path& temp_dir() const noexcept { return temp_dir_; }
    const std::filesystem::path& temp_zip_path() const noexcept { return temp_zip_path_; }

  private:
    std::filesystem::path temp_dir_;
    std::filesystem::path temp_zip_path_;
};

}  // namespace patch_app

#pragma once

#include <string>
#include <string_view>

#include "run/run_outcome.hpp"

namespace patch_app {

// What the run was given to read and write, as the user gave it: a failure's details name it.
struct RunPaths {
    std::string patch_file;
    std::string source_dir;
    std::string target_dir;
};

// The tool's version, as the program reports it.
const char* patch_app_version() noexcept;

// The system the tool runs on, as far as it can tell cheaply: "Windows 10.0.19045 x64",
// "Linux 6.1.0-18-amd64 x86_64".
std::string system_description();

// The kind as it is named in the code, for whoever reads a report: "source_mismatch".
std::string_view failure_kind_name(FailureKind kind);

// What a patch's author needs to know about a failure, one "key: value" a line: the tool's
// version and the system, the three paths, the kind, and the failure's facts that are known.
// Every value is one line of visible text.
std::string failure_details(const RunFailure& failure, const RunPaths& paths);

}  // namespace patch_app

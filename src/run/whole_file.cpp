/*
 * Reads a regular file into a string piece by piece and throws once one byte more than the limit
 * has arrived. The kind of file is looked up first, so that a wrong kind can be named in the
 * message.
 */
#include "run/whole_file.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>
#include <stdexcept>
#include <system_error>

#include "engine/file_io.hpp"

namespace patch_app {
namespace {

namespace fs = std::filesystem;

const char* kind_of(fs::file_type type) {
    switch (type) {
        case fs::file_type::directory:
            return "一个文件夹";
        case fs::file_type::fifo:
            return "一个管道";
        case fs::file_type::block:
        case fs::file_type::character:
            return "一个设备";
        case fs::file_type::socket:
            return "一个套接字";
        default:
            return "一个特殊文件";
    }
}

}  // namespace

std::string read_whole_file(const fs::path& path, std::uint64_t limit) {
    // appended piece by piece: GCC 12 warns falsely about "'" + text at -O3
    std::string shown = "'";
    shown += path_to_utf8(path);
    shown += '\'';
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    // A status error or a missing path passes this check, so that opening the file reports it.
    if (!error && fs::exists(status) && !fs::is_regular_file(status)) {
        throw std::runtime_error(shown + " 不是普通文件，而是" + kind_of(status.type()));
    }
    // refuses whatever took the file's place since, without waiting on it
    File file = File::open_for_reading(path);
    std::string text;
    std::array<std::byte, 65536> buffer{};
    while (text.size() <= limit) {
        // Asks for at most one byte past the limit. With a limit of 1048576, sixteen full reads
        // reach it exactly; the next asks for 1 byte, and getting 0 means the file just fits.
        const std::uint64_t wanted =
            std::min<std::uint64_t>(buffer.size(), limit + 1 - text.size());
        const std::size_t count = file.read(std::span(buffer).first(wanted));
        if (count == 0) {
            return text;
        }
        text.append(reinterpret_cast<const char*>(buffer.data()), count);
    }
    throw std::runtime_error(shown + " 超过 " + std::to_string(limit >> 20) + " MiB，不能读取");
}

}  // namespace patch_app

// The data archive rebuild against a plain model of the format: an input is a source archive and a
// few replacement files (or folders) with names; the rebuild must either write exactly the
// model's archive or refuse what the model finds unsound, never read outside the replacement
// folder, and never change the source unless it is rebuilding the source in place. The rebuild in
// two passes, laid out from the sizes of the files there, must hand out the whole source and end
// as the rebuild does.

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "engine/dat_archive.hpp"
#include "fuzz_support.hpp"

namespace patch_app::fuzz {
namespace {

constexpr std::size_t kMaxReplacements = 6;
constexpr const char* kBait = "bytes outside the replacement folder";

struct Replacement {
    std::string name;
    std::string data;
    bool as_folder;
};

// Input: a flags byte (bit 7: rebuild the source in place, bit 6: portable copies, low bits: how
// many replacements), then per replacement a flags byte (bit 0: a folder), the name's length (1
// byte), the name, the data's length (2 bytes) and the data; the rest is the source archive.
struct RebuildCase {
    bool in_place;
    CopyMethod copy_method;
    std::vector<Replacement> replacements;
    std::string source;
};

RebuildCase read_case(InputReader& input) {
    RebuildCase c;
    const std::uint8_t flags = input.take_byte();
    c.in_place = (flags & 0x80) != 0;
    c.copy_method = (flags & 0x40) != 0 ? CopyMethod::portable : CopyMethod::automatic;
    const std::size_t count = (flags & 0x3F) % kMaxReplacements;
    for (std::size_t i = 0; i < count; ++i) {
        Replacement r;
        r.as_folder = (input.take_byte() & 1) != 0;
        r.name = input.take_bytes(input.take_byte());
        r.data = input.take_bytes(input.take_u16());
        c.replacements.push_back(std::move(r));
    }
    c.source = input.take_rest();
    return c;
}

// The harness itself only writes inside the replacement folder.
bool harmless_name(const std::string& name) {
    if (name.empty() || name.find('\0') != std::string::npos) {
        return false;
    }
    const fs::path path = fs::path(name);
    if (path.has_root_path()) {
        return false;
    }
    for (const auto& part : path) {
        if (part == "..") {
            return false;
        }
    }
    return true;
}

void lay_out_replacements(const fs::path& folder, const std::vector<Replacement>& replacements) {
    fs::create_directory(folder);
    for (const Replacement& r : replacements) {
        if (!harmless_name(r.name)) {
            continue;
        }
        // names that clash with an earlier one or that the system refuses are simply left out
        std::error_code error;
        const fs::path path = folder / r.name;
        fs::create_directories(path.parent_path(), error);
        if (error || fs::exists(fs::symlink_status(path, error))) {
            continue;
        }
        if (r.as_folder) {
            fs::create_directory(path, error);
        } else if (place_of(folder, path) == Placement::below) {
            std::ofstream out(path, std::ios::binary);
            out.write(r.data.data(), static_cast<std::streamsize>(r.data.size()));
        }
    }
}

std::int64_t le(const std::string& bytes, std::size_t at, int width) {
    std::uint64_t value = 0;
    for (int i = width - 1; i >= 0; --i) {
        value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    }
    if (width == 4) {
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
    }
    return static_cast<std::int64_t>(value);
}

void put_le64(std::string& bytes, std::size_t at, std::int64_t value) {
    for (int i = 0; i < 8; ++i) {
        bytes[at + static_cast<std::size_t>(i)] =
            static_cast<char>((static_cast<std::uint64_t>(value) >> (8 * i)) & 0xFF);
    }
}

// Places bytes at offset, zero-filling any gap, the way a positioned write extends a file.
void write_at(std::string& out, std::int64_t offset, const std::string& bytes) {
    const auto at = static_cast<std::size_t>(offset);
    if (out.size() < at + bytes.size()) {
        out.resize(at + bytes.size(), '\0');
    }
    std::memcpy(out.data() + at, bytes.data(), bytes.size());
}

struct ModelResult {
    bool sound;  // false: the rebuild must refuse
    std::string archive;
    int replaced = 0;
    std::string refusal;  // the exact message when the model knows it
};

ModelResult refused(std::string message = {}) {
    return {false, {}, 0, std::move(message)};
}

// Which replacement, if any, a stored name picks; nothing when the look-up itself must fail.
std::optional<std::optional<std::string>> look_up(const fs::path& folder,
                                                  const std::string& raw_name) {
    std::string name;
    for (const char c : raw_name) {
        if (static_cast<unsigned char>(c) < 0x80) {
            name += c;
        }
    }
    while (!name.empty() && name.back() == '\0') {
        name.pop_back();
    }
    const std::optional<std::string> none;
    // names that cannot name a file inside the folder are never looked up
    if (name.empty() || name.find('\0') != std::string::npos) {
        return none;
    }
    const fs::path relative(name);
    if (relative.has_root_path()) {
        return none;
    }
    const fs::path normal = relative.lexically_normal();
    if (!normal.empty() && *normal.begin() == "..") {
        return none;
    }
    std::error_code error;
    const fs::file_status status = fs::status(folder / relative, error);
    if (status.type() == fs::file_type::not_found) {
        return none;
    }
    if (error || status.type() != fs::file_type::regular) {
        return std::nullopt;
    }
    return std::optional<std::string>(read_file(folder / relative));
}

// The rebuild step by step as the format describes it, with this rebuild's own choices for
// damaged tables: every entry read from the source must lie inside it, entry 0's data must
// start after the table and inside the file, and a zero-length entry still pads up to its place.
ModelResult model_rebuild(const std::string& source, const fs::path& folder) {
    if (source.size() < 8 || source.compare(0, 8, "PS_FS_V1") != 0) {
        return refused("Not a valid PS_FS_V1 DAT file!");
    }
    if (source.size() < 12) {
        return refused();
    }
    const auto file_size = static_cast<std::int64_t>(source.size());
    const std::int64_t count = le(source, 8, 4);
    std::string out = source.substr(0, 12) + std::string(4, '\0');
    if (count <= 0) {
        return {true, out, 0, {}};
    }
    const std::int64_t table_end = 16 + 64 * count;
    if (table_end > file_size) {
        return refused();
    }
    ModelResult result{true, {}, 0, {}};
    std::int64_t offset = 0;
    std::vector<std::pair<std::int64_t, std::string>> placed;
    for (std::int64_t i = 0; i < count; ++i) {
        const auto record = static_cast<std::size_t>(16 + 64 * i);
        const std::string raw_name = source.substr(record, 48);
        const std::int64_t stored_length = le(source, record + 48, 8);
        const std::int64_t stored_offset = le(source, record + 56, 8);
        if (stored_length < 0 || stored_offset < 0) {
            return refused();
        }
        if (i == 0) {
            if (stored_offset < table_end || stored_offset > file_size) {
                return refused();
            }
            offset = stored_offset;
        }
        const auto replacement = look_up(folder, raw_name);
        if (!replacement) {
            return refused();
        }
        std::string data;
        if (*replacement) {
            data = **replacement;
            ++result.replaced;
        } else {
            if (stored_offset > file_size || stored_length > file_size - stored_offset) {
                return refused();
            }
            data = source.substr(static_cast<std::size_t>(stored_offset),
                                 static_cast<std::size_t>(stored_length));
        }
        const auto length = static_cast<std::int64_t>(data.size());
        if (length > INT64_MAX - 512 - offset) {
            return refused();
        }
        out += raw_name;
        out += std::string(16, '\0');
        put_le64(out, record + 48, length);
        put_le64(out, record + 56, offset);
        placed.emplace_back(offset, std::move(data));
        offset += length;
        if (offset % 512 != 0) {
            offset += 512 - offset % 512;
        }
    }
    // the output of a damaged source could be huge; the model only writes what is sane to hold
    for (const auto& [at, data] : placed) {
        if (at > (std::int64_t{1} << 26)) {
            return refused("model: output too large to hold");
        }
        write_at(out, at, data);
    }
    result.archive = std::move(out);
    return result;
}

struct Streamed {
    std::string handed_out;
    RebuildResult result;
    std::vector<double> progress;
    std::string archive;  // when it succeeded
};

// The rebuild in two passes into target, which it leaves behind only on success.
Streamed stream_rebuild(const fs::path& source, const fs::path& folder, const fs::path& target) {
    Streamed streamed;
    StreamingRebuild rebuild(source, File::create_for_writing(target),
                             replacement_sizes_in(folder));
    for (auto bytes = rebuild.next(); !bytes.empty(); bytes = rebuild.next()) {
        streamed.handed_out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    FUZZ_CHECK(!rebuild.complete());
    // the sizes were taken from these very files, so they cannot differ from the layout
    streamed.result =
        rebuild.finish(folder, [&](double fraction) { streamed.progress.push_back(fraction); });
    FUZZ_CHECK(rebuild.complete() == streamed.result.success);
    FUZZ_CHECK(rebuild.failure().has_value() != streamed.result.success);
    if (streamed.result.success) {
        streamed.archive = read_file(target);
    }
    fs::remove(target);
    return streamed;
}

}  // namespace
}  // namespace patch_app::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    using namespace patch_app;
    using namespace patch_app::fuzz;
    InputReader input(bytes, size);
    const RebuildCase c = read_case(input);

    const fs::path work = fresh_work_folder();
    const fs::path source_path = work / "source.dat";
    const fs::path folder = work / "patch";
    write_file(source_path, c.source);
    write_file(work / "bait", kBait);
    lay_out_replacements(folder, c.replacements);
    const fs::path target_path = c.in_place ? source_path : work / "target.dat";

    const ModelResult expected = model_rebuild(c.source, folder);
    if (expected.refusal == "model: output too large to hold") {
        return 0;
    }
    const Streamed streamed = stream_rebuild(source_path, folder, work / "target.dat");
    FUZZ_CHECK(streamed.handed_out == c.source);
    std::vector<double> seen;
    const RebuildResult result = rebuild_dat(
        source_path, target_path, folder, [&](double fraction) { seen.push_back(fraction); },
        c.copy_method);

    FUZZ_CHECK(result.success == expected.sound);
    FUZZ_CHECK(streamed.result.success == result.success);
    if (result.success) {
        FUZZ_CHECK(streamed.archive == expected.archive);
        FUZZ_CHECK(streamed.result.message == result.message);
        FUZZ_CHECK(streamed.progress == seen);
        FUZZ_CHECK(read_file(target_path) == expected.archive);
        FUZZ_CHECK(result.message ==
                   "更新完成，共写入" + std::to_string(expected.replaced) + "个文件！");
        const std::int64_t count = le(c.source, 8, 4);
        FUZZ_CHECK(static_cast<std::int64_t>(seen.size()) == (count > 0 ? count : 0));
        for (std::size_t i = 0; i < seen.size(); ++i) {
            FUZZ_CHECK(seen[i] == static_cast<double>(i + 1) / static_cast<double>(count));
        }
    } else {
        FUZZ_CHECK(!result.message.empty());
        if (!expected.refusal.empty()) {
            FUZZ_CHECK(result.message == expected.refusal);
        }
        // both refuse alike; writes that fail past the size limit may fail in another call
        if (!expected.sound) {
            FUZZ_CHECK(streamed.result.message == result.message);
        }
        // refusals come before anything is written
        FUZZ_CHECK(seen.empty());
        if (!c.in_place) {
            FUZZ_CHECK(fs::exists(target_path) && fs::file_size(target_path) == 0);
        }
    }
    if (!c.in_place || !result.success) {
        FUZZ_CHECK(read_file(source_path) == c.source);
    }
    FUZZ_CHECK(read_file(work / "bait") == kBait);
    // nothing else appears beside the archives, not even a half-written one
    for (const auto& item : fs::directory_iterator(work)) {
        const std::string name = item.path().filename().string();
        FUZZ_CHECK(name == "source.dat" || name == "target.dat" || name == "bait" ||
                   name == "patch");
    }
    return 0;
}

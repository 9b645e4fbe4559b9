/*
 * Gives the run tests their shared tools. The test fixture points the process's temporary location
 * into its own folder, so whatever a run leaves can be listed there, and puts the setting back
 * afterwards. Reporters append their calls to one list, which the accessors filter anew on each
 * query. Archives to feed a run are written through libarchive or laid out in memory, and read_dat
 * and list_tree turn what is on disk back into plain values to compare. write_dat and read_dat
 * share one record format, so a change to either needs the same change in the other.
 */
#include "run_test_support.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <span>

#include "engine/dat_layout.hpp"
#include "engine/file_io.hpp"
#include "engine/keyed_stream.hpp"

namespace patch_app::testing {

// The recorded calls share one shape: a status text goes where a box keeps its title, and fields a
// kind does not use stay empty or 0.0. Check the kind before reading a field.
void RecordingReporter::update_status(const std::string& text) {
    calls.push_back({ReporterCall::Kind::status, text, {}, 0.0});
}

void RecordingReporter::update_progress(double fraction) {
    calls.push_back({ReporterCall::Kind::progress, {}, {}, fraction});
}

void RecordingReporter::show_error(const std::string& title, const std::string& message) {
    calls.push_back({ReporterCall::Kind::error, title, message, 0.0});
}

void RecordingReporter::show_info(const std::string& title, const std::string& message) {
    calls.push_back({ReporterCall::Kind::info, title, message, 0.0});
}

void RecordingReporter::finish_run() {
    calls.push_back({ReporterCall::Kind::finish, {}, {}, 0.0});
}

std::vector<std::string> RecordingReporter::statuses() const {
    std::vector<std::string> result;
    for (const auto& call : calls) {
        if (call.kind == ReporterCall::Kind::status) {
            result.push_back(call.title_or_text);
        }
    }
    return result;
}

std::vector<double> RecordingReporter::progress() const {
    std::vector<double> result;
    for (const auto& call : calls) {
        if (call.kind == ReporterCall::Kind::progress) {
            result.push_back(call.fraction);
        }
    }
    return result;
}

namespace {

// Keeps the order of the calls, so the first pair is the first box of that kind shown.
std::vector<std::pair<std::string, std::string>> boxes(const std::vector<ReporterCall>& calls,
                                                       ReporterCall::Kind kind) {
    std::vector<std::pair<std::string, std::string>> result;
    for (const auto& call : calls) {
        if (call.kind == kind) {
            result.emplace_back(call.title_or_text, call.message);
        }
    }
    return result;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> RecordingReporter::errors() const {
    return boxes(calls, ReporterCall::Kind::error);
}

std::vector<std::pair<std::string, std::string>> RecordingReporter::infos() const {
    return boxes(calls, ReporterCall::Kind::info);
}

// nullopt means that no status was ever shown, which differs from a last status with empty text.
std::optional<std::string> RecordingReporter::last_status() const {
    const auto found = statuses();
    if (found.empty()) {
        return std::nullopt;
    }
    return found.back();
}

int RecordingReporter::finish_count() const {
    return static_cast<int>(std::count_if(calls.begin(), calls.end(), [](const auto& call) {
        return call.kind == ReporterCall::Kind::finish;
    }));
}

// Goes through show_error, so a failure also counts in errors(). A plain show_error adds no notes,
// so the indexes of errors() and shown_notes match only while failures are the only errors.
void NotesReporter::show_failure(const std::string& title, const std::string& message,
                                 const FailureNotes& notes) {
    show_error(title, message);
    shown_notes.push_back(notes);
}

namespace {

// where the system's temporary location comes from
#ifdef _WIN32
constexpr const char* kTempVariable = "TMP";
#else
constexpr const char* kTempVariable = "TMPDIR";
#endif

// Changes the environment of the whole process. nullopt removes the variable instead of leaving it
// empty.
void set_environment_variable(const char* name, const std::optional<std::string>& value) {
#ifdef _WIN32
    // _putenv_s removes a variable when it is given an empty value.
    _putenv_s(name, value ? value->c_str() : "");
#else
    if (value) {
        ::setenv(name, value->c_str(), 1);
    } else {
        ::unsetenv(name);
    }
#endif
}

}  // namespace

// The order matters: parent_folder() by default asks for the system's temporary location, which
// must happen before the variable is changed, and "tmp" must exist before the variable names it,
// because temp_directory_path() reports an error for a missing folder.
void RunFolderTest::SetUp() {
    std::random_device random;
    // Random names keep test processes that run side by side apart; create_directories would not
    // complain about a folder that is already there.
    const std::string name = "run_test_" + std::to_string(random()) + std::to_string(random());
    root_ = parent_folder() / name;
    fs::create_directories(root_ / "tmp");
    if (const char* tmpdir = std::getenv(kTempVariable)) {
        saved_tmpdir_ = tmpdir;
    }
    set_environment_variable(kTempVariable, path_to_utf8(temp_location()));
}

// The variable is restored first, whatever becomes of the folder. A test may have taken
// permissions from root_, which would block the removal, so they are added back. This reaches
// root_ alone: a test that locks a folder deeper down has to unlock it itself.
void RunFolderTest::TearDown() {
    set_environment_variable(kTempVariable, saved_tmpdir_);
    std::error_code ignored;
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(root_, ignored);
}

// A failed ASSERT returns from this function only, and the calling test runs on unless it checks
// for a fatal failure. The ASSERT macros also require the return type to stay void.
void write_zip(const fs::path& path, const std::vector<ZipMember>& members,
               ZipCompression compression) {
    // libarchive wants the format first, then its options, and both before the file is opened.
    archive* writer = archive_write_new();
    ASSERT_NE(writer, nullptr);
    ASSERT_EQ(archive_write_set_format_zip(writer), ARCHIVE_OK);
    ASSERT_EQ(archive_write_set_options(writer, compression == ZipCompression::deflate
                                                    ? "zip:compression=deflate"
                                                    : "zip:compression=store"),
              ARCHIVE_OK);
#ifdef _WIN32
    ASSERT_EQ(archive_write_open_filename_w(writer, path.c_str()), ARCHIVE_OK)
#else
    ASSERT_EQ(archive_write_open_filename(writer, path.c_str()), ARCHIVE_OK)
#endif
        << archive_error_string(writer);
    for (const auto& member : members) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, member.name.c_str());
        // A fixed time keeps the archive independent of the clock.
        archive_entry_set_mtime(entry, 1700000000, 0);
        switch (member.kind) {
            case ZipMember::Kind::file:
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_perm(entry, 0644);
                archive_entry_set_size(entry, static_cast<la_int64_t>(member.data.size()));
                break;
            case ZipMember::Kind::folder:
                archive_entry_set_filetype(entry, AE_IFDIR);
                archive_entry_set_perm(entry, 0755);
                break;
            case ZipMember::Kind::symlink:
                archive_entry_set_filetype(entry, AE_IFLNK);
                archive_entry_set_perm(entry, 0777);
                archive_entry_set_symlink(entry, member.data.c_str());
                break;
        }
        ASSERT_EQ(archive_write_header(writer, entry), ARCHIVE_OK) << archive_error_string(writer);
        // Folders have no content, and a link's target already went in with the entry, so only
        // files with data are written here.
        if (member.kind == ZipMember::Kind::file && !member.data.empty()) {
            ASSERT_EQ(archive_write_data(writer, member.data.data(), member.data.size()),
                      static_cast<la_ssize_t>(member.data.size()));
        }
        archive_entry_free(entry);
    }
    // Closing writes the central directory, without which the archive is incomplete, so its result
    // is checked before the writer is freed.
    ASSERT_EQ(archive_write_close(writer), ARCHIVE_OK);
    archive_write_free(writer);
}

namespace {

// Stores the lowest byte first: 0x0102 becomes 02 01 followed by six zero bytes. The caller must
// have made room for all eight bytes, since the index is not checked.
void put_u64(std::string& bytes, std::size_t at, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) {
        bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    }
}

// Starts at the highest byte and shifts, so 02 01 and six zeros give 0x0102 again. Without the
// unsigned cast a byte such as 0xFF could be sign-extended and overwrite the higher bits. Reading
// past the end throws through at().
std::uint64_t get_u64(const std::string& bytes, std::size_t at) {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) {
        value = (value << 8) | static_cast<unsigned char>(bytes.at(at + i));
    }
    return value;
}

}  // namespace

void write_dat(const fs::path& path, const std::vector<DatEntry>& entries) {
    const auto count = static_cast<std::int64_t>(entries.size());
    // Zero-filled up to the end of the table, so short names are padded and bytes not set below
    // are zero.
    std::string bytes(static_cast<std::size_t>(dat_table_end(count)), '\0');
    std::memcpy(bytes.data(), "PS_FS_V1", 8);
    // The count takes four bytes, lowest first: 300 is 2C 01 00 00.
    for (int i = 0; i < 4; ++i) {
        bytes[8 + i] = static_cast<char>((static_cast<std::uint32_t>(count) >> (8 * i)) & 0xFF);
    }
    // the first entry's data right after the table
    DatLayout layout(count, dat_table_end(count));
    // Entries are placed in list order, and each offset must be no smaller than the bytes so far,
    // or the resize would cut data off. An entry ending at 1034 puts the next at 1536, and the
    // resize fills the 502 bytes between with zeros.
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto offset = static_cast<std::size_t>(
            layout.place(static_cast<std::int64_t>(entries[i].data.size())).value());
        const auto record =
            static_cast<std::size_t>(dat_record_offset(static_cast<std::int64_t>(i)));
        // A name longer than the field is cut, and one that fills it has no terminator. data() is
        // fetched anew for each entry because growing the string may move it.
        std::memcpy(bytes.data() + record, entries[i].name.data(),
                    std::min(entries[i].name.size(), kDatNameSize));
        put_u64(bytes, record + 48, entries[i].data.size());
        put_u64(bytes, record + 56, offset);
        bytes.resize(offset, '\0');
        bytes += entries[i].data;
    }
    write_file(path, bytes);
}

// A wrong header is a non-fatal failure with an empty result, since ASSERT cannot be used in a
// function that returns a value.
std::vector<DatEntry> read_dat(const fs::path& path) {
    const std::string bytes = read_file(path);
    std::vector<DatEntry> entries;
    if (bytes.size() < static_cast<std::size_t>(kDatHeaderSize) ||
        bytes.compare(0, 8, "PS_FS_V1") != 0) {
        ADD_FAILURE() << path << " is not a PS_FS_V1 archive";
        return entries;
    }
    // Eight bytes are read but only the low four are the count.
    const std::uint32_t count = static_cast<std::uint32_t>(get_u64(bytes, 8) & 0xFFFFFFFF);
    for (std::uint32_t i = 0; i < count; ++i) {
        const auto record = static_cast<std::size_t>(dat_record_offset(i));
        std::string name = bytes.substr(record, kDatNameSize);
        // Strips the zero padding: in "ab" plus zeros the last other byte is at 1, so erasing
        // starts at 2. For a field of zeros npos + 1 wraps to 0 and the name becomes empty.
        name.erase(name.find_last_not_of('\0') + 1);
        const std::uint64_t length = get_u64(bytes, record + 48);
        const std::uint64_t offset = get_u64(bytes, record + 56);
        entries.push_back({name, bytes.substr(offset, length)});
    }
    return entries;
}

// A missing root gives an empty list, just as an empty folder does. Sorting is needed because the
// iterator promises no order.
std::vector<std::string> list_tree(const fs::path& root) {
    std::vector<std::string> names;
    if (!fs::is_directory(root)) {
        return names;
    }
    for (const auto& item : fs::recursive_directory_iterator(root)) {
        std::string name = item.path().lexically_relative(root).generic_string();
        // is_directory() follows links, so the second test keeps a link to a folder from being
        // listed as a folder.
        if (item.is_directory() && !item.is_symlink()) {
            name += '/';
        }
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

fs::path fixture_path(const std::string& name) {
    return fs::path(RUN_FIXTURE_DIR) / name;
}

std::string md5_hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    // Two digits per byte, high half first, so 0x0A becomes "0a" and leading zeros are kept.
    for (unsigned int i = 0; i < length; ++i) {
        text += kHex[digest[i] >> 4];
        text += kHex[digest[i] & 0x0F];
    }
    return text;
}

void encode_patch(const fs::path& plain_path, const fs::path& patch_path,
                  const std::string& password) {
    // A view of the password's raw bytes, without a terminator; it is valid only while password
    // lives.
    const std::span<const std::uint8_t> key(reinterpret_cast<const std::uint8_t*>(password.data()),
                                            password.size());
    xor_stream(plain_path, patch_path, key);
}

// Builds the plan with the run's own functions. The outputs must be in the plan before
// work_out_sizes, and that must run before space_needs is asked.
std::optional<SpaceNeeds> work_out_space_needs(const SpaceNeedsInputs& inputs) {
    RunPlan plan;
    plan.patch_file = inputs.patch_file;
    plan.source_dir = inputs.source_dir;
    plan.target_dir = inputs.target_dir;
    for (const PlanEntry& planned : inputs.output_structure) {
        plan.outputs.push_back(plan_output(planned, inputs.source_dir, inputs.target_dir, {}));
    }
    work_out_sizes(plan, inputs.key);
    return space_needs(plan, inputs.commit_lag);
}

}  // namespace patch_app::testing

/*
 * Helpers for the tests that compare folder trees, build patches and run the patching code in a
 * process of its own. Trees are reduced to maps keyed by relative path, so two moments can be
 * compared and changes outside a permitted folder listed. For a child run, the parent forks, the
 * child applies its restrictions and calls apply_patch_process, and each reporter call comes back
 * through a pipe as a small binary record. The parent rebuilds the calls from these records, may
 * kill the child at a chosen time or progress, and classes the ending by the exit status. That
 * half needs POSIX calls and is left out on Windows.
 */
#include "hostile_test_support.hpp"

#include "engine/file_io.hpp"
#include "run/digests/md5.hpp"
#include "run/patch/zip_directory.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#ifndef _WIN32
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace patch_app::testing {

// Records links as links, since symlink_status does not follow them and the iterator does not
// enter linked folders. A root that does not exist gives an empty snapshot, so a folder created
// later shows up as additions.
TreeSnapshot snapshot_tree(const fs::path& root) {
    TreeSnapshot snapshot;
    if (!fs::exists(fs::symlink_status(root))) {
        return snapshot;
    }
    for (const auto& item : fs::recursive_directory_iterator(root)) {
        const fs::file_status status = item.symlink_status();
        TreeRecord record{status.type(), 0, {}};
        if (status.type() == fs::file_type::regular) {
            record.size = item.file_size();
        }
        // a folder's own time changes with every name made or removed in it, which its
        // records show anyway
        if (status.type() == fs::file_type::regular) {
            record.modified = item.last_write_time();
        }
        snapshot.emplace(item.path().lexically_relative(root).generic_string(), record);
    }
    return snapshot;
}

// Each change is a two-character mark and the name: "- " for gone, "~ " for altered, "+ " for new.
// changes_outside cuts off exactly these two characters, so the marks must keep that length.
std::vector<std::string> tree_changes(const TreeSnapshot& before, const TreeSnapshot& after) {
    std::vector<std::string> changes;
    for (const auto& [name, record] : before) {
        const auto found = after.find(name);
        if (found == after.end()) {
            changes.push_back("- " + name);
        } else if (!(found->second == record)) {
            changes.push_back("~ " + name);
        }
    }
    for (const auto& [name, record] : after) {
        if (!before.contains(name)) {
            changes.push_back("+ " + name);
        }
    }
    return changes;
}

std::vector<std::string> changes_outside(const TreeSnapshot& before, const TreeSnapshot& after,
                                         const std::string& allowed) {
    std::vector<std::string> outside;
    for (const std::string& change : tree_changes(before, after)) {
        const std::string name = change.substr(2);
        // The slash keeps siblings apart: with "parent/chinese" allowed, "parent/chinese/a.txt"
        // passes while "parent/chinese2" is still reported.
        if (name != allowed && !name.starts_with(allowed + "/")) {
            outside.push_back(change);
        }
    }
    return outside;
}

std::map<std::string, std::string> folder_digests(const fs::path& folder) {
    std::map<std::string, std::string> digests;
    for (const auto& item : fs::recursive_directory_iterator(folder)) {
        if (item.is_regular_file()) {
            digests[item.path().lexically_relative(folder).generic_string()] =
                md5_hex(read_file(item.path()));
        }
    }
    return digests;
}

// Stored members under UTF-8 names with flag bit 11, laid out by hand: the archive library's
// writer on Windows fails on names that the system's ANSI code page cannot hold.
void write_utf8_zip(const fs::path& path, const std::vector<ZipMember>& members) {
    // ZIP numbers are little-endian: 0x0800 goes out as the bytes 00 08. Bits above the lowest 16
    // are dropped.
    const auto put16 = [](std::string& out, std::uint32_t value) {
        out.push_back(static_cast<char>(value & 0xFF));
        out.push_back(static_cast<char>((value >> 8) & 0xFF));
    };
    // Low half first, so 0x04034b50 becomes 50 4B 03 04, the "PK" mark that starts a local header.
    const auto put32 = [&](std::string& out, std::uint32_t value) {
        put16(out, value & 0xFFFF);
        put16(out, value >> 16);
    };
    constexpr std::uint32_t kUtf8Names = 0x0800;
    constexpr std::uint32_t kDosTime = 0, kDosDate = 0x21;  // 1980-01-01
    // The members and the central directory grow side by side and are joined at the end, because
    // the directory has to follow the last member.
    std::string archive_bytes;
    std::string directory;
    for (const ZipMember& member : members) {
        // A link or folder member ends the function here, before anything is written to path.
        ASSERT_EQ(member.kind, ZipMember::Kind::file) << member.name;
        const std::uint32_t crc = zip_crc32(member.data);
        const auto size = static_cast<std::uint32_t>(member.data.size());
        const auto name_size = static_cast<std::uint32_t>(member.name.size());
        // Taken before this member's header is appended, so it is the position of that header,
        // which the central record must point to.
        const auto offset = static_cast<std::uint32_t>(archive_bytes.size());
        // Both headers share the run of fields from the needed version to the extra field's
        // length; the central one adds its own fields before and after that run.
        for (std::string* header : {&archive_bytes, &directory}) {
            const bool central = header == &directory;
            put32(*header, central ? 0x02014b50 : 0x04034b50);
            if (central) {
                put16(*header, 0x031E);  // made on Unix, version 3.0
            }
            // In order: version 2.0 needed to extract, the flags, method 0 for stored data, time
            // and date.
            for (const std::uint32_t value : {20u, kUtf8Names, 0u, kDosTime, kDosDate}) {
                put16(*header, value);
            }
            // Compressed and plain size are the same number because the data is stored as it is.
            for (const std::uint32_t value : {crc, size, size}) {
                put32(*header, value);
            }
            put16(*header, name_size);
            put16(*header, 0);  // extra field
            if (central) {
                for (const std::uint32_t value : {0u, 0u, 0u}) {  // comment, disk, internal
                    put16(*header, value);
                }
                // The upper 16 bits hold the Unix mode, here a regular file with rw-r--r--; the
                // "made on Unix" field above tells readers to take them that way.
                put32(*header, 0100644u << 16);
                put32(*header, offset);
            }
            *header += member.name;
        }
        archive_bytes += member.data;
    }
    const auto count = static_cast<std::uint32_t>(members.size());
    std::string end;
    put32(end, 0x06054b50);
    // Two disk numbers, then the entry count for this disk and for the whole archive, equal in a
    // single-part archive.
    for (const std::uint32_t value : {0u, 0u, count, count}) {
        put16(end, value);
    }
    put32(end, static_cast<std::uint32_t>(directory.size()));
    // The directory starts right where the members end, so their total size is its offset.
    put32(end, static_cast<std::uint32_t>(archive_bytes.size()));
    put16(end, 0);
    write_file(path, archive_bytes + directory + end);
}

// Changes the environment of the whole process, so the setting lasts beyond the caller and is
// inherited by children forked later.
void set_temp_location(const fs::path& folder) {
#ifdef _WIN32
    _wputenv_s(L"TMP", folder.c_str());
#else
    ::setenv("TMPDIR", folder.c_str(), 1);
#endif
}

// Counts bytes, not characters, and fills up with a to z in a cycle: prefix "x" and 4 bytes give
// "xabc". A prefix already that long comes back unchanged.
std::string name_of_length(const std::string& prefix, std::size_t bytes) {
    std::string name = prefix;
    for (std::size_t i = 0; name.size() < bytes; ++i) {
        name += static_cast<char>('a' + i % 26);
    }
    return name;
}

// Folders get a trailing slash and an empty value, so empty folders count in comparisons too. A
// link to a regular file carries the digest of the file it leads to; a link to a folder, or a
// dangling one, is marked "?". A digest that could not be computed is stored as an empty string.
FolderContent folder_content(const fs::path& folder) {
    FolderContent content;
    for (const auto& item : fs::recursive_directory_iterator(folder)) {
        const std::string name = item.path().lexically_relative(folder).generic_string();
        if (item.is_directory() && !item.is_symlink()) {
            content[name + "/"] = "";
        } else {
            content[name] = item.is_regular_file() ? calculate_md5(item.path()).value_or("") : "?";
        }
    }
    return content;
}

RunInputs DistributionTest::inputs(const fs::path& output) const {
    return {path_to_utf8(patch()), path_to_utf8(source()), path_to_utf8(output), password_};
}

// The plain archive is only a step on the way to the encoded patch and is removed, so it does not
// appear in later looks at the test's folder.
void DistributionTest::make_patch(const std::vector<ZipMember>& members,
                                  ZipCompression compression) const {
    write_zip(path("plain.zip"), members, compression);
    encode_patch(path("plain.zip"), patch(), password_);
    fs::remove(path("plain.zip"));
}

// Runs the patch once into "reference" and takes the result as the expected one: its file digests
// become config's output_checksums, and complete_ and source_ keep both trees for later
// comparison. The caller's config is changed in place, after the reference run has used it without
// these digests. If that run does not report exactly one info, the function returns early and
// leaves config as it was.
void DistributionTest::check_outputs_against_a_reference_run(ConfigJson& config) {
    RecordingReporter reference;
    apply_patch_process(inputs(path("reference")), typed_config(config), reference);
    ASSERT_EQ(reference.infos().size(), 1u);
    complete_ = folder_content(path("reference"));
    ConfigJson output_checksums = ConfigJson::object();
    for (const auto& [name, digest] : complete_) {
        // Folder keys end in a slash and have no digest, so they are kept out of the checksums.
        if (!name.ends_with('/')) {
            output_checksums[name] = digest;
        }
    }
    config["output_checksums"] = output_checksums;
    source_ = folder_content(source());
}

#ifndef _WIN32

namespace {

// The char base makes a kind exactly one byte on the pipe. The first five stand for reporter
// calls; the last three are signals between child and parent and never become a ReporterCall.
enum class Record : char { status, progress, error, info, finish, stopped, content, second_run };

// A pipe may take only part of the data, so it writes until nothing is left and retries when a
// signal interrupts.
void write_all(int fd, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t put = ::write(fd, bytes, size);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        // _exit ends the forked child without running the exit handlers or flushing the stdio
        // buffers it inherited from the test process. Status 3 matches neither of the statuses the
        // parent looks for.
        if (put <= 0) {
            ::_exit(3);
        }
        bytes += put;
        size -= static_cast<std::size_t>(put);
    }
}

// False means the data ended early or the read failed. The end of the pipe is how the parent
// learns that the child is gone.
bool read_all(int fd, void* data, std::size_t size) {
    auto* bytes = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t got = ::read(fd, bytes, size);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        bytes += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

// The child's reporter: every call travels to the parent through a pipe.
class PipeReporter : public RunReporter {
  public:
    PipeReporter(int fd, std::optional<double> stop_at) : fd_(fd), stop_at_(stop_at) {}

    void update_status(const std::string& text) override { send(Record::status, text, {}, 0); }
    void update_progress(double fraction) override {
        send(Record::progress, {}, {}, fraction);
        // Compares with >= because progress may jump past the chosen value. The progress record
        // goes out first, then the stop signal, and the calling thread waits inside this callback,
        // so the run does not return from it before the kill.
        if (stop_at_ && fraction >= *stop_at_) {
            send(Record::stopped, {}, {}, fraction);
            for (;;) {
                ::pause();  // until the parent's SIGKILL
            }
        }
    }
    void show_error(const std::string& title, const std::string& message) override {
        send(Record::error, title, message, 0);
    }
    void show_info(const std::string& title, const std::string& message) override {
        send(Record::info, title, message, 0);
    }
    void finish_run() override { send(Record::finish, {}, {}, 0); }

  private:
    // Record layout: one byte of kind, the raw double, then two texts, each led by a 32-bit
    // length. A status "ab" thus takes 1 + 8 + 4 + 2 + 4 = 19 bytes with an 8-byte double. Native
    // byte order is enough, as both ends are the same program. send_record and the loop in
    // run_in_child must keep to the same layout.
    void send(Record kind, const std::string& first, const std::string& second, double fraction) {
        write_all(fd_, &kind, 1);
        write_all(fd_, &fraction, sizeof fraction);
        for (const std::string* text : {&first, &second}) {
            const auto size = static_cast<std::uint32_t>(text->size());
            write_all(fd_, &size, sizeof size);
            write_all(fd_, text->data(), text->size());
        }
    }

    int fd_;
    std::optional<double> stop_at_;
};

ReporterCall::Kind call_kind(Record record) {
    switch (record) {
        case Record::status:
            return ReporterCall::Kind::status;
        case Record::progress:
            return ReporterCall::Kind::progress;
        case Record::error:
            return ReporterCall::Kind::error;
        case Record::info:
            return ReporterCall::Kind::info;
        // Only finish gets here: run_in_child deals with stopped, content and second_run before it
        // converts a kind.
        default:
            return ReporterCall::Kind::finish;
    }
}

// Must differ from 0 and from the child's other exit statuses, 3 and 4, so that a refused setup
// can be told from a failed run.
constexpr int kSetupRefused = 42;

// Writes the layout of PipeReporter::send with a zero fraction, for records that do not come from
// a reporter call.
void send_record(int fd, Record kind, const std::string& first, const std::string& second) {
    const double none = 0;
    write_all(fd, &kind, 1);
    write_all(fd, &none, sizeof none);
    for (const std::string* text : {&first, &second}) {
        const auto size = static_cast<std::uint32_t>(text->size());
        write_all(fd, &size, sizeof size);
        write_all(fd, text->data(), text->size());
    }
}

// Reports why the child could not be set up, then ends it.
[[noreturn]] void refuse_setup(int fd, const std::string& why) {
    // The parent recognises this record by the title "setup" and stores the text as setup_problem
    // instead of adding it to the reporter's calls.
    send_record(fd, Record::error, "setup", why);
    ::_exit(kSetupRefused);
}

int access_mode(Access access) {
    switch (access) {
        case Access::read:
            return R_OK;
        case Access::write:
            return W_OK;
        // Execute permission, which on a folder means the right to pass through it to what lies
        // inside.
        default:
            return X_OK;
    }
}

const char* access_name(Access access) {
    switch (access) {
        case Access::read:
            return "read";
        case Access::write:
            return "write";
        default:
            return "pass";
    }
}

std::string tmpfs_options(std::uint64_t bytes) {
    return "size=" + std::to_string(bytes) + ",mode=0755";
}

// In a mount namespace of the child's own, so that the parent and everyone else keep seeing the
// folder as it was; the folder's content is carried into the new file system.
void mount_small_file_system(int fd, const SmallFileSystem& small) {
    // Everything is read into memory first, because the mount hides the folder's former content.
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> folders;
    for (const auto& item : fs::recursive_directory_iterator(small.mount_point)) {
        const std::string relative = item.path().lexically_relative(small.mount_point).string();
        if (item.is_directory()) {
            folders.push_back(relative);
        } else {
            files.emplace_back(relative, read_file(item.path()));
        }
    }
    if (::unshare(CLONE_NEWNS) != 0) {
        refuse_setup(fd, std::string("unshare: ") + std::strerror(errno));
    }
    // A new namespace starts with copies of the parent's mounts, and shared ones would pass the
    // tmpfs back to it. Making them private, from the root down, has to come before the mount.
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        refuse_setup(fd, std::string("making the mounts private: ") + std::strerror(errno));
    }
    if (::mount("tmpfs", small.mount_point.c_str(), "tmpfs", 0,
                tmpfs_options(small.bytes).c_str()) != 0) {
        refuse_setup(fd, std::string("mounting a tmpfs: ") + std::strerror(errno));
    }
    // Folders come first so that each file's parent exists, and empty folders are carried over as
    // well.
    for (const std::string& folder : folders) {
        fs::create_directories(small.mount_point / folder);
    }
    for (const auto& [relative, bytes] : files) {
        write_file(small.mount_point / relative, bytes);
    }
}

// The child has to report this itself: its tmpfs cannot be seen from the parent's namespace and
// goes away with the child.
void send_content(int fd, const fs::path& folder) {
    for (const auto& [name, digest] : folder_content(folder)) {
        send_record(fd, Record::content, name, digest);
    }
}

// The order matters: mounting needs privileges that are given up further down, and the access
// checks come last so that they test the identity the run will have.
void set_up_child(int fd, const ChildSetup& setup) {
    if (setup.small_file_system) {
        mount_small_file_system(fd, *setup.small_file_system);
    }
    // With the signal ignored, a write beyond the limit fails with EFBIG, an error the running
    // code gets to see, instead of ending the process.
    if (setup.file_size_limit) {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{*setup.file_size_limit, *setup.file_size_limit};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
            refuse_setup(fd, std::string("setrlimit: ") + std::strerror(errno));
        }
    }
    // Root passes most permission checks, so tests that rely on permission bits need another user.
    // A process that is not root keeps its identity.
    if (setup.drop_privileges && ::geteuid() == 0) {
        const passwd* nobody = ::getpwnam("nobody");
        if (nobody == nullptr) {
            refuse_setup(fd, "no user \"nobody\" to run as");
        }
        // The user must change last, since after that the process may no longer change its groups.
        if (::setgroups(0, nullptr) != 0 || ::setgid(nobody->pw_gid) != 0 ||
            ::setuid(nobody->pw_uid) != 0) {
            refuse_setup(fd, std::string("cannot become nobody: ") + std::strerror(errno));
        }
    }
    const PathAccess& denied = setup.must_be_denied;
    // Access that succeeds here means the test's premise does not hold, for example where
    // privileges override the permission bits, so the setup is refused. An empty path asks for no
    // check.
    if (!denied.path.empty() && ::access(denied.path.c_str(), access_mode(denied.access)) == 0) {
        refuse_setup(fd, "permission bits do not stop this process");
    }
    // Guards against the opposite mistake: a run that fails merely because the new user cannot
    // reach a folder it needs.
    for (const PathAccess& allowed : setup.must_be_allowed) {
        if (::access(allowed.path.c_str(), access_mode(allowed.access)) != 0) {
            refuse_setup(fd, std::string("this process lacks ") + access_name(allowed.access) +
                                 " access to " + allowed.path.string() + ": " +
                                 std::strerror(errno));
        }
    }
}

}  // namespace

// Forks, lets the child set itself up and run, and collects its records until the pipe closes.
// With kill_after the parent kills by the clock; with stop_at_progress the child signals the
// moment and waits for the kill. A pipe or fork that fails is recorded as a test failure and
// returns the untouched outcome.
ChildOutcome run_in_child(const RunInputs& inputs, const ConfigJson& config,
                          const ChildSetup& setup) {
    ChildOutcome outcome;
    int fds[2];
    if (::pipe(fds) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return outcome;
    }
    const pid_t child = ::fork();
    if (child < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return outcome;
    }
    if (child == 0) {
        ::close(fds[0]);
        set_up_child(fds[1], setup);
        PipeReporter reporter(fds[1], setup.stop_at_progress);
        apply_patch_process(inputs, typed_config(config), reporter);
        if (const auto& small = setup.small_file_system) {
            send_content(fds[1], small->mount_point);
            if (small->second_run_bytes) {
                // A remount changes the size limit and keeps the files, so the second run meets
                // whatever the first one left behind.
                if (::mount("tmpfs", small->mount_point.c_str(), "tmpfs", MS_REMOUNT,
                            tmpfs_options(*small->second_run_bytes).c_str()) != 0) {
                    ::_exit(4);
                }
                // Tells the parent that the calls and content that follow belong to the second
                // run.
                send_record(fds[1], Record::second_run, {}, {});
                PipeReporter second(fds[1], std::nullopt);
                apply_patch_process(inputs, typed_config(config), second);
                send_content(fds[1], small->mount_point);
            }
        }
        ::_exit(0);
    }
    ::close(fds[1]);

    // The clock starts right after the fork, so the child's setup counts towards kill_after.
    const auto started = std::chrono::steady_clock::now();
    bool stopped = false;
    bool second_run = false;
    for (;;) {
        if (setup.kill_after && !stopped) {
            // wait for the next record no longer than until the moment of the kill
            const auto left = std::max<long long>(
                0, std::chrono::duration_cast<std::chrono::nanoseconds>(
                       started + *setup.kill_after - std::chrono::steady_clock::now())
                       .count());
            pollfd ready{fds[0], POLLIN, 0};
            // ppoll wants seconds and nanoseconds apart: 1,500,000,000 left becomes 1 s and
            // 500,000,000 ns.
            const timespec timeout{static_cast<time_t>(left / 1000000000),
                                   static_cast<long>(left % 1000000000)};
            // Zero means that time ran out with no record waiting. The loop goes on after the kill
            // to read what the child had already sent, and stopped keeps it from polling again.
            if (::ppoll(&ready, 1, &timeout, nullptr) == 0) {
                ::kill(child, SIGKILL);
                stopped = true;
            }
        }
        Record kind;
        double fraction = 0;
        // Normally the end of the pipe: the parent closed its own write end, so reads end once the
        // child has exited or been killed.
        if (!read_all(fds[0], &kind, 1) || !read_all(fds[0], &fraction, sizeof fraction)) {
            break;
        }
        std::string texts[2];
        for (std::string& text : texts) {
            std::uint32_t size = 0;
            read_all(fds[0], &size, sizeof size);
            text.resize(size);
            read_all(fds[0], text.data(), size);
        }
        // The child is waiting in its progress callback and sends nothing more, so there is
        // nothing left to read.
        if (kind == Record::stopped) {
            stopped = true;
            ::kill(child, SIGKILL);
            break;
        }
        if (kind == Record::error && texts[0] == "setup") {
            outcome.setup_problem = texts[1];
            continue;
        }
        if (kind == Record::second_run) {
            second_run = true;
            continue;
        }
        if (kind == Record::content) {
            (second_run ? outcome.after_second_run : outcome.after_first_run)[texts[0]] = texts[1];
            continue;
        }
        (second_run ? outcome.second_reporter : outcome.reporter)
            .calls.push_back({call_kind(kind), texts[0], texts[1], fraction});
    }
    ::close(fds[0]);

    int status = 0;
    // Collects the child's status, so no zombie remains, and retries if a signal interrupts the
    // wait.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        outcome.ending = ChildOutcome::Ending::finished;
    } else if (WIFEXITED(status) && WEXITSTATUS(status) == kSetupRefused) {
        // Killed counts only if this function sent the signal and SIGKILL is what ended the child.
        // A child that finished just before the kill still counts as finished, and any other
        // ending leaves the outcome's initial value.
        outcome.ending = ChildOutcome::Ending::setup_refused;
    } else if (stopped && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
        outcome.ending = ChildOutcome::Ending::killed;
    }
    return outcome;
}

#endif

// Each entry holds 64 KiB, and those with even numbers also get a replacement under "data/": a
// count of 5 gives five entries and replacements for entry0, entry2 and entry4. Entry i is seeded
// with i and its replacement with replacement_seed + i, so a replacement_seed of 0 would give both
// the same seed.
HalfReplacedArchive half_replaced_archive(int count, unsigned replacement_seed) {
    HalfReplacedArchive archive;
    for (int i = 0; i < count; ++i) {
        const std::string name = "entry" + std::to_string(i);
        archive.entries.push_back({name, pseudo_random_bytes(64 << 10, static_cast<unsigned>(i))});
        if (i % 2 == 0) {
            archive.members.push_back(
                {"data/" + name, pseudo_random_bytes(64 << 10, replacement_seed + i)});
        }
    }
    return archive;
}

}  // namespace patch_app::testing

#include "run/output/staged_output.hpp"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <system_error>

#include "engine/file_io.hpp"

#include "run/run_test_support.hpp"

namespace patch_app::testing {
namespace {

using StagedOutputTest = RunFolderTest;

// A commit flushes the hidden file before it renames it, which needs a handle that may write on
// Windows: a copy that took a read-only source's permissions is committed all the same, as is an
// output written by name and closed long before.
TEST_F(StagedOutputTest, CommitRenamesWhatWasWrittenReadOnlyFilesToo) {
    write_file(path("out/plain.dat"), "earlier");
    write_file(path("out/locked.dat"), "earlier");
    for (const char* name : {"out/plain.dat", "out/locked.dat", "out/new.dat"}) {
        StagedOutput staged(path(name));
        write_file(staged.partial_path(), std::string("new ") + name);
        if (std::string(name) == "out/locked.dat") {
            fs::permissions(staged.partial_path(), fs::perms::owner_read);
        }
        staged.commit();
        EXPECT_FALSE(fs::exists(staged.partial_path())) << name;
        EXPECT_EQ(read_file(path(name)), std::string("new ") + name);
    }
    EXPECT_EQ(fs::status(path("out/locked.dat")).permissions() & fs::perms::owner_write,
              fs::perms::none);
    fs::permissions(path("out/locked.dat"), fs::perms::owner_all);
}

#ifndef _WIN32
// The hidden file is made anew, exclusively, when the output begins, and written through the
// handle made with it: a link that another program puts at its name, before or meanwhile, never
// receives the output, and what it names stays as it was.
TEST_F(StagedOutputTest, TheHiddenFileIsNeverWrittenThroughALinkAtItsName) {
    write_file(path("victim.txt"), "victim");
    write_file(path("out/file.dat"), "earlier");
    fs::create_symlink(path("victim.txt"), path("out/.file.dat.partial"));
    StagedOutput staged(path("out/file.dat"));
    EXPECT_FALSE(fs::is_symlink(staged.partial_path())) << "what an earlier run left is cleared";

    // a link swapped in after the hidden file was made
    fs::remove(staged.partial_path());
    fs::create_symlink(path("victim.txt"), staged.partial_path());
    File file = staged.take_file();
    const std::string data = "new";
    file.write(std::as_bytes(std::span(data)));
    file.close();
    EXPECT_EQ(read_file(path("victim.txt")), "victim");

    // a link that comes between clearing the name and creating the file makes the creation fail
    EXPECT_THROW(File::create_exclusive(staged.partial_path()), std::system_error);
    EXPECT_EQ(read_file(path("victim.txt")), "victim");
    EXPECT_EQ(read_file(path("out/file.dat")), "earlier");
}
#endif

}  // namespace
}  // namespace patch_app::testing

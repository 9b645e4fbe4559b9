// Archives from real ZIP producers (tests/run/fixtures/corpus, written by make_corpus.py there),
// unpacked by the run and compared with what Python's zipfile made of the same archives.

#include <gtest/gtest.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "engine/file_io.hpp"
#include "run/apply_patch.hpp"
#include "run/config/config.hpp"
#include "run/config_json.hpp"
#include "run/patch/patch_archive.hpp"
#include "run/run_test_support.hpp"

namespace patch_app::testing {
namespace {

using Lines = std::vector<std::string>;

// The verdict on one archive, given once for the run and once for the reference reader. For the
// run, refused means the extraction threw something other than UnreadableArchiveError; for the
// reference, it means its recorded entry holds no "tree".
enum class Outcome { extracted, refused };

// One archive and what both readers are expected to make of it. The archive string serves three
// ends: file name in the corpus folder, key in reference.json, and, up to its first dot, the name
// of the test case. The feature text is there for the reader of the table; no assertion uses it.
struct CorpusRow {
    const char* archive;
    const char* producer;
    const char* method;
    const char* feature;
    Outcome ours;
    Outcome reference;
    // Why the run reads the archive differently from the reference on purpose; the run must then
    // give back what went into the archive.
    const char* difference = nullptr;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// CorpusRow. Without it a failing case would show the row as raw bytes.
void PrintTo(const CorpusRow& row, std::ostream* out) {
    *out << row.archive << " (" << row.producer << ", " << row.method << ")";
}

constexpr Outcome kExtracted = Outcome::extracted;
constexpr Outcome kRefused = Outcome::refused;

// The two outcomes stand in the order run, then reference. A row the run extracts but the
// reference refuses must carry a difference text: without one expected_tree() would look for a
// reference tree that was never recorded. The text may also stand where both outcomes are
// extracted, as for unicode_path.zip, whose trees differ only in what was read.
const CorpusRow kCorpus[] = {
    {"infozip_stored.zip", "Info-ZIP zip 3.0", "stored", "folders, empty file", kExtracted,
     kExtracted},
    {"infozip_deflate.zip", "Info-ZIP zip 3.0", "Deflate", "", kExtracted, kExtracted},
    {"infozip_streamed.zip", "Info-ZIP zip 3.0", "Deflate", "written to a pipe: data descriptors",
     kExtracted, kExtracted},
    {"infozip_zip64.zip", "Info-ZIP zip 3.0", "Deflate", "ZIP64 records (-fz)", kExtracted,
     kExtracted},
    {"infozip_chinese_names.zip", "Info-ZIP zip 3.0", "Deflate",
     "UTF-8 names without the flag: both read code page 437", kExtracted, kExtracted},
    {"7zip_deflate.zip", "7-Zip", "Deflate", "ASCII names, no UTF-8 flag", kExtracted, kExtracted},
    {"7zip_deflate64.zip", "7-Zip", "Deflate64", "", kRefused, kRefused},
    {"7zip_bzip2.zip", "7-Zip", "bzip2", "", kExtracted, kExtracted},
    {"7zip_lzma.zip", "7-Zip", "LZMA", "", kExtracted, kExtracted},
    {"7zip_ppmd.zip", "7-Zip", "PPMd", "", kRefused, kRefused},
    {"7zip_chinese_names.zip", "7-Zip", "Deflate", "UTF-8 names with the flag", kExtracted,
     kExtracted},
    {"python_stored.zip", "Python zipfile", "stored", "folders, empty file", kExtracted,
     kExtracted},
    {"python_deflate.zip", "Python zipfile", "Deflate", "folders, empty file", kExtracted,
     kExtracted},
    {"python_bzip2.zip", "Python zipfile", "bzip2", "folders, empty file", kExtracted, kExtracted},
    {"python_lzma.zip", "Python zipfile", "LZMA", "empty LZMA member and folders", kExtracted,
     kExtracted},
    {"python_zip64.zip", "Python zipfile", "Deflate", "forced ZIP64 local headers", kExtracted,
     kExtracted},
    {"python_chinese_names.zip", "Python zipfile", "LZMA", "UTF-8 names with the flag", kExtracted,
     kExtracted},
    {"bsdtar_stored.zip", "bsdtar", "stored", "data descriptors", kExtracted, kExtracted},
    {"bsdtar_deflate.zip", "bsdtar", "Deflate", "data descriptors", kExtracted, kExtracted},
    {"unicode_path.zip", "hand-made", "stored", "GBK name with a matching 0x7075 field", kExtracted,
     kExtracted,
     "the name comes from the Unicode Path field; the reference reads the header's name as "
     "code page 437"},
    {"unicode_path_stale.zip", "hand-made", "stored", "0x7075 field whose CRC does not match",
     kExtracted, kExtracted},
    {"zstd_member.zip", "hand-made", "Zstandard", "", kRefused, kRefused},
    {"long_comment.zip", "Python zipfile", "Deflate", "21,600-byte archive comment", kExtracted,
     kExtracted},
    {"false_end_signature.zip", "Python zipfile", "Deflate",
     "end record signature inside the comment", kExtracted, kRefused,
     "the end record is the one whose comment reaches the end of the file; the reference takes "
     "the last signature it finds"},
    {"prepended_stub.zip", "hand-made", "Deflate", "4 KiB stub before the first local header",
     kExtracted, kExtracted},
};

fs::path corpus_path(const std::string& name) {
    return fixture_path("corpus/" + name);
}

const ConfigJson& recorded_archives() {
    // Parsed at the first call and kept until the process ends, so the references handed out here
    // and by recorded() stay valid in every test.
    static const ConfigJson reference =
        ConfigJson::parse(read_file(corpus_path("reference.json")))["archives"];
    return reference;
}

Lines lines_of(const ConfigJson& list) {
    // Sorted on reading, because the lists are compared as whole vectors and the order in
    // reference.json should not matter.
    Lines lines = list.get<Lines>();
    std::sort(lines.begin(), lines.end());
    return lines;
}

// The form reference.json records: "folder/" or "file <md5>", sorted.
Lines tree_lines(const fs::path& root) {
    Lines lines;
    for (const auto& item : fs::recursive_directory_iterator(root)) {
        std::string name = path_to_utf8(item.path().lexically_relative(root));
        // Windows separates path parts with a backslash, while the recorded lines use a slash.
        std::replace(name.begin(), name.end(), '\\', '/');
        // A folder gets a line of its own, so an empty one that was not created shows up as a
        // difference. The root itself is never listed: an empty destination gives no lines at all.
        lines.push_back(item.is_directory() ? name + "/"
                                            : name + " " + md5_hex(read_file(item.path())));
    }
    // Directory iteration promises no order.
    std::sort(lines.begin(), lines.end());
    return lines;
}

class ZipCorpusTest : public RunFolderTest, public ::testing::WithParamInterface<CorpusRow> {
  protected:
    const ConfigJson& recorded() const { return recorded_archives().at(GetParam().archive); }
    // What the run must give back: the reference's extraction, or where the run differs on
    // purpose, what went into the archive.
    Lines expected_tree() const {
        const ConfigJson& entry = recorded();
        // For 7zip_deflate.zip, with no difference text, this is the reference's tree; for
        // false_end_signature.zip, which the reference refuses, it is the "source" list.
        return lines_of(GetParam().difference != nullptr ? entry.at("source")
                                                         : entry.at("reference").at("tree"));
    }
};

TEST_P(ZipCorpusTest, UnpacksAsTheReferenceReaderDoesUnlessTheTableSaysWhy) {
    const CorpusRow& row = GetParam();
    const ConfigJson& reference = recorded().at("reference");
    const Outcome reference_outcome = reference.contains("tree") ? kExtracted : kRefused;
    // Checks the table against the recording before the run is tried, so a regenerated
    // reference.json that changed its verdict is reported as that and not as a fault in the
    // extraction.
    ASSERT_EQ(reference_outcome, row.reference)
        << "the reference reader now says " << reference.dump();

    const fs::path destination = path("unpacked");
    fs::create_directories(destination);
    std::optional<std::string> refusal;
    // Handlers are tried in order, so the specific one stands first. An archive taken for damaged
    // fails the test even in a row that expects a refusal: unsupported and damaged must stay
    // distinct.
    try {
        extract_patch_archive(corpus_path(row.archive), destination);
    } catch (const UnreadableArchiveError& error) {
        FAIL() << "read as a damaged archive: " << error.what();
    } catch (const std::exception& error) {
        refusal = error.what();
    }
    // Whether a message is present decides, not its text: a refusal with an empty message still
    // counts as one.
    ASSERT_EQ(refusal ? kRefused : kExtracted, row.ours) << refusal.value_or("");

    if (row.ours == kRefused) {
        EXPECT_TRUE(refusal->starts_with("Unsupported ZIP compression method")) << *refusal;
        EXPECT_EQ(tree_lines(destination), Lines{}) << "written before the refusal";
        return;
    }
    const Lines ours = tree_lines(destination);
    EXPECT_EQ(ours, expected_tree());
    // Keeps the difference texts true: once both readers give the same tree, the row fails until
    // its text is dropped. Where the reference refused, there is no tree to compare with.
    if (row.difference != nullptr && reference_outcome == kExtracted) {
        EXPECT_NE(ours, lines_of(reference.at("tree"))) << "no longer differs: " << row.difference;
    }
}

// The whole run over the archive as a patch: success copies the top-level files; a refusal is
// reported like any other member that cannot be read, with nothing in the output folder.
TEST_P(ZipCorpusTest, WholeRunEndsAsTheTableSays) {
    const CorpusRow& row = GetParam();
    const std::string password = "corpus password";
    encode_patch(corpus_path(row.archive), path("patch.dat"), password);
    fs::create_directories(path("sour"));

    ConfigJson plan = ConfigJson::object();
    Lines copied;
    if (row.ours == kExtracted) {
        for (const std::string& line : expected_tree()) {
            // The last space parts name from checksum, since a name may hold spaces and an MD5 in
            // hex cannot: "read me.txt <md5>" gives "read me.txt". The slash test drops folders,
            // which end in one, and files inside folders.
            const auto space = line.rfind(' ');
            if (space != std::string::npos && line.find('/') == std::string::npos) {
                plan[line.substr(0, space)] = "";
                // The whole line is kept, checksum included, so the output is compared by content
                // too. The lines come from a sorted list and keep that order, as tree_lines() will
                // return them.
                copied.push_back(line);
            }
        }
        // With no top-level file the plan would be empty, and the run would end before it reached
        // the archive.
        ASSERT_FALSE(copied.empty());
    } else {
        plan["absent.txt"] = "";  // a plan that writes nothing is refused before decoding
    }

    NotesReporter reporter;
    apply_patch_process({path_to_utf8(path("patch.dat")), path_to_utf8(path("sour")),
                         path_to_utf8(path("chinese")), password},
                        typed_config(ConfigJson{{"output_structure", plan}}), reporter);

    EXPECT_EQ(reporter.finish_count(), 1);
    if (row.ours == kExtracted) {
        EXPECT_EQ(reporter.errors(), (std::vector<std::pair<std::string, std::string>>{}));
        EXPECT_EQ(reporter.infos(),
                  (std::vector<std::pair<std::string, std::string>>{{"成功", "补丁应用成功！"}}));
        EXPECT_EQ(tree_lines(path("chinese")), copied);
    } else {
        ASSERT_EQ(reporter.errors().size(), 1u);
        EXPECT_EQ(reporter.errors()[0].first, "未知错误");
        const std::string message = reporter.errors()[0].second;
        EXPECT_TRUE(message.starts_with("应用补丁时发生错误:\n补丁中有无法解压的文件")) << message;
        // the library's own English stays in the details
        EXPECT_EQ(message.find("Unsupported ZIP compression method"), std::string::npos) << message;
        ASSERT_EQ(reporter.shown_notes.size(), 1u);
        EXPECT_NE(
            reporter.shown_notes[0].details.find("错误信息: Unsupported ZIP compression method"),
            std::string::npos);
        // The test never creates this folder itself, so its absence shows that the refused run did
        // not leave even an empty one.
        EXPECT_FALSE(fs::exists(path("chinese")));
    }
}

INSTANTIATE_TEST_SUITE_P(Producers, ZipCorpusTest, ::testing::ValuesIn(kCorpus),
                         [](const auto& info) {
                             // GoogleTest accepts only letters, digits and underscores here, and
                             // each name once: "7zip_lzma.zip" becomes "7zip_lzma". Two archives
                             // that differ only after the first dot would clash.
                             std::string name = info.param.archive;
                             return name.substr(0, name.find('.'));
                         });

// Every archive in the corpus has its row, so none is left unjudged.
TEST(ZipCorpusTable, CoversEveryRecordedArchive) {
    Lines in_table;
    for (const CorpusRow& row : kCorpus) {
        in_table.push_back(row.archive);
    }
    std::sort(in_table.begin(), in_table.end());
    Lines recorded;
    for (const auto& [name, entry] : recorded_archives().items()) {
        recorded.push_back(name);
    }
    std::sort(recorded.begin(), recorded.end());
    // Equality works both ways: it also catches a row with no recorded entry and an archive listed
    // twice.
    EXPECT_EQ(in_table, recorded);
}

}  // namespace
}  // namespace patch_app::testing

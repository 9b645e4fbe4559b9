// make_demo_data: writes the bundled demo's sample data, always the same bytes.
//   make_demo_data DIR  ->  DIR/sour (the data as users have it), DIR/modded (after modding),
//                           DIR/sour2 (the same game at a later update level, which the same patch
//                           serves) and DIR/modded2 (what the patch makes of it)

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/dat_archive.hpp"
#include "engine/dat_index.hpp"
#include "engine/file_io.hpp"
#include "sample_data/pseudo_random.hpp"

namespace {

namespace fs = std::filesystem;
using patch_app::File;
// bytes that look like compressed game data and never repeat between seeds
using patch_app::pseudo_random_bytes;

using Entries = std::vector<std::pair<std::string, std::string>>;

void write_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    File file = File::create_for_writing(path);
    file.write(std::as_bytes(std::span(bytes)));
    file.close();
}

// Stores the lowest byte first: the value 0x0102 with width 4 becomes 02 01 00 00. The string must
// already reach to at + width, as nothing is grown or checked here.
void put_le(std::string& bytes, std::size_t at, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) {
        bytes[at + static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xff);
    }
}

// A "PS_FS_V1" archive with its data from the first 512-byte boundary after the table on, every
// entry aligned to 512, as the game's own packer lays them out.
void write_archive(const fs::path& path, const Entries& entries) {
    const auto count = static_cast<std::int64_t>(entries.size());
    // The number of entries has to be known first, because it sets where the table ends and so
    // where the data may begin.
    patch_app::DatLayout layout(count, patch_app::dat_align_up(patch_app::dat_table_end(count)));
    std::vector<std::int64_t> offsets;
    for (const auto& [name, data] : entries) {
        offsets.push_back(layout.place(static_cast<std::int64_t>(data.size())).value());
    }
    // Filled with zeros up to the end of the layout, so the gaps between entries and the unused
    // bytes of each name field need no writing of their own and are the same on every run.
    std::string bytes(static_cast<std::size_t>(layout.end()), '\0');
    std::memcpy(bytes.data(), patch_app::kDatSignature.data(), patch_app::kDatSignature.size());
    put_le(bytes, 8, entries.size(), 4);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // A record holds the name at 0, the length at 48 and the offset at 56. A name must
        // therefore fit in 48 bytes, or the length would overwrite its end; "script/scene001.txt"
        // takes 19.
        const auto record =
            static_cast<std::size_t>(patch_app::dat_record_offset(static_cast<std::int64_t>(i)));
        std::memcpy(bytes.data() + record, entries[i].first.data(), entries[i].first.size());
        put_le(bytes, record + 48, entries[i].second.size(), 8);
        put_le(bytes, record + 56, static_cast<std::uint64_t>(offsets[i]), 8);
        std::memcpy(bytes.data() + offsets[i], entries[i].second.data(), entries[i].second.size());
    }
    write_file(path, bytes);
}

// The modded archive is what the tool itself would rebuild, so that the patch can rebuild it.
void write_modded_archive(const fs::path& original, const fs::path& modded,
                          const fs::path& work_dir, const Entries& replacements) {
    // Clears what an interrupted run may have left, so that no stray file ends up among the
    // replacements.
    fs::remove_all(work_dir);
    for (const auto& [name, data] : replacements) {
        write_file(work_dir / name, data);
    }
    // Needed when there are no replacements, as write_file has then created no folder.
    fs::create_directories(work_dir);
    fs::create_directories(modded.parent_path());
    const patch_app::RebuildResult result = patch_app::rebuild_dat(original, modded, work_dir);
    // Removed before the result is examined, so a rebuild that reports failure does not leave the
    // folder behind either.
    fs::remove_all(work_dir);
    if (!result.success) {
        throw std::runtime_error("Cannot write '" + patch_app::path_to_utf8(modded) +
                                 "': " + result.message);
    }
}

std::string scene_text(int scene, bool translated) {
    std::string text;
    for (int line = 1; line <= 40; ++line) {
        const std::string number = std::to_string(scene) + "-" + std::to_string(line);
        text += translated ? "【第" + number + "句】勇者推开了古老的石门，远处传来钟声。\n"
                           : "[Line " + number +
                                 "] The hero pushes the old stone door; bells ring far away.\n";
    }
    return text;
}

Entries script_archive(bool translated) {
    Entries entries;
    for (int scene = 1; scene <= 12; ++scene) {
        char name[32];
        std::snprintf(name, sizeof name, "script/scene%03d.txt", scene);
        // Scenes 3, 6, 9 and 12 stay in English even in the translated set, so the mod changes 8
        // of the 12 scenes. make_second_edition relies on scene 3 being one of those left alone.
        entries.emplace_back(name, scene_text(scene, translated && scene % 3 != 0));
    }
    for (int image = 1; image <= 16; ++image) {
        char name[32];
        std::snprintf(name, sizeof name, "image/bg%02d.bin", image);
        // The sizes are deliberately uneven: image 1 has 98,304 + 37 = 98,341 bytes, which is no
        // multiple of 512, so padding follows it. The seeds 101 to 116 depend only on the image
        // number, which makes the images equal in both sets.
        entries.emplace_back(name,
                             pseudo_random_bytes(96 * 1024 + 37 * static_cast<std::size_t>(image),
                                                 100 + static_cast<std::uint64_t>(image)));
    }
    return entries;
}

// The second edition differs only where the mod does not reach: a scene it leaves untranslated
// was corrected, and the font archive was packed in another order.
void make_second_edition(const fs::path& demo_dir, const Entries& script, const Entries& translated,
                         const Entries& fonts, const Entries& new_fonts) {
    const fs::path sour = demo_dir / "sour";
    const fs::path modded = demo_dir / "modded";
    const fs::path sour2 = demo_dir / "sour2";
    const fs::path modded2 = demo_dir / "modded2";
    // Copies both finished trees, so the first edition must be complete by now. Only the two
    // archives below are then written anew; the other files stay equal in both editions.
    fs::copy(sour, sour2, fs::copy_options::recursive);
    fs::copy(modded, modded2, fs::copy_options::recursive);

    Entries corrected = script;
    for (auto& [name, data] : corrected) {
        // This scene is not among the replacements, so its extra line has to survive the rebuild
        // and appear in modded2 as well.
        if (name == "script/scene003.txt") {
            data += "[Line 3-41] (1.1) The bells fall silent.\n";
        }
    }
    const fs::path work_dir = demo_dir / "replacements";
    write_archive(sour2 / "data.dat", corrected);
    // The copied archive is the first edition's result. It makes way for one rebuilt from the
    // second edition's own archive with the same replacements.
    fs::remove(modded2 / "data.dat");
    write_modded_archive(sour2 / "data.dat", modded2 / "data.dat", work_dir, translated);

    // Reverse iterators put font/small.fnt before font/main.fnt, so the changed entry sits at
    // another index and offset than in the first edition while its name and bytes stay the same.
    write_archive(sour2 / "font.dat", Entries(fonts.rbegin(), fonts.rend()));
    fs::remove(modded2 / "font.dat");
    write_modded_archive(sour2 / "font.dat", modded2 / "font.dat", work_dir, new_fonts);
}

void make_demo(const fs::path& demo_dir) {
    const fs::path sour = demo_dir / "sour";
    const fs::path modded = demo_dir / "modded";
    // Starting from empty folders matters for the copy_file calls below, which fail when the
    // target already exists.
    for (const char* folder : {"sour", "modded", "sour2", "modded2"}) {
        fs::remove_all(demo_dir / folder);
    }

    const Entries script = script_archive(false);
    write_archive(sour / "data.dat", script);
    Entries translated;
    for (const auto& entry : script_archive(true)) {
        // Compares name and data together, so only entries that really changed are kept: the 8
        // translated scenes, without the images and the 4 scenes left in English.
        if (std::find(script.begin(), script.end(), entry) == script.end()) {
            translated.push_back(entry);
        }
    }
    const fs::path work_dir = demo_dir / "replacements";
    write_modded_archive(sour / "data.dat", modded / "data.dat", work_dir, translated);

    const Entries fonts = {{"font/main.fnt", pseudo_random_bytes(200 * 1024, 7)},
                           {"font/small.fnt", pseudo_random_bytes(60 * 1024, 8)}};
    // The new main font grows from 200 KiB to 900 KiB, so it cannot fit in the old entry's space,
    // while font/small.fnt is not replaced at all.
    const Entries new_fonts = {{"font/main.fnt", pseudo_random_bytes(900 * 1024, 9)}};
    write_archive(sour / "font.dat", fonts);
    write_modded_archive(sour / "font.dat", modded / "font.dat", work_dir, new_fonts);

    Entries sound;
    for (int track = 1; track <= 8; ++track) {
        sound.emplace_back(
            "bgm/track" + std::to_string(track) + ".ogg",
            pseudo_random_bytes(128 * 1024, 200 + static_cast<std::uint64_t>(track)));
    }
    write_archive(sour / "sound.dat", sound);
    fs::create_directories(modded);
    // The same bytes on both sides: an archive that the mod does not change.
    fs::copy_file(sour / "sound.dat", modded / "sound.dat");

    const std::string settings = "[display]\nwidth=1280\nheight=720\n";
    write_file(sour / "config.ini", settings + "[text]\nlanguage=en\nfont=font/main.fnt\n");
    write_file(modded / "config.ini", settings + "[text]\nlanguage=zh-CN\nfont=font/main.fnt\n");
    write_file(sour / "movie" / "credits.txt", "Staff\nDirector: A. Example\n");
    write_file(modded / "movie" / "credits.txt", "Staff\nDirector: A. Example\n汉化：示例汉化组\n");
    write_file(sour / "movie" / "intro.bin", pseudo_random_bytes(300 * 1024, 300));
    // copy_file creates no folders; modded/movie exists because credits.txt was written there just
    // before.
    fs::copy_file(sour / "movie" / "intro.bin", modded / "movie" / "intro.bin");
    // Has no counterpart in sour, which gives the demo a file that the mod adds.
    write_file(modded / "movie" / "subtitles_zh.txt", "00:00:01 很久很久以前……\n");

    // Has to come last, since it copies the sour and modded folders as they stand at this point.
    make_second_edition(demo_dir, script, translated, fonts, new_fonts);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(
            stderr,
            "Usage: make_demo_data DIR\n"
            "Writes DIR/sour, DIR/modded and a second edition, DIR/sour2 and DIR/modded2.\n");
        return 2;
    }
    // A failure while writing ends with exit code 1 and its message, apart from the 2 for a wrong
    // number of arguments, so a calling script can tell them apart.
    try {
        make_demo(fs::path(argv[1]));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "make_demo_data: %s\n", error.what());
        return 1;
    }
    return 0;
}

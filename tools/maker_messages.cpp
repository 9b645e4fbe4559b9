/*
 * Turns a MakerText key into the words patch_maker shows, in Chinese or in English. A constant
 * table holds both texts of each message in enum order, and a compile-time check keeps it that
 * way, so a lookup is plain indexing. maker_text reads the process-wide language once, fetches the
 * raw text through maker_template and fills in the named placeholders in one pass.
 * set_maker_language changes that shared language for later calls; strings already built stay as
 * they are. language_of_locale_variables merely works out a language from its arguments, and its
 * answer has no effect until it is handed to set_maker_language.
 */
#include "tools/maker_messages.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>

namespace patch_app {
namespace {

// One row of the table. The views point at string literals, which live as long as the program, so
// maker_template can return them without copying and callers may keep them.
struct Entry {
    // Read by table_in_key_order alone: lookups go by the row's position and never compare this
    // field.
    MakerText key;
    // The two texts may name their placeholders in a different order, since maker_text finds
    // values by name. In edition_entry_differs, for example, {file} comes before {entry} here and
    // after it in the English text.
    std::string_view chinese;
    std::string_view english;
};

using enum MakerText;

// Placeholders are "{name}"; both texts of an entry use the same ones.
constexpr Entry kTexts[] = {
    {nothing_written, "未写入任何文件。", "Nothing was written."},
    {password_file_unreadable, "无法读取密码文件 “{file}”",
     "Cannot read the password file '{file}'"},
    {distribution_ready, "补丁发布包已生成：“{folder}”。",
     "The distribution is ready in '{folder}'."},
    {distribution_ready_without_app, "补丁发布包已生成：“{folder}”。请把 patch_app 程序放进去。",
     "The distribution is ready in '{folder}'. Add the patch_app program to it."},
    {password_guards_little,
     "注意：密码只防止补丁被误用、或被没有说明的人应用，不能为补丁内容保密：拿到补丁文件的"
     "人都能还原出密码和内容。",
     "Note: the password only keeps the patch from being applied by mistake or without its "
     "readme; it keeps nothing secret: anyone with the patch file can work out the password and "
     "the contents."},
    {editions_served, "此补丁适用于以下版本：{names}", "The patch serves these editions: {names}"},
    {list_separator, "、", ", "},
    {app_default_missing,
     "patch_maker 所在的目录中没有 “{file}”，发布包中将不含补丁应用工具。"
     "请用 --app FILE 指定它，或用 --no-app 明确不放入。",
     "'{file}' is not beside patch_maker, so the distribution is made without the tool's "
     "program. Name it with --app FILE, or leave it out on purpose with --no-app."},
    {warning_prefix, "警告：", "warning: "},
    {usage,
     "用法：patch_maker --original DIR [--edition NAME] --modded DIR --out DIST\n"
     "                  --password-file FILE [--original DIR --edition NAME]...\n"
     "                  [--title TEXT] [--readme FILE] [--patch-name NAME]\n"
     "                  [--default-source-dir DIR] [--default-target-dir DIR]\n"
     "                  [--app FILE | --no-app] [--lang zh|en]\n"
     "\n"
     "比较原始数据目录与 MOD 后的数据目录，在 DIST（必须不存在或是空目录）中生成补丁\n"
     "发布包：用密码编码的补丁、patch_app_config.json、补丁应用工具，以及指定 --readme\n"
     "时的 readme.txt。报告成功之前，会先把补丁应用到每个原始目录，并将结果与 MOD 目录\n"
     "（其他版本则与应得的文件）逐一比较。\n"
     "\n"
     "  --original DIR          用户手中的原始数据文件（只读）。可以为补丁要适用的每个版本\n"
     "                          （商店、更新）各给一次；一个补丁不能适用于全部版本时，会说明\n"
     "                          原因\n"
     "  --edition NAME          紧跟在 --original DIR 之后，给这个版本起名；给出多个\n"
     "                          --original 时，每个都必须有名字\n"
     "  --modded DIR            MOD 后的同一批文件（只读），由第一个 --original 改成\n"
     "  --out DIST              要创建的发布包文件夹\n"
     "  --password-file FILE    密码：FILE 的第一行；为 - 时从标准输入读取\n"
     "  --title TEXT            窗口标题（默认：{title}）\n"
     "  --readme FILE           在窗口中显示的 UTF-8 文本，复制为 readme.txt\n"
     "  --patch-name NAME       补丁文件名（默认：{patch_name}）\n"
     "  --default-source-dir DIR, --default-target-dir DIR\n"
     "                          窗口中预设的源数据目录和输出目录（默认：{source_dir} 和\n"
     "                          {target_dir}）\n"
     "  --app FILE              放入 DIST 的补丁应用工具，保留其文件名（默认：patch_maker\n"
     "                          所在目录中的 {app}；那里没有时，发布包中不含它，并给出警告）\n"
     "  --no-app                不放入补丁应用工具\n"
     "  --lang zh|en            提示信息的语言（默认：系统语言为中文时用中文，否则用英文）\n"
     "  --version               显示版本\n",
     "Usage: patch_maker --original DIR [--edition NAME] --modded DIR --out DIST\n"
     "                   --password-file FILE [--original DIR --edition NAME]...\n"
     "                   [--title TEXT] [--readme FILE] [--patch-name NAME]\n"
     "                   [--default-source-dir DIR] [--default-target-dir DIR]\n"
     "                   [--app FILE | --no-app] [--lang zh|en]\n"
     "\n"
     "Compares the original data folder with the modded one and writes a patch\n"
     "distribution into DIST (which must not exist, or be empty): the encoded patch,\n"
     "patch_app_config.json, the tool's program and, with --readme, readme.txt. Before\n"
     "it reports success it applies the patch to each original folder and compares the\n"
     "result with the modded folder (for further editions, with what it should give).\n"
     "\n"
     "  --original DIR          the data files as users have them (only read). Give it once\n"
     "                          for each edition (store, update level) the patch is to\n"
     "                          serve; where one patch cannot serve them all, patch_maker\n"
     "                          says why\n"
     "  --edition NAME          right after an --original DIR: the name of that edition;\n"
     "                          with several --original, each needs one\n"
     "  --modded DIR            the same files after modding (only read), made from the\n"
     "                          first --original\n"
     "  --out DIST              the distribution folder to create\n"
     "  --password-file FILE    the password: the first line of FILE, or of standard\n"
     "                          input with '-'\n"
     "  --title TEXT            window title (default: {title})\n"
     "  --readme FILE           UTF-8 text shown in the window, copied as readme.txt\n"
     "  --patch-name NAME       file name of the patch (default: {patch_name})\n"
     "  --default-source-dir DIR, --default-target-dir DIR\n"
     "                          the window's initial folders (default: {source_dir} and\n"
     "                          {target_dir})\n"
     "  --app FILE              the tool's program, put into DIST under its own name\n"
     "                          (default: {app} from the folder patch_maker lies in;\n"
     "                          when it is not there, DIST is made without it, with a\n"
     "                          warning)\n"
     "  --no-app                leave the tool's program out\n"
     "  --lang zh|en            the language of these messages (default: Chinese when\n"
     "                          the system's language is Chinese, English otherwise)\n"
     "  --version               show the version\n"},
    {option_password_on_command_line,
     "密码不能写在命令行上，因为同一台电脑的其他用户能看到它：请把密码写进文件并使用 "
     "--password-file FILE，或用 --password-file - 手动输入",
     "the password is never given on the command line, where other users of the computer can "
     "see it: put it in a file and use --password-file FILE, or --password-file - to type it"},
    {option_unknown, "未知的参数：{argument}", "unknown argument '{argument}'"},
    {option_needs_value, "{option} 缺少值", "{option} needs a value"},
    {option_needs_nonempty_value, "{option} 的值不能为空",
     "{option} needs a value that is not empty"},
    {option_missing, "缺少 {options}", "missing {options}"},
    {option_lang_value, "--lang 只能是 zh 或 en，不能是 “{value}”",
     "--lang takes zh or en, not '{value}'"},
    {option_app_conflict, "--app 和 --no-app 不能同时使用",
     "--app and --no-app exclude each other"},
    {option_edition_misplaced, "--edition 必须紧跟在它所命名的 --original DIR 之后",
     "--edition must come right after the --original DIR it names"},
    {option_edition_names_needed,
     "给出多个 --original 时，每个都必须紧跟一个 --edition NAME，说明它是哪个版本",
     "with several --original, each needs an --edition NAME right after it that says which "
     "edition it is"},
    {option_edition_name_repeated, "有两个版本都叫 “{name}”；请给每个版本起不同的名字",
     "two editions are named '{name}'; give each a name of its own"},
    {password_unreadable, "无法读取密码", "Cannot read the password"},
    {password_empty_first_line, "密码为空：密码文件的第一行必须是密码",
     "The password is empty: the first line of the password file must hold it"},
    {password_not_utf8, "密码不是 UTF-8 文本，用户无法在窗口中输入它；请把密码文件另存为 UTF-8",
     "The password is not UTF-8 text, so nobody could type it in the window; save the password "
     "file as UTF-8"},

    {password_empty, "密码为空", "The password is empty"},
    {work_folder_failed, "无法在 “{folder}” 旁边创建工作目录",
     "Cannot create a work folder beside '{folder}'"},
    {original_folder, "原始目录", "original folder"},
    {modded_folder, "MOD 目录", "modded folder"},
    {folder_missing, "{folder_kind} “{folder}” 不存在或不是目录",
     "The {folder_kind} '{folder}' does not exist or is not a folder"},
    {out_dir_not_empty,
     "发布包文件夹 “{folder}” "
     "已存在且不是空文件夹。请换一个新的或空的文件夹（不会覆盖任何已有文件）。",
     "The distribution folder '{folder}' already exists and is not an empty folder; choose a new "
     "folder, nothing is overwritten"},
    {out_dir_parent_missing, "要在其中创建发布包文件夹的目录 “{folder}” 不存在",
     "The folder '{folder}', in which the distribution folder is to be made, does not exist"},
    {out_dir_inside_data, "发布包文件夹 “{folder}” 必须位于原始目录和 MOD 目录之外",
     "The distribution folder '{folder}' must lie outside the original and the modded folder"},
    {patch_name_not_plain, "补丁文件名 “{name}” 必须是 Windows 能使用的单纯文件名（不含目录）",
     "The patch name '{name}' must be a plain file name that Windows can hold"},
    {patch_name_taken, "补丁文件名 “{name}” 与发布包自带的 {taken} 重名；请换一个",
     "The patch name '{name}' is taken by the distribution's own {taken}; choose another"},
    {readme_unreadable, "无法读取说明文件 “{file}”", "Cannot read the readme '{file}'"},
    {readme_not_utf8, "说明文件 “{file}” 不是 UTF-8 文本，窗口会在说明处显示错误；请另存为 UTF-8",
     "The readme '{file}' is not UTF-8 text, and the window would show an error in its place; "
     "save it as UTF-8"},
    {text_not_utf8, "文字 “{text}” 不是 UTF-8 编码", "The text '{text}' is not UTF-8"},
    {app_missing, "补丁应用工具 “{file}” 不存在或不是文件",
     "The tool's program '{file}' does not exist or is not a file"},
    {licence_missing,
     "找不到 {file}：放入补丁应用工具时，必须一起放入 LICENSE.txt 和 THIRD_PARTY_NOTICES.txt"
     "（下载包里它们和程序在同一个文件夹）。请把它们放到 “{folder}”，或用 --no-app 不放入程序",
     "{file} is missing: the tool's program goes into a distribution only with LICENSE.txt and "
     "THIRD_PARTY_NOTICES.txt (the download has them beside the program). Put them in '{folder}', "
     "or leave the program out with --no-app"},
    {app_name_not_plain, "补丁应用工具的文件名 “{name}” 在 Windows 上无法使用；请改名",
     "The tool's program '{name}' has a name that Windows cannot hold; rename it"},
    {app_name_taken, "补丁应用工具 “{name}” 与发布包中的 {taken} 重名；请改名",
     "The tool's program '{name}' has the name of the distribution's {taken}; rename it"},
    {step_source_checksums, "正在计算需要重打包的数据包的校验值",
     "Computing the checksums of the archives to rebuild"},
    {step_output_checksums, "正在计算补丁将写出的文件的校验值",
     "Computing the checksums of the files the patch writes"},
    {step_password_hidden, "正在确认密码没有以明文出现",
     "Making sure the password is nowhere in the clear"},
    {step_write_archive, "正在写入补丁压缩包", "Writing the patch archive"},
    {step_encode, "正在用密码编码补丁", "Encoding the patch with the password"},
    {step_copy_app, "正在放入补丁应用工具 {name}", "Adding the tool's program {name}"},
    {readme_tells_password, "readme.txt 中写着密码：拿到发布包的人都能在那里读到它",
     "readme.txt tells the password: everyone who has the distribution can read it there"},
    {password_in_patch,
     "密码会以明文出现在 {name} 中：补丁压缩包里有成串的零字节，按密码编码后正是密码本身。"
     "请换一个更长的密码（12 个字符或以上）。",
     "The password would stand in the clear in {name}: the patch archive holds runs of zero "
     "bytes, which the key turns into the password itself. Choose a longer password (12 "
     "characters or more)."},
    {password_in_config, "密码会以明文出现在 {name} 中（在标题、目录名或文件名里）；请换一个密码",
     "The password would stand in the clear in {name} (in the title, a folder or a file name); "
     "choose another password"},

    {step_check_apply, "正在自检补丁：像用户那样把它应用到原始目录",
     "Checking the patch: applying it to the original folder as a user would"},
    {step_check_compare, "正在自检补丁：将输出与 MOD 目录比较",
     "Checking the patch: comparing its output with the modded folder"},
    {check_run_failed, "新补丁自检失败：应用到原始目录时没有成功。工具显示：{summary}",
     "The check of the new patch failed: applied to the original folder, it did not end in "
     "success. The tool showed:{summary}"},
    {check_box_error, "错误 \"{title}\"：{message}", "error \"{title}\": {message}"},
    {check_box_info, "提示 \"{title}\"：{message}", "info \"{title}\": {message}"},
    {check_no_message, "没有任何提示（最后的状态为 \"{status}\"）",
     " no message (last status \"{status}\")"},
    {check_differs, "新补丁自检失败：{difference}",
     "The check of the new patch failed: {difference}"},
    {step_check_apply_edition, "正在自检补丁：像用户那样把它应用到版本 “{edition}”",
     "Checking the patch: applying it to edition '{edition}' as a user would"},
    {step_check_compare_edition, "正在自检补丁：将版本 “{edition}” 的输出与应得的文件比较",
     "Checking the patch: comparing the output for edition '{edition}' with what it should be"},
    {check_run_failed_edition,
     "新补丁自检失败：应用到版本 “{edition}” 时没有成功。工具显示：{summary}",
     "The check of the new patch failed: applied to edition '{edition}', it did not end in "
     "success. The tool showed:{summary}"},
    {check_differs_edition, "新补丁自检失败（版本 “{edition}”）：{difference}",
     "The check of the new patch failed for edition '{edition}': {difference}"},
    {output_missing, "输出中缺少 “{file}”", "'{file}' is missing from the output"},
    {output_rebuilt_differs, "重打包得到的 “{file}” 不同：{difference}",
     "the rebuilt '{file}' differs: {difference}"},
    {output_file_differs, "“{file}” 与 MOD 目录中的文件从第 {offset} 字节（从 0 数起）开始不同",
     "'{file}' differs from the modded file at byte {offset}"},
    {output_unplanned, "输出中有计划之外的 “{file}”",
     "the output holds '{file}', which was not planned"},
    {archive_table_unreadable, "无法读取其条目表：{error}",
     "its entry table cannot be read: {error}"},
    {archive_header_differs, "文件头不同", "the header differs"},
    {archive_entry_count_differs, "它有 {count} 个条目，应为 {expected} 个",
     "it has {count} entries instead of {expected}"},
    {archive_record_differs, "{entry} 的条目表记录不同", "the table record of {entry} differs"},
    {archive_bytes_before_differ, "{entry} 之前的字节不同", "the bytes before {entry} differ"},
    {archive_data_differs, "{entry} 的数据不同", "the data of {entry} differs"},
    {archive_bytes_after_differ, "最后一个条目之后的字节不同",
     "the bytes after the last entry differ"},
    {entry_label, "条目 {index} \"{name}\"", "entry {index} \"{name}\""},

    {step_compare, "正在比较原始目录和 MOD 目录", "Comparing the original and the modded folder"},
    {folder_unreadable, "无法读取{folder_kind} “{folder}”：{reason}",
     "Cannot read the {folder_kind} '{folder}': {reason}"},
    {folder_link, "{folder_kind}中的 “{file}” 是指向目录的链接；请换成真正的目录",
     "'{file}' in the {folder_kind} is a link to a folder; replace it with a real folder"},
    {not_file_or_folder, "{folder_kind}中的 “{file}” 既不是文件也不是目录",
     "'{file}' in the {folder_kind} is neither a file nor a folder"},
    {name_not_utf8, "“{file}”：文件名不是 UTF-8 文本；请改名",
     "'{file}': the name is not UTF-8 text; rename it"},
    {name_not_windows,
     "“{file}”：这个名称在 Windows 上无法使用（含保留字符或保留名称，或以点、空格结尾）；请改名",
     "'{file}': the name cannot be used on Windows (reserved characters or names, or a trailing "
     "dot or space); rename it"},
    {nested_archive_copied,
     "“{file}” 将整个复制：只有数据目录顶层的数据包才能重打包，因为工具只从那里读取用户的数据包",
     "'{file}' is copied whole: only archives at the top of the data folder can be rebuilt, "
     "since the tool reads the user's archive from there"},
    {archive_copied_instead, "“{file}” 将整个复制，不重打包：{reason}",
     "'{file}' is copied whole instead of rebuilt: {reason}"},
    {deleted_files,
     "原始目录中有 {count} 个文件在 MOD 目录中不存在。补丁无法删除文件：用户手中的这些文件会保留。",
     "{count} file(s) of the original folder are missing from the modded folder. A patch cannot "
     "delete files: users keep their copies."},
    {deleted_files_more, "另有 {count} 个", "and {count} more"},
    {names_collide,
     "“{first}” 和 “{second}” 在补丁中都会存为 “{name}”：补丁只按文件名（不含目录）保存每个改动"
     "的文件，所以两个改动的文件不能同名（不区分大小写）；请把其中一个改名",
     "'{first}' and '{second}' would both be stored as '{name}': the patch keeps every changed "
     "file under its bare name, so two changed files may not share a name (letter case aside); "
     "rename one of them"},
    {rebuild_folder_taken,
     "“{file}” 将整个复制，不重打包：它在补丁中的目录 “{folder}” 已被另一个文件占用",
     "'{file}' is copied whole instead of rebuilt: its folder in the patch, '{folder}', is taken "
     "by another file"},
    {nothing_to_patch, "MOD 目录中没有新增或改动的文件：没有可以做成补丁的内容",
     "The modded folder holds no new or changed file: there is nothing to patch"},

    {original_archive, "原始数据包", "original archive"},
    {modded_archive, "MOD 数据包", "modded archive"},
    {archive_kind_table_unreadable, "无法读取{archive_kind}的条目表：{error}",
     "the {archive_kind}'s table cannot be read: {error}"},
    {layout_not_rebuilt, "MOD 数据包的布局与重打包写出的数据包不同（{layout}）",
     "the modded archive is not laid out as the rebuild writes archives ({layout})"},
    {layout_unused_field, "第 12-15 字节不全为零", "its bytes 12-15 are not zero"},
    {layout_bytes_after_header, "文件头之后还有字节", "it holds bytes after its header"},
    {layout_beyond_address, "{entry} 的数据会超出数据包能寻址的范围",
     "the data of {entry} would end beyond what an archive can address"},
    {layout_offset, "{entry} 的数据从 {offset} 开始，而重打包会把它放在 {expected}",
     "the data of {entry} starts at {offset}, where the rebuild puts it at {expected}"},
    {layout_gap, "{entry} 之前的间隙不全为零", "the gap before {entry} is not zero"},
    {layout_end, "文件没有在最后一个条目的数据处结束",
     "it does not end where its last entry's data ends"},
    {conflict_case, "{first} 和 {second} 的名称只有大小写不同",
     "the names of {first} and {second} differ only in case"},
    {conflict_data, "{first} 和 {second} 名称相同，但数据不同",
     "{first} and {second} share a name but hold different data"},
    {conflict_folder, "重打包时会为 {entry} 找到一个目录",
     "the rebuild would find a folder for {entry}"},
    {conflict_new_data, "重打包时会把 {other} 的新数据给 {entry}",
     "the rebuild would give {entry} the new data of {other}"},
    {entry_count_differs, "“{file}”：MOD 数据包有 {count} 个条目，原始数据包有 {expected} 个",
     "'{file}': the modded archive has {count} entries, the original {expected}"},
    {entry_name_differs,
     "“{file}”：条目 {index} 在原始数据包中是 \"{original}\"，在 MOD 数据包中是 \"{modded}\"",
     "'{file}': entry {index} is \"{original}\" in the original and \"{modded}\" in the modded "
     "archive"},
    {entry_list_advice,
     "。补丁只能替换已有条目的数据，不能增加、删除、重命名条目或调整其顺序。"
     "请按原始数据包的条目列表重新打包 MOD 数据包。",
     ". A patch can only replace the data of existing entries; it cannot add, remove, rename or "
     "reorder them. Rebuild the modded archive with the original's entry list."},
    {name_none, "的名称为空", "has no name that the rebuild can look up"},
    {name_nul, "的名称中含有 NUL 字节", "holds a NUL byte inside its name"},
    {name_backslash, "的名称中含有反斜杠，而只有 Windows 把它当作目录分隔符",
     "holds a backslash, which only Windows reads as a folder separator"},
    {name_absolute, "的名称是绝对路径", "has an absolute path for a name"},
    {name_climbs, "的名称会跳出数据包的目录", "has a name that climbs out of the archive's folder"},
    {name_no_file, "的名称不指向任何文件", "has a name that names no file"},
    {name_not_windows_file, "的名称在 Windows 上不能用作文件名",
     "has a name that Windows cannot hold as a file name"},
    {changed_entry_unfindable, "“{file}”：改动的{entry}{problem}，重打包时会找不到它的新数据",
     "'{file}': the changed {entry} {problem}, so the rebuild could not find its new data"},

    {zip_start_no_memory, "无法开始写入补丁压缩包：内存不足",
     "Cannot start the patch archive: out of memory"},
    {zip_add_no_memory, "无法向补丁压缩包添加内容：内存不足",
     "Cannot add to the patch archive: out of memory"},
    {zip_write_failed, "无法写入补丁压缩包 “{file}”：{reason}",
     "Cannot write the patch archive '{file}': {reason}"},
    {zip_unknown_error, "未知错误", "unknown error"},
    {changed_while_making, "“{file}” 在制作补丁期间被改动了：{reason}",
     "'{file}' changed while the patch was being made: {reason}"},

    {step_edition_check, "正在检查补丁能否用于版本 “{edition}”",
     "Checking that the patch serves edition '{edition}'"},
    {step_edition_outputs, "正在算出补丁为版本 “{edition}” 写出的文件",
     "Working out the files the patch writes for edition '{edition}'"},
    {edition_archive_missing, "版本 “{edition}” 中没有 “{file}”，而补丁要重打包它",
     "Edition '{edition}' has no '{file}', which the patch rebuilds"},
    {edition_archive_unreadable, "无法读取版本 “{edition}” 的 “{file}” 的条目表：{error}",
     "The entry table of '{file}' in edition '{edition}' cannot be read: {error}"},
    {edition_entry_differs,
     "版本 “{edition}” 的 “{file}” 中，{entry} 与第一个原始目录中的不同，而补丁会替换它："
     "补丁只带着对第一个版本所做的改动，放到这个版本上会盖住不同的数据。"
     "请为这个版本另外制作补丁。",
     "In edition '{edition}', {entry} of '{file}' differs from the first original folder's, and "
     "the patch replaces it: the patch carries only the change made to the first edition, which "
     "would land on other bytes here. Make a patch of its own for this edition."},
    {edition_entry_missing,
     "版本 “{edition}” 的 “{file}” 中没有 MOD 改动的{entry}，这个版本会得不到这处改动。"
     "请为这个版本另外制作补丁。",
     "Edition '{edition}''s '{file}' has no {entry}, which the mod changes, so this edition "
     "would not get that change. Make a patch of its own for this edition."},
    {edition_file_differs,
     "版本 “{edition}” 中的 “{file}” 与第一个原始目录中的不同（或只有其中一个有它），而 MOD "
     "改动了它：补丁会把为第一个版本做的文件放到这个版本中。请为这个版本另外制作补丁。",
     "In edition '{edition}', '{file}' differs from the first original folder's (or only one of "
     "them has it), and the mod changes it: the patch would put the file made for the first "
     "edition into this one. Make a patch of its own for this edition."},
    {edition_rebuild_failed, "无法为版本 “{edition}” 重打包 “{file}”：{reason}",
     "Cannot rebuild '{file}' of edition '{edition}': {reason}"},
};

// Proves at compile time that row i holds the enumerator of value i, which is what lets
// maker_template index without searching. The enumerators carry no explicit values, so they count
// up from 0 in the order they are declared. A new message therefore needs its row at the same
// place in the table as its enumerator has in MakerText.
constexpr bool table_in_key_order() {
    // The loop below cannot notice rows missing at the end, because the rows that remain would
    // still be in their places. Comparing the size with count_, which equals the number of texts
    // before it, catches that case.
    if (std::size(kTexts) != static_cast<std::size_t>(MakerText::count_)) {
        return false;
    }
    for (std::size_t i = 0; i < std::size(kTexts); ++i) {
        // A swapped, repeated or skipped row shows up here. With the rows of
        // password_file_unreadable (1) and distribution_ready (2) exchanged, i = 1 meets the key
        // value 2 and the check fails.
        if (static_cast<std::size_t>(kTexts[i].key) != i) {
            return false;
        }
    }
    return true;
}
// Stops the build when the table and the enum drift apart; without it a misplaced row would
// silently show the wrong message. It looks at keys and their number, not at the texts, so
// matching placeholders in both languages remain the job of whoever edits a row.
static_assert(table_in_key_order(), "every text once, in the order of MakerText");

// Shared by the whole process, not kept per thread. Being atomic, it can be read by one thread
// while another sets it without a data race. Texts asked for before the first set_maker_language
// come out in Chinese.
std::atomic<MakerLanguage> current_language{MakerLanguage::chinese};

// Looks at the first two letters, in either case, and at nothing after them: "zh", "zh_CN.UTF-8"
// and "ZH_TW" pass, while "en_US.UTF-8" does not.
bool is_chinese_locale(std::string_view value) {
    // The length test has to come first: a one-letter locale such as "C" has no value[1] to read,
    // and the && stops before reaching it.
    return value.size() >= 2 && (value[0] == 'z' || value[0] == 'Z') &&
           (value[1] == 'h' || value[1] == 'H');
}

}  // namespace

// Gives the language at this moment. Another thread may change it between two calls, so code that
// needs one language throughout should call this once and keep the answer, as maker_text does.
MakerLanguage maker_language() {
    return current_language.load();
}

// Takes effect for each thread's next lookup. ScopedMakerLanguage reads the old language and
// stores the new one in two separate steps, then stores the old one again at its end, so such
// scopes must nest, the last one begun ending first. Overlapping scopes in different threads would
// put back each other's values.
void set_maker_language(MakerLanguage language) {
    current_language.store(language);
}

// Takes the language as an argument and ignores current_language, so either text can be had
// without switching the process over. The view it returns refers to the table's literals and stays
// valid for the whole run.
std::string_view maker_template(MakerText key, MakerLanguage language) {
    // There is no bounds check. The static_assert guarantees a row for each real text, but count_
    // is one past the last row and must not be passed as a key.
    const Entry& entry = kTexts[static_cast<std::size_t>(key)];
    // Whatever is not Chinese gets the English text, so a third MakerLanguage value would fall
    // back to English here until the table and this choice are extended.
    return language == MakerLanguage::chinese ? entry.chinese : entry.english;
}

// Copies the template from left to right, replacing each placeholder whose name is in values. The
// search for braces runs over the template and never over the result, so braces inside an inserted
// value are not taken for placeholders. With option = "--out", "{option} needs a value" gives open
// = 0, close = 7 and the name "option"; the value is appended, at becomes 8, and the tail makes it
// "--out needs a value". The names in values must not be empty.
std::string maker_text(MakerText key,
                       std::initializer_list<std::pair<std::string_view, std::string>> values) {
    // The language is read once for the whole message, so a change made by another thread
    // meanwhile cannot mix two languages in one string.
    const std::string_view text = maker_template(key, maker_language());
    std::string result;
    // A starting size, not a limit: values longer than their placeholders make the string grow
    // beyond it.
    result.reserve(text.size());
    // Everything in the template before this position has already been dealt with in result. It
    // moves forward on each turn of the loop, which is why the loop ends.
    std::size_t at = 0;
    // A text that ends in a placeholder leaves through this condition. In "missing {options}" the
    // braces are at 8 and 16, so at becomes 17, the length of the text, and nothing is left to
    // copy.
    while (at < text.size()) {
        const std::size_t open = text.find('{', at);
        // No further placeholder can follow. The rest of the text is not lost: the append after
        // the loop adds it.
        if (open == std::string_view::npos) {
            break;
        }
        // Searching from the opening brace skips a stray closing brace in the plain text before
        // it, which is then copied like other characters.
        const std::size_t close = text.find('}', open);
        // Done before the name is looked up, so both outcomes below start with the plain text
        // already in place. Where two placeholders touch, as {entry}{problem} does in the Chinese
        // changed_entry_unfindable, the length is 0 and nothing is added.
        result.append(text.substr(at, open - at));
        // An opening brace that is never closed yields an empty name, which no named value
        // matches, so the brace is kept as text. Otherwise the name is what lies strictly between
        // the braces: with open = 8 and close = 16 that is 16 - 8 - 1 = 7 characters, "options".
        const std::string_view name = close == std::string_view::npos
                                          ? std::string_view()
                                          : text.substr(open + 1, close - open - 1);
        // A linear search is enough for the short lists given in a call. If a name is given twice,
        // the first one wins; a value whose name the text does not use is ignored without notice.
        const auto* value = std::find_if(values.begin(), values.end(),
                                         [&](const auto& pair) { return pair.first == name; });
        // A value the caller forgot does not fail: the message shows the placeholder itself, such
        // as {file}, in its place.
        if (value == values.end()) {
            // not a placeholder of this call: kept as written
            result += '{';
            // Steps past the opening brace alone, not past the closing one, so a real placeholder
            // behind a stray brace is still found. In "{ {file}" the first try reads the name "
            // {file" and fails; the search then resumes at 1 and finds {file} at 2.
            at = open + 1;
            continue;
        }
        // The same value may be inserted more than once, since each placeholder is looked up
        // afresh.
        result += value->second;
        // Continues behind the closing brace. A match on a name that is not empty means that brace
        // was found, so close is a real position here.
        at = close + 1;
    }
    // Adds what follows the last placeholder, or the whole text when there was none. Here at is at
    // most text.size(), and substr accepts a start equal to the size and gives an empty view, so a
    // text with nothing left is fine.
    result.append(text.substr(at));
    return result;
}

// Depends on its arguments alone: it neither reads the environment nor changes current_language.
// The first variable that holds something decides, even against a later Chinese one. LC_ALL "C"
// with LANG "zh_CN.UTF-8" gives English; LC_ALL unset, LC_MESSAGES empty and the same LANG give
// Chinese.
MakerLanguage language_of_locale_variables(const char* lc_all, const char* lc_messages,
                                           const char* lang) {
    // The order of this list is the precedence POSIX gives these variables; changing it would
    // change which one wins.
    for (const char* value : {lc_all, lc_messages, lang}) {
        // The null test must stay first, because the second test reads through the pointer. An
        // empty value counts as unset, and the next variable is tried.
        if (value != nullptr && *value != '\0') {
            // Returns in both cases, so a variable set to another language ends the search instead
            // of letting a later one overrule it. The string_view made here measures the text up
            // to its NUL, which is why null must already be ruled out.
            return is_chinese_locale(value) ? MakerLanguage::chinese : MakerLanguage::english;
        }
    }
    // Reached when none of the three holds anything. This default differs from the starting value
    // of current_language, which is Chinese: a process that never passes this answer to
    // set_maker_language goes on in Chinese.
    return MakerLanguage::english;
}

}  // namespace patch_app

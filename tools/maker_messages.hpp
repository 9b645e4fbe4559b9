#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace patch_app {

// The language of everything patch_maker tells its author.
enum class MakerLanguage { chinese, english };

// Every text patch_maker shows, by what it says; maker_messages.cpp holds each one in both
// languages.
enum class MakerText {
    // the program and its command line
    nothing_written,
    password_file_unreadable,
    distribution_ready,
    distribution_ready_without_app,
    password_guards_little,
    editions_served,
    list_separator,
    app_default_missing,
    warning_prefix,
    usage,
    option_password_on_command_line,
    option_unknown,
    option_needs_value,
    option_needs_nonempty_value,
    option_missing,
    option_lang_value,
    option_app_conflict,
    option_edition_misplaced,
    option_edition_names_needed,
    option_edition_name_repeated,
    password_unreadable,
    password_empty_first_line,
    password_not_utf8,
    // the distribution
    password_empty,
    work_folder_failed,
    original_folder,
    modded_folder,
    folder_missing,
    out_dir_not_empty,
    out_dir_parent_missing,
    out_dir_inside_data,
    patch_name_not_plain,
    patch_name_taken,
    readme_unreadable,
    readme_not_utf8,
    text_not_utf8,
    app_missing,
    licence_missing,
    app_name_not_plain,
    app_name_taken,
    step_source_checksums,
    step_output_checksums,
    step_password_hidden,
    step_write_archive,
    step_encode,
    step_copy_app,
    readme_tells_password,
    password_in_patch,
    password_in_config,
    // the self-check
    step_check_apply,
    step_check_compare,
    check_run_failed,
    check_box_error,
    check_box_info,
    check_no_message,
    check_differs,
    step_check_apply_edition,
    step_check_compare_edition,
    check_run_failed_edition,
    check_differs_edition,
    output_missing,
    output_rebuilt_differs,
    output_file_differs,
    output_unplanned,
    archive_table_unreadable,
    archive_header_differs,
    archive_entry_count_differs,
    archive_record_differs,
    archive_bytes_before_differ,
    archive_data_differs,
    archive_bytes_after_differ,
    entry_label,
    // comparing the folders
    step_compare,
    folder_unreadable,
    folder_link,
    not_file_or_folder,
    name_not_utf8,
    name_not_windows,
    nested_archive_copied,
    archive_copied_instead,
    deleted_files,
    deleted_files_more,
    names_collide,
    rebuild_folder_taken,
    nothing_to_patch,
    // comparing two archives
    original_archive,
    modded_archive,
    archive_kind_table_unreadable,
    layout_not_rebuilt,
    layout_unused_field,
    layout_bytes_after_header,
    layout_beyond_address,
    layout_offset,
    layout_gap,
    layout_end,
    conflict_case,
    conflict_data,
    conflict_folder,
    conflict_new_data,
    entry_count_differs,
    entry_name_differs,
    entry_list_advice,
    name_none,
    name_nul,
    name_backslash,
    name_absolute,
    name_climbs,
    name_no_file,
    name_not_windows_file,
    changed_entry_unfindable,
    // writing the patch archive
    zip_start_no_memory,
    zip_add_no_memory,
    zip_write_failed,
    zip_unknown_error,
    changed_while_making,
    // serving further editions
    step_edition_check,
    step_edition_outputs,
    edition_archive_missing,
    edition_archive_unreadable,
    edition_entry_differs,
    edition_entry_missing,
    edition_file_differs,
    edition_rebuild_failed,
    count_  // not a text: the number of texts
};

// The language chosen for this process; Chinese until set_maker_language says otherwise.
MakerLanguage maker_language();
void set_maker_language(MakerLanguage language);

// The text in the chosen language with each "{name}" replaced by its value. Values are put in
// as they are, so a file name holding braces stays intact.
std::string maker_text(MakerText key,
                       std::initializer_list<std::pair<std::string_view, std::string>> values = {});

// The raw text with its placeholders, in the given language.
std::string_view maker_template(MakerText key, MakerLanguage language);

// The system's language as its POSIX locale variables give it: the first non-empty of LC_ALL,
// LC_MESSAGES and LANG (null for unset) is Chinese when it starts with "zh"; unset, "C",
// "POSIX" and every other locale are English.
MakerLanguage language_of_locale_variables(const char* lc_all, const char* lc_messages,
                                           const char* lang);

// Sets a language for as long as it lives and puts the previous one back.
class ScopedMakerLanguage {
  public:
    explicit ScopedMakerLanguage(MakerLanguage language) : previous_(maker_language()) {
        set_maker_language(language);
    }
    ~ScopedMakerLanguage() { set_maker_language(previous_); }
    ScopedMakerLanguage(const ScopedMakerLanguage&) = delete;
    ScopedMakerLanguage& operator=(const ScopedMakerLanguage&) = delete;

  private:
    MakerLanguage previous_;
};

}  // namespace patch_app

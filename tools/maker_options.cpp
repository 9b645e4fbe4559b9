/*
 * Turns the raw arguments into a MakerOptions or the text of a refusal, and reads the password
 * from a stream. The arguments are walked twice: choose_language goes first, since the refusals of
 * parse_command_line are already worded through maker_text, and both walks must split options from
 * values alike. They share the option_names table for this. parse_command_line stores values
 * through set_option while walking and checks the rules that span several options only once the
 * walk is over.
 */
#include "tools/maker_options.hpp"

#include <map>

#include "engine/file_io.hpp"
#include "run/config/password_file.hpp"
#include "run/patch/member_path.hpp"
#include "tools/maker_error.hpp"
#include "tools/text_rules.hpp"

namespace patch_app {
namespace {

// Each of these takes a value. Options without one, such as --no-app, are handled before the table
// lookup and must stay out of it, or the next argument would be swallowed as their value.
enum class Option {
    original,
    edition,
    modded,
    out,
    password_file,
    title,
    readme,
    patch_name,
    default_source_dir,
    default_target_dir,
    app,
    lang,
};

// Built on the first call and shared by both walks over the arguments. An option added here needs
// its case in set_option too.
const std::map<std::string, Option>& option_names() {
    static const std::map<std::string, Option> names = {
        {"--original", Option::original},
        {"--edition", Option::edition},
        {"--modded", Option::modded},
        {"--out", Option::out},
        {"--password-file", Option::password_file},
        {"--title", Option::title},
        {"--readme", Option::readme},
        {"--patch-name", Option::patch_name},
        {"--default-source-dir", Option::default_source_dir},
        {"--default-target-dir", Option::default_target_dir},
        {"--app", Option::app},
        {"--lang", Option::lang},
    };
    return names;
}

// A repeated option replaces the earlier value, except --original, which adds another copy.
void set_option(MakerOptions& options, Option option, const std::string& value) {
    switch (option) {
        case Option::original:
            // An empty original_dir stands for "none yet", which works because the parser refuses
            // empty values. With "--original A --original B", A lands in original_dir and B
            // becomes the first entry of other_editions, still without a name.
            if (options.original_dir.empty()) {
                options.original_dir = path_from_utf8(value);
            } else {
                options.other_editions.push_back({path_from_utf8(value), {}});
            }
            break;
        // The name goes to the copy added last: the first original while there are no others, else
        // the newest entry. The caller has already made sure that an --original came just before.
        case Option::edition:
            (options.other_editions.empty() ? options.edition_name
                                            : options.other_editions.back().name) = value;
            break;
        case Option::modded:
            options.modded_dir = path_from_utf8(value);
            break;
        case Option::out:
            options.out_dir = path_from_utf8(value);
            break;
        case Option::password_file:
            options.password_file = value;
            break;
        case Option::title:
            options.patch_title = value;
            break;
        case Option::readme:
            options.readme_path = path_from_utf8(value);
            break;
        case Option::patch_name:
            options.patch_filename = value;
            break;
        case Option::default_source_dir:
            options.default_source_dir = value;
            break;
        case Option::default_target_dir:
            options.default_target_dir = value;
            break;
        case Option::app:
            options.app_file = path_from_utf8(value);
            break;
        case Option::lang:
            break;  // chosen before the arguments are read, see choose_language
    }
}

// The match is exact, so "EN" or "zh-CN" gives nothing.
std::optional<MakerLanguage> language_named(const std::string& value) {
    if (value == "zh") {
        return MakerLanguage::chinese;
    }
    if (value == "en") {
        return MakerLanguage::english;
    }
    return std::nullopt;
}

// Returns the absent options joined for the message, as in "--modded, --out", or "" when all four
// were given.
std::string missing_options(const MakerOptions& options) {
    std::string missing;
    const auto need = [&](bool given, const char* name) {
        if (!given) {
            missing += missing.empty() ? name : std::string(", ") + name;
        }
    };
    need(!options.original_dir.empty(), "--original");
    need(!options.modded_dir.empty(), "--modded");
    need(!options.out_dir.empty(), "--out");
    need(!options.password_file.empty(), "--password-file");
    return missing;
}

// Why the editions' names cannot tell the copies apart, or "" when they can.
std::string editions_problem(const MakerOptions& options) {
    // A single copy has nothing to be told apart from, so its name may be missing.
    if (options.other_editions.empty()) {
        return {};
    }
    std::vector<std::string> names = {options.edition_name};
    for (const Edition& edition : options.other_editions) {
        names.push_back(edition.name);
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i].empty()) {
            return maker_text(MakerText::option_edition_names_needed);
        }
        // Looking only at earlier names finds each pair once: for "A", "B", "A" the third is
        // reported when i is 2 and j is 0.
        for (std::size_t j = 0; j < i; ++j) {
            if (names[j] == names[i]) {
                return maker_text(MakerText::option_edition_name_repeated, {{"name", names[i]}});
            }
        }
    }
    return {};
}

}  // namespace

// Stops at the first argument that settles the outcome, so order matters: "--help --bogus" shows
// the help, while "--bogus --help" is refused as unknown.
CommandLine parse_command_line(const std::vector<std::string>& arguments) {
    MakerOptions options;
    // --edition names the copy of the --original just before it, and only that one
    bool after_original = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // beside other options too: "--lang zh --help" asks for help in Chinese
        if (argument == "--help" || argument == "-h") {
            return {std::nullopt, true, false, {}};
        }
        if (argument == "--version") {
            return {std::nullopt, false, true, {}};
        }
        // Only the first '=' splits, so "--title=a=b" gives the value "a=b". Without one, find
        // returns npos and substr takes the whole argument as the name.
        const std::size_t equals = argument.find('=');
        const std::string name = argument.substr(0, equals);
        // Caught before the table lookup, because the message for an unknown option repeats the
        // whole argument and would print the password in "--password=...".
        if (name == "--password") {
            return {std::nullopt, false, false,
                    maker_text(MakerText::option_password_on_command_line)};
        }
        if (argument == "--no-app") {
            options.no_app = true;
            after_original = false;
            continue;
        }
        const auto option = option_names().find(name);
        if (option == option_names().end()) {
            return {std::nullopt, false, false,
                    maker_text(MakerText::option_unknown, {{"argument", argument}})};
        }
        std::string value;
        if (equals != std::string::npos) {
            value = argument.substr(equals + 1);
        } else if (i + 1 < arguments.size()) {
            // The next argument is taken whatever it looks like: in "--title --help" the title
            // becomes "--help" and no help is shown. Advancing i keeps it from being read again as
            // an option.
            value = arguments[++i];
        } else {
            return {std::nullopt, false, false,
                    maker_text(MakerText::option_needs_value, {{"option", name}})};
        }
        // Empty fields mean "not given" in set_option and missing_options, so an empty value must
        // not get that far.
        if (value.empty()) {
            return {std::nullopt, false, false,
                    maker_text(MakerText::option_needs_nonempty_value, {{"option", name}})};
        }
        // Checked here because set_option drops the value of --lang.
        if (option->second == Option::lang && !language_named(value)) {
            return {std::nullopt, false, false,
                    maker_text(MakerText::option_lang_value, {{"value", value}})};
        }
        if (option->second == Option::edition && !after_original) {
            return {std::nullopt, false, false, maker_text(MakerText::option_edition_misplaced)};
        }
        // Updated after the --edition check, so "--original A --title T --edition N" is refused,
        // and so is a second --edition in a row.
        after_original = option->second == Option::original;
        set_option(options, option->second, value);
    }
    // These checks wait for the end of the loop, since the options concerned may come in any
    // order.
    if (const std::string missing = missing_options(options); !missing.empty()) {
        return {std::nullopt, false, false,
                maker_text(MakerText::option_missing, {{"options", missing}})};
    }
    if (options.app_file && options.no_app) {
        return {std::nullopt, false, false, maker_text(MakerText::option_app_conflict)};
    }
    if (std::string problem = editions_problem(options); !problem.empty()) {
        return {std::nullopt, false, false, std::move(problem)};
    }
    return {std::move(options), false, false, {}};
}

std::string usage_text() {
    return maker_text(MakerText::usage, {{"title", kDefaultPatchTitle},
                                         {"patch_name", kDefaultPatchFilename},
                                         {"source_dir", kDefaultSourceDir},
                                         {"target_dir", kDefaultTargetDir},
                                         {"app", kDefaultAppFileName}});
}

// The last --lang decides, even after --help. An invalid last one clears an earlier choice:
// "--lang en --lang fr" falls back to the system's language.
MakerLanguage choose_language(const std::vector<std::string>& arguments,
                              MakerLanguage system_language) {
    // Read as parse_command_line reads, so that an option's value is never taken for --lang.
    std::optional<MakerLanguage> chosen;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        const std::size_t equals = argument.find('=');
        const auto option = option_names().find(argument.substr(0, equals));
        if (option == option_names().end()) {
            continue;
        }
        std::string value;
        if (equals != std::string::npos) {
            value = argument.substr(equals + 1);
        } else if (i + 1 < arguments.size()) {
            value = arguments[++i];
        }
        if (option->second == Option::lang) {
            chosen = language_named(value);
        }
    }
    return chosen.value_or(system_language);
}

std::string read_password(std::istream& in) {
    std::string first_line;
    std::getline(in, first_line);
    // Only a real read error counts here; an empty stream sets just eof and fail and is reported
    // below as an empty first line.
    if (in.bad()) {
        throw PatchMakerError(maker_text(MakerText::password_unreadable));
    }
    // getline removes only the '\n', so a file with Windows line ends still has its '\r' in
    // first_line at this point.
    std::string line = password_from_file_text(first_line);
    if (line.empty()) {
        throw PatchMakerError(maker_text(MakerText::password_empty_first_line));
    }
    if (!is_utf8_text(line)) {
        throw PatchMakerError(maker_text(MakerText::password_not_utf8));
    }
    return line;
}

}  // namespace patch_app

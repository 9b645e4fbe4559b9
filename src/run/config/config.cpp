#include "run/config/config.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/file_io.hpp"
#include "run/config/keyed_hash.hpp"
#include "run/config/visible_text.hpp"
#include "run/config/whole_file.hpp"
#include "run/messages/config_texts.hpp"

namespace patch_app {
namespace {

// Keeps members in file order.
using Json = nlohmann::ordered_json;
using Members = Json::object_t::Container;

constexpr std::string_view kUtf8ByteOrderMark = "\xEF\xBB\xBF";

// Far beyond any real configuration. The library's printing and comparing recurse once per level,
// so a file nested a hundred thousand deep would overflow the stack instead of being refused.
constexpr int kMostNesting = 512;

// A data folder of a hundred thousand files makes some 16 MiB of configuration; a file four times
// that is damage or an attack, and its parsed form would take several times its size in memory.
constexpr std::uint64_t kMostConfigBytes = std::uint64_t{64} << 20;

// An object's members in order, where a key that comes again keeps its first position and takes
// the new value, as the library's own parser builds them. That parser looks for each key among all
// the members before it, which made a configuration of a million keys load for hours; this one
// keeps an index of the keys once an object has more than a few, hashed under a key of the
// process's own, so that names chosen to collide cannot make it that slow again.
class ObjectBuilder {
  public:
    explicit ObjectBuilder(Json& object) : members_(object.get_ref<Json::object_t&>()) {}

    // The value under key: a new member's, or the one that an earlier member keeps.
    Json& member(std::string key) {
        if (slots_.empty() && members_.size() < kIndexFrom) {
            for (auto& [name, value] : members_) {
                if (name == key) {
                    return value;
                }
            }
        } else {
            if (2 * (members_.size() + 1) > slots_.size()) {
                grow_index();
            }
            const std::uint64_t hash = hash_of(key);
            std::uint64_t& slot = slot_of(key, hash);
            if (slot != 0) {
                return members_[position_in(slot)].second;
            }
            slot = slot_for(members_.size(), hash);
        }
        members_.emplace_back(std::move(key), nullptr);
        return members_.back().second;
    }

  private:
    // below this many members a look through them is quicker than an index
    static constexpr std::size_t kIndexFrom = 16;

    static std::uint64_t hash_of(std::string_view key) { return keyed_hash(key); }
    // A slot holds the upper half of the key's hash and one plus the member's position (a
    // configuration has far fewer than 2^32 members); 0 is a free slot.
    static std::uint64_t slot_for(std::size_t position, std::uint64_t hash) {
        return (hash & 0xFFFFFFFF00000000u) | (static_cast<std::uint64_t>(position) + 1);
    }
    static std::size_t position_in(std::uint64_t slot) {
        return static_cast<std::size_t>((slot & 0xFFFFFFFFu) - 1);
    }

    // The slot that holds key's member, or the free slot where it belongs. Keys are compared only
    // where the hashes agree, so that a new key seldom reaches into the members.
    std::uint64_t& slot_of(std::string_view key, std::uint64_t hash) {
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t at = static_cast<std::size_t>(hash) & mask;; at = (at + 1) & mask) {
            std::uint64_t& slot = slots_[at];
            if (slot == 0 ||
                ((slot ^ hash) >> 32 == 0 && members_[position_in(slot)].first == key)) {
                return slot;
            }
        }
    }

    void grow_index() {
        slots_.assign(std::max<std::size_t>(2 * slots_.size(), 4 * kIndexFrom), 0);
        for (std::size_t position = 0; position < members_.size(); ++position) {
            const std::uint64_t hash = hash_of(members_[position].first);
            slot_of(members_[position].first, hash) = slot_for(position, hash);
        }
    }

    Members& members_;
    // Open addressing, a power of two of slots, at most half of them taken, so a look ends soon.
    std::vector<std::uint64_t> slots_;
};

// Builds from the parser's events exactly the value that Json::parse gives with a callback that
// refuses nesting beyond kMostNesting, refused at the same events (the library passes the callback
// the number of open arrays and objects around the event).
class LinearBuilder {
  public:
    explicit LinearBuilder(Json& root) : root_(root) {}

    bool null() { return scalar(nullptr); }
    bool boolean(bool value) { return scalar(value); }
    bool number_integer(Json::number_integer_t value) { return scalar(value); }
    bool number_unsigned(Json::number_unsigned_t value) { return scalar(value); }
    bool number_float(Json::number_float_t value, const std::string&) { return scalar(value); }
    bool string(std::string& value) { return scalar(std::move(value)); }
    bool binary(Json::binary_t& value) { return scalar(std::move(value)); }

    bool start_object(std::size_t) {
        check_depth();
        Json& object = place(Json::object());
        open_.push_back({&object, nullptr, std::make_unique<ObjectBuilder>(object)});
        return true;
    }

    bool key(std::string& name) {
        check_depth();
        Open& object = open_.back();
        object.next = &object.builder->member(std::move(name));
        return true;
    }

    bool end_object() {
        open_.pop_back();
        return true;
    }

    bool start_array(std::size_t) {
        check_depth();
        Json& array = place(Json::array());
        open_.push_back({&array, nullptr, nullptr});
        return true;
    }

    bool end_array() {
        open_.pop_back();
        return true;
    }

    template <typename Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& error) {
        throw error;
    }

  private:
    // An array or object being read; a value nested in it stays where it is, as nothing is added
    // to the outer one meanwhile.
    struct Open {
        Json* value;
        Json* next;  // an object's place for the value after its key
        std::unique_ptr<ObjectBuilder> builder;
    };

    void check_depth() const {
        if (open_.size() > static_cast<std::size_t>(kMostNesting)) {
            throw std::runtime_error("nested deeper than " + std::to_string(kMostNesting) +
                                     " levels");
        }
    }

    template <typename Value>
    bool scalar(Value&& value) {
        check_depth();
        place(Json(std::forward<Value>(value)));
        return true;
    }

    Json& place(Json value) {
        if (open_.empty()) {
            root_ = std::move(value);
            return root_;
        }
        Open& outer = open_.back();
        if (outer.builder == nullptr) {
            Json::array_t& items = outer.value->get_ref<Json::array_t&>();
            items.push_back(std::move(value));
            return items.back();
        }
        *outer.next = std::move(value);
        return *outer.next;
    }

    Json& root_;
    std::vector<Open> open_;
};

// One JSON value, the whole text, as Json::parse reads it; refuses nesting beyond kMostNesting.
Json parse_json(std::string_view text) {
    Json parsed;
    LinearBuilder builder(parsed);
    Json::sax_parse(text, &builder);
    return parsed;
}

void read_text(const Json& config, const char* key, std::string& text) {
    const auto found = config.find(key);
    if (found != config.end() && found->is_string()) {
        text = found->get<std::string>();
    }
}

// The member under key when it is an object, else nothing to read.
const Json* object_member(const Json& config, const char* key) {
    const auto found = config.find(key);
    return found != config.end() && found->is_object() ? &*found : nullptr;
}

bool is_list_of_texts(const Json& value) {
    return value.is_array() && !value.empty() &&
           std::all_of(value.begin(), value.end(),
                       [](const Json& item) { return item.is_string(); });
}

ExpectedDigest read_digest(const std::string& name, const Json& md5) {
    if (md5.is_string()) {
        return {name, md5.get<std::string>(), true, {}};
    }
    if (!is_list_of_texts(md5)) {
        return {name, md5.dump(), false, {}};
    }
    ExpectedDigest digest{name, md5.front().get<std::string>(), true, {}};
    digest.alternatives.reserve(md5.size() - 1);
    for (auto item = std::next(md5.begin()); item != md5.end(); ++item) {
        digest.alternatives.push_back(item->get<std::string>());
    }
    return digest;
}

std::vector<ExpectedDigest> read_digests(const Json* digests) {
    std::vector<ExpectedDigest> read;
    if (digests == nullptr) {
        return read;
    }
    read.reserve(digests->size());
    for (const auto& [name, md5] : digests->items()) {
        read.push_back(read_digest(name, md5));
    }
    return read;
}

// A list, so that each name is told apart by its place; a name that is not text is kept as its
// JSON, as a digest is.
std::vector<std::string> read_editions(const Json& config) {
    std::vector<std::string> names;
    const auto found = config.find("editions");
    if (found == config.end() || !found->is_array()) {
        return names;
    }
    for (const Json& name : *found) {
        names.push_back(name.is_string() ? name.get<std::string>() : name.dump());
    }
    return names;
}

OutputEntry interpret_output_entry(const std::string& filename, const Json& value) {
    OutputEntry entry;
    if (value.is_object()) {
        const auto dir = value.find("dir");
        if (dir != value.end()) {
            entry.sub_dir_is_text = dir->is_string();
            if (entry.sub_dir_is_text) {
                entry.sub_dir = dir->get<std::string>();
            }
        }
        const auto type = value.find("type");
        if (type == value.end()) {
            entry.process_type = kCopyType;
        } else if (type->is_string()) {
            entry.process_type = type->get<std::string>();
        }
        return entry;
    }
    entry.sub_dir_is_text = value.is_string();
    if (entry.sub_dir_is_text) {
        entry.sub_dir = value.get<std::string>();
    }
    entry.process_type = short_form_process_type(filename);
    return entry;
}

PatchConfig parse_config(std::string_view text, const std::string& origin) {
    // Windows editors save UTF-8 with a byte-order mark; a second one is damage, and the parser
    // would skip it silently.
    if (text.starts_with(kUtf8ByteOrderMark)) {
        text.remove_prefix(kUtf8ByteOrderMark.size());
        if (text.starts_with(kUtf8ByteOrderMark)) {
            throw std::runtime_error(origin + " starts with two UTF-8 byte-order marks");
        }
    }
    const Json parsed = parse_json(text);
    PatchConfig config;
    if (!parsed.is_object()) {
        return config;
    }
    read_text(parsed, "patch_title", config.patch_title);
    read_text(parsed, "patch_filename", config.patch_filename);
    read_text(parsed, "default_source_dir", config.default_source_dir);
    read_text(parsed, "default_target_dir", config.default_target_dir);
    config.checksums = read_digests(object_member(parsed, "checksums"));
    if (const Json* plan = object_member(parsed, "output_structure")) {
        config.output_structure.reserve(plan->size());
        for (const auto& [filename, value] : plan->items()) {
            config.output_structure.push_back({filename, interpret_output_entry(filename, value)});
        }
    }
    config.output_checksums = read_digests(object_member(parsed, "output_checksums"));
    config.editions = read_editions(parsed);
    if (const std::size_t count = edition_count(config); count > kMostEditions) {
        throw TooManyEditions(count);
    }
    return config;
}

Json digest_value(const ExpectedDigest& digest) {
    if (!digest.md5_is_text) {
        return parse_json(digest.md5);
    }
    if (digest.alternatives.empty()) {
        return digest.md5;
    }
    Json list = Json::array();
    list.push_back(digest.md5);
    for (const std::string& md5 : digest.alternatives) {
        list.push_back(md5);
    }
    return list;
}

Json digests_value(const std::vector<ExpectedDigest>& digests) {
    Json value = Json::object();
    ObjectBuilder members(value);
    for (const ExpectedDigest& digest : digests) {
        members.member(digest.name) = digest_value(digest);
    }
    return value;
}

Json output_entry_value(const PlanEntry& planned) {
    const OutputEntry& entry = planned.entry;
    const Json dir = entry.sub_dir_is_text ? Json(entry.sub_dir) : Json(nullptr);
    if (entry.process_type == short_form_process_type(planned.filename)) {
        return dir;
    }
    return Json{{"dir", dir}, {"type", entry.process_type}};
}

// Whether actual_md5 is the digest listed for that edition.
bool is_edition_md5(const ExpectedDigest& digest, std::size_t edition,
                    const std::string& actual_md5) {
    const std::string* md5 = digest.md5_for(edition);
    return md5 != nullptr && *md5 == actual_md5;
}

}  // namespace

PatchConfig load_config(const std::filesystem::path& config_path) {
    try {
        std::error_code error;
        if (!std::filesystem::exists(config_path, error)) {
            if (!error) {
                PatchConfig defaults;
                defaults.found = false;
                return defaults;
            }
            throw std::system_error(error, "Cannot access '" + path_to_utf8(config_path) + "'");
        }
        return parse_config(read_whole_file(config_path, kMostConfigBytes),
                            "'" + path_to_utf8(config_path) + "'");
    } catch (const std::exception& error) {
        const auto* refused = dynamic_cast<const WholeFileRefused*>(&error);
        const auto* editions = dynamic_cast<const TooManyEditions*>(&error);
        // The parser's text quotes the file, which a stranger wrote, and it is shown on terminals.
        const std::string shown = visible_text(
            refused != nullptr    ? whole_file_refusal_text(*refused)
            : editions != nullptr ? too_many_editions_text(editions->count(), kMostEditions)
                                  : error.what());
        std::cout << "Error loading config: " << shown << std::endl;
        PatchConfig defaults;
        defaults.load_error = shown;
        return defaults;
    }
}

PatchConfig read_config_text(std::string_view text) {
    return parse_config(text, "the configuration text");
}

std::optional<std::string> json_text_member(std::string_view text, const std::string& name) {
    if (text.starts_with(kUtf8ByteOrderMark)) {
        text.remove_prefix(kUtf8ByteOrderMark.size());
    }
    try {
        const Json parsed = parse_json(text);
        if (!parsed.is_object()) {
            return std::nullopt;
        }
        const auto found = parsed.find(name);
        if (found == parsed.end() || !found->is_string()) {
            return std::nullopt;
        }
        return found->get<std::string>();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string config_file_text(const PatchConfig& config) {
    Json json = Json::object();
    json["patch_title"] = config.patch_title;
    json["patch_filename"] = config.patch_filename;
    json["default_source_dir"] = config.default_source_dir;
    json["default_target_dir"] = config.default_target_dir;
    if (!config.editions.empty()) {
        json["editions"] = config.editions;
    }
    json["checksums"] = digests_value(config.checksums);
    Json& plan = json["output_structure"] = Json::object();
    ObjectBuilder entries(plan);
    for (const PlanEntry& planned : config.output_structure) {
        entries.member(planned.filename) = output_entry_value(planned);
    }
    json["output_checksums"] = digests_value(config.output_checksums);
    return json.dump(4) + "\n";
}

std::string_view short_form_process_type(std::string_view filename) {
    return filename.ends_with(kDatFileEnding) ? kRebuildType : kCopyType;
}

bool ExpectedDigest::matches(const std::string& actual_md5) const {
    return md5_is_text && (actual_md5 == md5 || std::find(alternatives.begin(), alternatives.end(),
                                                          actual_md5) != alternatives.end());
}

const std::string* ExpectedDigest::md5_for(std::size_t edition) const {
    if (!md5_is_text) {
        return nullptr;
    }
    if (edition == 0 || alternatives.empty()) {
        return &md5;
    }
    return edition - 1 < alternatives.size() ? &alternatives[edition - 1] : nullptr;
}

std::size_t edition_count(const PatchConfig& config) {
    if (!config.editions.empty()) {
        return config.editions.size();
    }
    std::size_t count = 1;
    for (const auto* digests : {&config.checksums, &config.output_checksums}) {
        for (const ExpectedDigest& digest : *digests) {
            count = std::max(count, digest.alternatives.size() + 1);
        }
    }
    return count;
}

std::string edition_name(const PatchConfig& config, std::size_t edition) {
    return edition < config.editions.size() ? config.editions[edition] : std::string();
}

std::optional<std::size_t> matching_edition(const PatchConfig& config,
                                            const std::vector<std::string>& actual_md5s) {
    if (config.checksums.empty() || actual_md5s.size() != config.checksums.size()) {
        return std::nullopt;
    }
    const std::size_t count = edition_count(config);
    for (std::size_t edition = 0; edition < count; ++edition) {
        bool all_match = true;
        for (std::size_t i = 0; i < actual_md5s.size() && all_match; ++i) {
            all_match = is_edition_md5(config.checksums[i], edition, actual_md5s[i]);
        }
        if (all_match) {
            return edition;
        }
    }
    return std::nullopt;
}

TooManyEditions::TooManyEditions(std::size_t count)
    : std::runtime_error(std::to_string(count) + " editions, more than " +
                         std::to_string(kMostEditions)),
      count_(count) {}

std::vector<OtherNameMatch> matches_under_other_names(const PatchConfig& config,
                                                      const std::string& source_name,
                                                      const std::string& actual_md5,
                                                      const std::stop_token& stop) {
    std::vector<OtherNameMatch> found;
    const std::size_t count = edition_count(config);
    // a digest list is gone through once, not once for each edition
    std::size_t looked_at = 0;
    for (const ExpectedDigest& digest : config.checksums) {
        if (++looked_at % 4096 == 0 && stop.stop_requested()) {
            break;
        }
        if (digest.name == source_name || !digest.md5_is_text) {
            continue;
        }
        OtherNameMatch match{digest.name, {}};
        if (digest.alternatives.empty()) {
            if (digest.md5 == actual_md5) {
                for (std::size_t edition = 0; edition < count; ++edition) {
                    match.editions.push_back(edition);
                }
            }
        } else {
            for (std::size_t edition = 0; edition <= digest.alternatives.size(); ++edition) {
                if (edition < count && is_edition_md5(digest, edition, actual_md5)) {
                    match.editions.push_back(edition);
                }
            }
        }
        if (!match.editions.empty()) {
            found.push_back(std::move(match));
        }
    }
    return found;
}

}  // namespace patch_app

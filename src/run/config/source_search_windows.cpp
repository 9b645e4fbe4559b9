/*
 * Answers the source search's questions about Windows by turning registry text and an environment
 * variable into UTF-8 strings and paths. Keys and names come in as UTF-8, are widened for the
 * system calls, and what is read is narrowed again on the way out. Whatever cannot be converted or
 * read becomes an empty answer, so one odd entry does not end the search. The places handed out
 * point to one shared registry reader that keeps no state of its own.
 */
#include <windows.h>

#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/file_io.hpp"
#include "run/config/source_search.hpp"

namespace patch_app {
namespace {

// Registry text need not be Unicode (a lone surrogate is allowed): such a name or value is
// nothing the search can use, and must not end it.
std::optional<std::wstring> wide(const std::string& utf8) {
    try {
        return path_from_utf8(utf8).wstring();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> utf8(const std::wstring& text) {
    try {
        return path_to_utf8(std::filesystem::path(text));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

HKEY hive(RegistryRoot root) {
    return root == RegistryRoot::current_user ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
}

// Reads only: no key is created or changed.
class SystemRegistry final : public RegistryReader {
  public:
    std::optional<std::string> text_value(RegistryRoot root, const std::string& key,
                                          const std::string& name) const override {
        const std::optional<std::wstring> key_name = wide(key);
        const std::optional<std::wstring> value_name = wide(name);
        if (!key_name || !value_name) {
            return std::nullopt;
        }
        // the value may grow between the two calls: ask again with the new size
        for (int attempt = 0; attempt < 4; ++attempt) {
            DWORD bytes = 0;
            if (::RegGetValueW(hive(root), key_name->c_str(), value_name->c_str(), RRF_RT_REG_SZ,
                               nullptr, nullptr, &bytes) != ERROR_SUCCESS) {
                return std::nullopt;
            }
            // The size comes in bytes and the string counts characters, with one spare. For "abc"
            // the first call gives 8 bytes, so 5 characters are set aside; the second gives 8
            // again, which leaves 4, and the loop below drops the null to leave 3.
            std::wstring text(bytes / sizeof(wchar_t) + 1, L'\0');
            DWORD given = static_cast<DWORD>(text.size() * sizeof(wchar_t));
            const LSTATUS status =
                ::RegGetValueW(hive(root), key_name->c_str(), value_name->c_str(), RRF_RT_REG_SZ,
                               nullptr, text.data(), &given);
            if (status == ERROR_MORE_DATA) {
                continue;
            }
            if (status != ERROR_SUCCESS) {
                return std::nullopt;
            }
            // the size counts the terminating null
            text.resize(given / sizeof(wchar_t));
            // Stored text may end in several nulls or in none, so they are dropped by looking, not
            // by counting.
            while (!text.empty() && text.back() == L'\0') {
                text.pop_back();
            }
            return utf8(text);
        }
        return std::nullopt;
    }

    std::vector<std::string> subkeys(RegistryRoot root, const std::string& key) const override {
        std::vector<std::string> names;
        const std::optional<std::wstring> key_name = wide(key);
        HKEY opened = nullptr;
        if (!key_name ||
            ::RegOpenKeyExW(hive(root), key_name->c_str(), 0, KEY_READ, &opened) != ERROR_SUCCESS) {
            return names;
        }
        for (DWORD index = 0;; ++index) {
            // a key's name holds at most 255 characters
            wchar_t name[256];
            // Set anew for each key: the call takes the buffer's size here and overwrites it with
            // the name's length, without the null.
            DWORD length = 256;
            const LSTATUS status =
                ::RegEnumKeyExW(opened, index, name, &length, nullptr, nullptr, nullptr, nullptr);
            if (status != ERROR_SUCCESS) {
                break;  // ERROR_NO_MORE_ITEMS, or a key that went away meanwhile
            }
            // A name that is not Unicode is skipped and the listing goes on.
            if (std::optional<std::string> text = utf8(std::wstring(name, length))) {
                names.push_back(std::move(*text));
            }
        }
        ::RegCloseKey(opened);
        return names;
    }
};

std::filesystem::path program_data() {
    wchar_t buffer[MAX_PATH + 1];
    const DWORD length = ::GetEnvironmentVariableW(L"ProgramData", buffer, MAX_PATH + 1);
    // 0 means unset or empty. When the buffer is too small the call returns the size it needs,
    // which is above MAX_PATH, and the buffer must not be used.
    if (length == 0 || length > MAX_PATH) {
        return {};
    }
    return std::filesystem::path(std::wstring(buffer, length));
}

}  // namespace

SystemPlaces system_places() {
    // Static because the places hold only a plain pointer to it, which must stay valid after this
    // function returns.
    static const SystemRegistry registry;
    SystemPlaces places;
    places.registry = &registry;
    places.program_data = program_data();
    return places;
}

}  // namespace patch_app

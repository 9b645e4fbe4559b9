#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "terminal/console.hpp"

namespace patch_app {
namespace {

std::string to_utf8(std::wstring_view wide) {
    if (wide.empty()) {
        return {};
    }
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                           nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), size,
                          nullptr, nullptr);
    return text;
}

// A windowed program gets a standard handle only where its starter passed one.
bool leads_nowhere(DWORD which) {
    const HANDLE handle = ::GetStdHandle(which);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
        return true;
    }
    ::SetLastError(NO_ERROR);
    return ::GetFileType(handle) == FILE_TYPE_UNKNOWN && ::GetLastError() != NO_ERROR;
}

void reopen_on_console(std::FILE* stream, const char* device, const char* mode, DWORD which) {
    if (std::freopen(device, mode, stream) != nullptr) {
        ::SetStdHandle(which, reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(stream))));
    }
}

HANDLE stream_handle(std::FILE* stream) {
    const int fd = ::_fileno(stream);
    return fd < 0 ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
}

// What Ctrl+C during the hidden read must put back before the program ends.
HANDLE hidden_input = INVALID_HANDLE_VALUE;
DWORD shown_mode = 0;

BOOL WINAPI restore_echo(DWORD) {
    ::SetConsoleMode(hidden_input, shown_mode);
    return FALSE;  // the default handler still ends the program
}

}  // namespace

std::vector<std::string> utf8_arguments(int, char**) {
    // The narrow arguments went through the ANSI code page, which may lose characters.
    int count = 0;
    LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    std::vector<std::string> arguments;
    if (wide == nullptr) {
        return arguments;
    }
    for (int i = 1; i < count; ++i) {
        arguments.push_back(to_utf8(wide[i]));
    }
    ::LocalFree(wide);
    return arguments;
}

ConsoleSession::ConsoleSession() {
    const bool input_missing = leads_nowhere(STD_INPUT_HANDLE);
    const bool output_missing = leads_nowhere(STD_OUTPUT_HANDLE);
    const bool error_missing = leads_nowhere(STD_ERROR_HANDLE);
    if ((input_missing || output_missing || error_missing) &&
        ::AttachConsole(ATTACH_PARENT_PROCESS)) {
        if (input_missing) {
            reopen_on_console(stdin, "CONIN$", "r", STD_INPUT_HANDLE);
        }
        if (output_missing) {
            reopen_on_console(stdout, "CONOUT$", "w", STD_OUTPUT_HANDLE);
        }
        if (error_missing) {
            reopen_on_console(stderr, "CONOUT$", "w", STD_ERROR_HANDLE);
        }
    }
    // The console shows bytes in its own code page; the program writes UTF-8. Zero: no console.
    saved_output_code_page_ = ::GetConsoleOutputCP();
    saved_input_code_page_ = ::GetConsoleCP();
    if (saved_output_code_page_ != 0) {
        ::SetConsoleOutputCP(CP_UTF8);
    }
    if (saved_input_code_page_ != 0) {
        ::SetConsoleCP(CP_UTF8);
    }
}

ConsoleSession::~ConsoleSession() {
    std::fflush(stdout);
    std::fflush(stderr);
    // the console belongs to the shell that started the program
    if (saved_output_code_page_ != 0) {
        ::SetConsoleOutputCP(saved_output_code_page_);
    }
    if (saved_input_code_page_ != 0) {
        ::SetConsoleCP(saved_input_code_page_);
    }
}

bool is_terminal(std::FILE* stream) {
    const HANDLE handle = stream_handle(stream);
    DWORD mode = 0;
    return handle != INVALID_HANDLE_VALUE && ::GetConsoleMode(handle, &mode) != 0;
}

void use_binary_input(std::FILE* stream) {
    const int fd = ::_fileno(stream);
    if (fd >= 0) {
        ::_setmode(fd, _O_BINARY);
    }
}

std::optional<std::string> read_hidden_line(std::FILE* terminal) {
    const HANDLE handle = stream_handle(terminal);
    DWORD mode = 0;
    if (handle == INVALID_HANDLE_VALUE || !::GetConsoleMode(handle, &mode)) {
        return std::nullopt;
    }
    hidden_input = handle;
    shown_mode = mode;
    ::SetConsoleCtrlHandler(restore_echo, TRUE);
    ::SetConsoleMode(handle, (mode | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT) &
                                 ~static_cast<DWORD>(ENABLE_ECHO_INPUT));

    // Read as UTF-16: a console's narrow input loses characters outside its code page.
    std::wstring line;
    bool ended = false;
    for (;;) {
        wchar_t buffer[256];
        DWORD got = 0;
        if (!::ReadConsoleW(handle, buffer, 256, &got, nullptr) || got == 0) {
            ended = true;
            break;
        }
        line.append(buffer, got);
        if (line.find(L'\n') != std::wstring::npos) {
            break;
        }
    }

    ::SetConsoleMode(handle, mode);
    ::SetConsoleCtrlHandler(restore_echo, FALSE);
    hidden_input = INVALID_HANDLE_VALUE;
    if (is_terminal(stderr)) {
        std::fputc('\n', stderr);  // the Enter that was not shown
    }
    if (const std::size_t end = line.find(L'\n'); end != std::wstring::npos) {
        line.erase(end);
    }
    if (!line.empty() && line.back() == L'\r') {
        line.pop_back();
    }
    if (ended && line.empty()) {
        return std::nullopt;
    }
    return to_utf8(line);
}

}  // namespace patch_app

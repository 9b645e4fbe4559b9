#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <iostream>
#include <memory>
#include <streambuf>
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

std::wstring to_wide(std::string_view utf8) {
    if (utf8.empty()) {
        return {};
    }
    const int size =
        ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(),
                          size);
    return wide;
}

DWORD handle_id(StandardStream stream) {
    switch (stream) {
        case StandardStream::input:
            return STD_INPUT_HANDLE;
        case StandardStream::output:
            return STD_OUTPUT_HANDLE;
        case StandardStream::error:
            return STD_ERROR_HANDLE;
    }
    return STD_ERROR_HANDLE;
}

bool is_console(HANDLE handle) {
    DWORD mode = 0;
    return handle != nullptr && handle != INVALID_HANDLE_VALUE && ::GetConsoleMode(handle, &mode);
}

// A windowed program gets a standard handle only where its starter passed one.
bool leads_nowhere(StandardStream stream) {
    const HANDLE handle = ::GetStdHandle(handle_id(stream));
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
        return true;
    }
    ::SetLastError(NO_ERROR);
    return ::GetFileType(handle) == FILE_TYPE_UNKNOWN && ::GetLastError() != NO_ERROR;
}

// Writes UTF-8 to a console as UTF-16. Bytes sent through the C library would be decoded with a
// code page, the console's or the C library's, which need not be UTF-8.
class ConsoleOutputBuffer final : public std::streambuf {
  public:
    explicit ConsoleOutputBuffer(HANDLE console) : console_(console) {
        setp(buffer_.data(), buffer_.data() + buffer_.size());
    }
    ~ConsoleOutputBuffer() override { sync(); }

  protected:
    int_type overflow(int_type byte) override {
        if (sync() != 0) {
            return traits_type::eof();
        }
        if (!traits_type::eq_int_type(byte, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(byte);
            pbump(1);
        }
        return traits_type::not_eof(byte);
    }

    int sync() override {
        const std::string_view pending(pbase(), static_cast<std::size_t>(pptr() - pbase()));
        // a character cut off at the end of the buffer waits for the rest of its bytes
        std::size_t complete = pending.size();
        for (std::size_t back = 1; back <= std::min<std::size_t>(3, pending.size()); ++back) {
            const auto byte = static_cast<unsigned char>(pending[pending.size() - back]);
            if ((byte & 0xC0) != 0x80) {
                const std::size_t length = byte >= 0xF0   ? 4
                                           : byte >= 0xE0 ? 3
                                           : byte >= 0xC0 ? 2
                                                          : 1;
                if (length > back) {
                    complete = pending.size() - back;
                }
                break;
            }
        }
        const bool written = write(to_wide(pending.substr(0, complete)));
        const std::string tail(pending.substr(complete));
        std::copy(tail.begin(), tail.end(), buffer_.data());
        setp(buffer_.data(), buffer_.data() + buffer_.size());
        pbump(static_cast<int>(tail.size()));
        return written ? 0 : -1;
    }

  private:
    bool write(const std::wstring& wide) const {
        std::size_t done = 0;
        while (done < wide.size()) {
            DWORD put = 0;
            if (!::WriteConsoleW(console_, wide.data() + done,
                                 static_cast<DWORD>(wide.size() - done), &put, nullptr) ||
                put == 0) {
                return false;
            }
            done += put;
        }
        return true;
    }

    HANDLE console_;
    std::array<char, 4096> buffer_{};
};

// Reads a console as UTF-16 and hands out UTF-8 with LF line ends; Ctrl+Z ends the input, as
// it does for the C library's console input.
class ConsoleInputBuffer final : public std::streambuf {
  public:
    explicit ConsoleInputBuffer(HANDLE console) : console_(console) {}

  protected:
    int_type underflow() override {
        while (gptr() == egptr()) {
            if (ended_) {
                return traits_type::eof();
            }
            std::array<wchar_t, 1024> wide{};
            DWORD got = 0;
            if (!::ReadConsoleW(console_, wide.data(), static_cast<DWORD>(wide.size()), &got,
                                nullptr) ||
                got == 0) {
                ended_ = true;
                return traits_type::eof();
            }
            std::wstring text(wide.data(), got);
            if (const std::size_t end = text.find(L'\x1a'); end != std::wstring::npos) {
                text.erase(end);
                ended_ = true;
            }
            for (std::size_t at = text.find(L"\r\n"); at != std::wstring::npos;
                 at = text.find(L"\r\n", at)) {
                text.erase(at, 1);
            }
            bytes_ = to_utf8(text);
            setg(bytes_.data(), bytes_.data(), bytes_.data() + bytes_.size());
        }
        return traits_type::to_int_type(*gptr());
    }

  private:
    HANDLE console_;
    std::string bytes_;
    bool ended_ = false;
};

// What Ctrl+C during the hidden read must put back before the program ends.
HANDLE hidden_input = INVALID_HANDLE_VALUE;
DWORD shown_mode = 0;

BOOL WINAPI restore_echo(DWORD) {
    ::SetConsoleMode(hidden_input, shown_mode);
    return FALSE;  // the default handler still ends the program
}

// Echo is off while it lives and back on every way out, an exception or Ctrl+C included; a
// console has no Ctrl+Z that stops a program.
class HiddenEcho {
  public:
    HiddenEcho(HANDLE handle, DWORD shown) {
        hidden_input = handle;
        shown_mode = shown;
        ::SetConsoleCtrlHandler(restore_echo, TRUE);
        ::SetConsoleMode(handle, (shown | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT) &
                                     ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
    }
    ~HiddenEcho() {
        ::SetConsoleMode(hidden_input, shown_mode);
        ::SetConsoleCtrlHandler(restore_echo, FALSE);
        hidden_input = INVALID_HANDLE_VALUE;
    }
    HiddenEcho(const HiddenEcho&) = delete;
    HiddenEcho& operator=(const HiddenEcho&) = delete;
};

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

struct ConsoleSession::State {
    std::vector<HANDLE> opened;
    std::unique_ptr<ConsoleInputBuffer> in_buffer;
    std::unique_ptr<ConsoleOutputBuffer> out_buffer;
    std::unique_ptr<ConsoleOutputBuffer> err_buffer;
    std::streambuf* saved_in = nullptr;
    std::streambuf* saved_out = nullptr;
    std::streambuf* saved_err = nullptr;
};

ConsoleSession::ConsoleSession() : state_(std::make_unique<State>()) {
    constexpr StandardStream kStreams[] = {StandardStream::input, StandardStream::output,
                                           StandardStream::error};
    bool missing[3] = {};
    for (int i = 0; i < 3; ++i) {
        missing[i] = leads_nowhere(kStreams[i]);
    }
    if ((missing[0] || missing[1] || missing[2]) && ::AttachConsole(ATTACH_PARENT_PROCESS)) {
        for (int i = 0; i < 3; ++i) {
            const DWORD id = handle_id(kStreams[i]);
            // Attaching may or may not hand out the console's handles; otherwise open them.
            if (missing[i] && !is_console(::GetStdHandle(id))) {
                const HANDLE console = ::CreateFileW(
                    i == 0 ? L"CONIN$" : L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
                if (console != INVALID_HANDLE_VALUE) {
                    ::SetStdHandle(id, console);
                    state_->opened.push_back(console);
                }
            }
        }
    }
    // A console is read and written in UTF-16, around the C library, whose streams a windowed
    // program may not even have; anything else byte for byte.
    if (const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE); is_console(input)) {
        state_->in_buffer = std::make_unique<ConsoleInputBuffer>(input);
        state_->saved_in = std::cin.rdbuf(state_->in_buffer.get());
    } else if (::_fileno(stdin) >= 0) {
        ::_setmode(::_fileno(stdin), _O_BINARY);
    }
    if (const HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE); is_console(output)) {
        std::cout.flush();
        state_->out_buffer = std::make_unique<ConsoleOutputBuffer>(output);
        state_->saved_out = std::cout.rdbuf(state_->out_buffer.get());
    }
    if (const HANDLE error = ::GetStdHandle(STD_ERROR_HANDLE); is_console(error)) {
        std::cerr.flush();
        state_->err_buffer = std::make_unique<ConsoleOutputBuffer>(error);
        state_->saved_err = std::cerr.rdbuf(state_->err_buffer.get());
    }
}

ConsoleSession::~ConsoleSession() {
    if (state_->saved_in != nullptr) {
        std::cin.rdbuf(state_->saved_in);
    }
    if (state_->saved_out != nullptr) {
        std::cout.flush();
        std::cout.rdbuf(state_->saved_out);
    }
    if (state_->saved_err != nullptr) {
        std::cerr.flush();
        std::cerr.rdbuf(state_->saved_err);
    }
    std::cout.flush();
    std::cerr.flush();
    state_->in_buffer.reset();
    state_->out_buffer.reset();
    state_->err_buffer.reset();
    for (const HANDLE console : state_->opened) {
        ::CloseHandle(console);
    }
}

bool is_terminal(StandardStream stream) {
    return is_console(::GetStdHandle(handle_id(stream)));
}

std::optional<std::string> read_hidden_line() {
    const HANDLE handle = ::GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    if (!is_console(handle) || !::GetConsoleMode(handle, &mode)) {
        return std::nullopt;
    }
    // UTF-16: narrow console input loses what its code page cannot hold.
    std::wstring line;
    bool ended = false;
    {
        const HiddenEcho hidden(handle, mode);
        for (;;) {
            std::array<wchar_t, 256> buffer{};
            DWORD got = 0;
            if (!::ReadConsoleW(handle, buffer.data(), static_cast<DWORD>(buffer.size()), &got,
                                nullptr) ||
                got == 0) {
                ended = true;
                break;
            }
            line.append(buffer.data(), got);
            if (line.find(L'\n') != std::wstring::npos) {
                break;
            }
        }
    }
    if (is_terminal(StandardStream::error)) {
        std::cerr << '\n' << std::flush;  // the Enter that was not shown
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

namespace {

// The console calls its handlers on a thread of its own, where a stop request is safe.
std::atomic<std::stop_source*> interrupt_source{nullptr};
std::atomic<int> interrupts{0};

// The most a closing console waits for the run to end; Windows ends the process a little later
// whatever happens.
constexpr DWORD kMostCleanUpMilliseconds = 3000;

// Set when the run that listens has ended: a closing console waits for it, not for a fixed time.
// Made once and kept, since a handler may still wait on it as the run ends.
HANDLE run_ended_event() {
    static const HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return event;
}

BOOL WINAPI stop_on_interrupt(DWORD event) {
    std::stop_source* const source = interrupt_source.load();
    if (source == nullptr || interrupts.fetch_add(1) > 0) {
        return FALSE;  // the second ends the program, as usual
    }
    source->request_stop();
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
        // the process ends when this returns: the run cleans up first
        if (const HANDLE ended = run_ended_event(); ended != nullptr) {
            ::WaitForSingleObject(ended, kMostCleanUpMilliseconds);
        }
    }
    return TRUE;
}

}  // namespace

struct InterruptStop::State {
    std::stop_source source;
};

InterruptStop::InterruptStop() : state_(std::make_unique<State>()) {
    interrupts = 0;
    if (const HANDLE ended = run_ended_event(); ended != nullptr) {
        ::ResetEvent(ended);
    }
    interrupt_source = &state_->source;
    ::SetConsoleCtrlHandler(stop_on_interrupt, TRUE);
}

InterruptStop::~InterruptStop() {
    interrupt_source = nullptr;
    if (const HANDLE ended = run_ended_event(); ended != nullptr) {
        ::SetEvent(ended);
    }
    ::SetConsoleCtrlHandler(stop_on_interrupt, FALSE);
}

std::stop_token InterruptStop::token() const {
    return state_->source.get_token();
}

}  // namespace patch_app

// A line of JSON on standard output, for the harness's small Windows programs: the scenario runner reads
// every text they report exactly, whatever characters it holds.
#pragma once

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace vellumtide::e2e {

inline std::int64_t Microseconds() {
    LARGE_INTEGER now, frequency;
    QueryPerformanceCounter(&now);
    QueryPerformanceFrequency(&frequency);
    return now.QuadPart / frequency.QuadPart * 1000000 +
           now.QuadPart % frequency.QuadPart * 1000000 / frequency.QuadPart;
}

inline std::string Quote(const wchar_t* text, std::size_t length) {
    std::string out = "\"";
    for (std::size_t i = 0; i < length; ++i) {
        auto unit = static_cast<std::uint16_t>(text[i]);
        if (unit == '"' || unit == '\\') {
            out += '\\';
            out += static_cast<char>(unit);
        } else if (unit >= 0x20 && unit < 0x7F) {
            out += static_cast<char>(unit);
        } else {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", unit);
            out += escape;
        }
    }
    return out + "\"";
}

inline std::string Quote(const std::wstring& text) {
    return Quote(text.data(), text.size());
}

// Written whole and at once, so that a reader polling the pipe never sees half a line.
inline void WriteLine(const std::string& line) {
    std::string text = line + "\n";
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written,
              nullptr);
}

// GetWindowTextW reads another process's window text without a message; GetWindowTextLengthW would send
// one, and wait on whichever window of the prefix is not answering at that moment.
inline std::wstring WindowText(HWND window) {
    std::wstring text(8192, L'\0');
    int got = GetWindowTextW(window, text.data(), static_cast<int>(text.size()));
    text.resize(static_cast<std::size_t>(got < 0 ? 0 : got));
    return text;
}

inline std::wstring ClassOf(HWND window) {
    wchar_t name[256] = {};
    int length = GetClassNameW(window, name, 256);
    return std::wstring(name, static_cast<std::size_t>(length < 0 ? 0 : length));
}

}  // namespace vellumtide::e2e

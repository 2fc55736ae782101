// Starts one program inside Wine and reports, as JSON lines on standard output, what the scenario runner
// cannot see from outside: the program's full exit code (Wine hands a Unix parent only its low 8 bits), and
// when each of its windows titled "Vellumtide Setup" became visible and when it went, on the same clock that
// the test component logs with; and every other top-level window of the program that became visible, such as
// an error box, which no page of the program is.
//
//   LAUNCH_CMDLINE  the command line, exactly as CreateProcessW receives it
//   launcher.exe [poll-milliseconds]    how often the windows are looked at; 10 when not given
//
// Lines: {"event":"started","pid":…,"us":…}, {"event":"visible","hwnd":…,"us":…},
//        {"event":"gone","hwnd":…,"us":…}, {"event":"window","hwnd":…,"title":…,"class":…,"us":…} (once for
//        each other window, with its title and class when first seen), {"event":"exit","code":…,"us":…}.
#include "tests/e2e/json_out.h"

#include <cstdlib>
#include <string>
#include <vector>

namespace vellumtide::e2e {

struct Search {
    DWORD pid;
    std::vector<HWND> pages;
    std::vector<HWND> others;
};

BOOL CALLBACK CollectWindows(HWND window, LPARAM data) {
    auto* search = reinterpret_cast<Search*>(data);
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    if (pid != search->pid || !IsWindowVisible(window)) return TRUE;
    (WindowText(window) == L"Vellumtide Setup" ? search->pages : search->others).push_back(window);
    return TRUE;
}

bool Contains(const std::vector<HWND>& windows, HWND window) {
    for (HWND known : windows)
        if (known == window) return true;
    return false;
}

std::string Handle(HWND window) {
    return std::to_string(reinterpret_cast<std::uintptr_t>(window));
}

int Main(int argc, char** argv) {
    DWORD poll = argc > 1 ? static_cast<DWORD>(std::strtoul(argv[1], nullptr, 10)) : 10;
    DWORD size = GetEnvironmentVariableW(L"LAUNCH_CMDLINE", nullptr, 0);
    if (size == 0) {
        WriteLine("{\"event\":\"error\",\"what\":\"LAUNCH_CMDLINE is not set\"}");
        return 2;
    }
    std::wstring commandLine(size, L'\0');
    commandLine.resize(GetEnvironmentVariableW(L"LAUNCH_CMDLINE", commandLine.data(), size));
    // The program must not see the variable that named its own command line.
    SetEnvironmentVariableW(L"LAUNCH_CMDLINE", nullptr);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    std::int64_t before = Microseconds();
    if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process)) {
        WriteLine("{\"event\":\"error\",\"what\":\"CreateProcessW\",\"code\":" +
                  std::to_string(GetLastError()) + "}");
        return 2;
    }
    WriteLine("{\"event\":\"started\",\"pid\":" + std::to_string(process.dwProcessId) +
              ",\"us\":" + std::to_string(before) + "}");

    std::vector<HWND> shown;
    std::vector<HWND> othersSeen;
    for (;;) {
        bool ended = WaitForSingleObject(process.hProcess, poll) == WAIT_OBJECT_0;
        Search search{process.dwProcessId, {}, {}};
        EnumWindows(CollectWindows, reinterpret_cast<LPARAM>(&search));
        std::int64_t now = Microseconds();
        for (HWND window : search.pages) {
            if (!Contains(shown, window)) {
                shown.push_back(window);
                WriteLine("{\"event\":\"visible\",\"hwnd\":" + Handle(window) +
                          ",\"us\":" + std::to_string(now) + "}");
            }
        }
        for (HWND window : search.others) {
            if (!Contains(othersSeen, window)) {
                othersSeen.push_back(window);
                WriteLine("{\"event\":\"window\",\"hwnd\":" + Handle(window) +
                          ",\"title\":" + Quote(WindowText(window)) + ",\"class\":" + Quote(ClassOf(window)) +
                          ",\"us\":" + std::to_string(now) + "}");
            }
        }
        for (auto it = shown.begin(); it != shown.end();) {
            if (Contains(search.pages, *it)) {
                ++it;
            } else {
                WriteLine("{\"event\":\"gone\",\"hwnd\":" + Handle(*it) + ",\"us\":" + std::to_string(now) +
                          "}");
                it = shown.erase(it);
            }
        }
        if (ended) break;
    }
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    WriteLine("{\"event\":\"exit\",\"code\":" + std::to_string(code) +
              ",\"us\":" + std::to_string(Microseconds()) + "}");
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return 0;
}

}  // namespace vellumtide::e2e

int main(int argc, char** argv) {
    return vellumtide::e2e::Main(argc, argv);
}

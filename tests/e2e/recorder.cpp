// Registered in the test prefix as the shell's handler of the targets that the setup program opens (the
// "shell:" and "https" schemes), so that a scenario sees each ShellExecuteW that reached the shell: it
// appends its own command line, as one JSON line, to the file named by E2E_RECORD_FILE.
#include "tests/e2e/json_out.h"

#include <string>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    using namespace vellumtide::e2e;
    wchar_t path[MAX_PATH] = {};
    if (!GetEnvironmentVariableW(L"E2E_RECORD_FILE", path, MAX_PATH)) return 2;
    const wchar_t* commandLine = GetCommandLineW();
    std::string line = "{\"command_line\":" + Quote(commandLine, lstrlenW(commandLine)) +
                       ",\"us\":" + std::to_string(Microseconds()) + "}\n";
    HANDLE file = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 3;
    DWORD written = 0;
    WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    CloseHandle(file);
    return 0;
}

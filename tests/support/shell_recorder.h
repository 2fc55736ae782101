// A shell32 for host tests: registers "shell32.dll" with a ShellExecuteW that records every call, and makes
// the program bind it afresh. One recorder at a time.
#pragma once

#include "platform/platform.h"

#include <optional>
#include <string>
#include <vector>

namespace vellumtide::fake {

// One ShellExecuteW call; a null text stays distinct from an empty one.
struct ShellCall {
    HWND window = nullptr;
    std::optional<std::u16string> operation, file, parameters, directory;
    int showCommand = 0;
    bool operator==(const ShellCall&) const = default;
};

class ShellRecorder {
public:
    // result: what ShellExecuteW answers (above 32 is the shell's word for success).
    explicit ShellRecorder(INT_PTR result = 42);
    ~ShellRecorder();
    ShellRecorder(const ShellRecorder&) = delete;
    ShellRecorder& operator=(const ShellRecorder&) = delete;

    // Registers the library again, e.g. after a test removed it to make the binding fail.
    void Register();
    const std::vector<ShellCall>& Calls() const { return calls_; }

private:
    static INT_PTR WINAPI ShellExecuteW(HWND window, const WCHAR* operation, const WCHAR* file,
                                        const WCHAR* parameters, const WCHAR* directory, int showCommand);

    INT_PTR result_;
    std::vector<ShellCall> calls_;
};

}  // namespace vellumtide::fake

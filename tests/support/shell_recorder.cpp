/*
 * Points a file-scope pointer at the live recorder and registers a shell32.dll entry whose static
 * ShellExecuteW appends each call to that recorder and returns its configured result. It also
 * clears the program's cached binding, so the next call resolves the entry again.
 */
#include "tests/support/shell_recorder.h"

#include "platform/host/control.h"
#include "setup/program.h"

namespace vellumtide::fake {

namespace {

ShellRecorder* current = nullptr;

std::optional<std::u16string> TextAt(const WCHAR* text) {
    // A null pointer becomes nullopt, so the recording keeps it apart from an empty text.
    return text ? std::optional<std::u16string>(Utf16(text)) : std::nullopt;
}

}  // namespace

ShellRecorder::ShellRecorder(INT_PTR result) : result_(result) {
    current = this;
    Register();
}

ShellRecorder::~ShellRecorder() {
    current = nullptr;
    host::UnregisterLibrary(u"shell32.dll");
    // Cleared on the way out as well, so the program binds again rather than keeping this
    // recorder's entry.
    Program::ShellExecuteWBinding = nullptr;
}

void ShellRecorder::Register() {
    host::RegisterLibrary(u"shell32.dll", {{"ShellExecuteW", host::Entry(&ShellRecorder::ShellExecuteW)}});
    Program::ShellExecuteWBinding = nullptr;  // bind afresh, as a new process would
}

INT_PTR WINAPI ShellRecorder::ShellExecuteW(HWND window, const WCHAR* operation, const WCHAR* file,
                                            const WCHAR* parameters, const WCHAR* directory,
                                            int showCommand) {
    current->calls_.push_back(
        {window, TextAt(operation), TextAt(file), TextAt(parameters), TextAt(directory), showCommand});
    // Every call gets the same answer, the result given to the constructor.
    return current->result_;
}

}  // namespace vellumtide::fake

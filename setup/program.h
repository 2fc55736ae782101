// The setup driver: the command line, the three pages in their fixed order, what each page says and does, and
// the exit code. Everything here runs on the main thread, a single-threaded apartment.
#pragma once

#include "install/install.h"
#include "platform/platform.h"
#include "taskdialog/task_dialog.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#ifndef VELLUMTIDE_DOWNLOAD_HOST
#error "VELLUMTIDE_DOWNLOAD_HOST (the maker's download server) is set by the build"
#endif

namespace vellumtide {

// The state of one showing of the progress page. Only the main thread touches it; no flag is ever cleared.
struct ProgressPageState {
    Install& Installation;
    bool Closing = false;  // the installation has ended: the page's own click of Cancel closes the dialog
    bool PercentShown = false;  // the bar is a 0 to 100 bar
    bool Cancelling = false;    // the user has pressed Cancel once
};

// The progress page's answer to one notification: 0 or 1, nothing else.
std::int32_t ProgressPageCallback(ProgressPageState& state, HWND window, std::uint32_t notification,
                                  WPARAM wParam, LPARAM lParam);

// The failed page's answer: opens a clicked link through the shell. Keeps no state of its own.
struct FailedPageCallback {
    std::int32_t operator()(HWND window, std::uint32_t notification, WPARAM wParam, LPARAM lParam) const;
};

class Program {
public:
    static constexpr std::u16string_view DefaultAddress =
        u"https://" VELLUMTIDE_DOWNLOAD_HOST "/windows/Vellumtide.appinstaller";
    static constexpr std::u16string_view Option = u"--appinstaller";
    static constexpr char16_t AppLaunchTarget[] =
        u"shell:AppsFolder\\Quorvane.Vellumtide_m7qz2dkv8hnw4!Vellumtide";
    static constexpr std::u16string_view NoReasonText = u"Windows didn't say why.";
    static constexpr char16_t OpenVerb[] = u"open";
    static constexpr std::int32_t OpenButtonId = 100;
    static constexpr std::int32_t ExitInstalled = 0;
    static constexpr std::int32_t ExitFailed = 1;
    static constexpr std::int32_t ExitCancelled = 1223;  // ERROR_CANCELLED

    // The whole run. args are the command-line arguments after the program's own name, as the C runtime split
    // them. Returns the exit code; an error of the task dialog itself passes on to the caller.
    static std::int32_t Main(std::span<const std::u16string_view> args);

    // The .appinstaller address that the arguments choose: the last "--appinstaller" that has a value.
    static std::u16string_view ChooseAddress(std::span<const std::u16string_view> args);

    // Shows the progress page until the installation has ended; false exactly when it ended Cancelled.
    static bool ShowProgress(Install& install);
    // Shows the installed page; the identifier of the button that closed it.
    static std::int32_t ShowInstalled();
    // Shows the failed page with the message and a link to the address.
    static void ShowFailed(std::u16string_view message, std::u16string_view address);

    // shell32's ShellExecuteW, bound at its first call. A null text passes as no text; an empty one as "".
    static INT_PTR ShellExecuteW(HWND window, const char16_t* operation, const char16_t* file,
                                 const char16_t* parameters, const char16_t* directory,
                                 std::int32_t showCommand);

    // The failed page's callback object: made by the first failed page, shared by every later one.
    static std::optional<FailedPageCallback> FailedPageCallbackSlot;

    // shell32's entry once bound; empty until a binding succeeds, so a failed one is tried again next time.
    using ShellExecuteWFunction = INT_PTR(WINAPI*)(HWND, const WCHAR*, const WCHAR*, const WCHAR*,
                                                   const WCHAR*, int);
    static ShellExecuteWFunction ShellExecuteWBinding;
};

}  // namespace vellumtide

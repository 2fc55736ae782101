// The bench's yardstick: a program that shows one task dialog and nothing else, linked with the setup
// program's resources (so the same manifest and icon). Its time to a visible page is what the platform
// needs anyway; the setup program's own start-up is measured against it. It closes itself at the first
// timer tick, after the page has been seen.
#include <windows.h>
#include <commctrl.h>

namespace {

HRESULT CALLBACK OnNotify(HWND window, UINT notification, WPARAM, LPARAM, LONG_PTR) {
    if (notification == TDN_TIMER) SendMessageW(window, TDM_CLICK_BUTTON, IDCANCEL, 0);
    return S_OK;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
    TASKDIALOGCONFIG config{};
    config.cbSize = sizeof config;
    config.hInstance = instance;
    config.dwFlags = TDF_ALLOW_DIALOG_CANCELLATION | TDF_SHOW_MARQUEE_PROGRESS_BAR | TDF_CALLBACK_TIMER |
                     TDF_SIZE_TO_CONTENT;
    config.dwCommonButtons = TDCBF_CANCEL_BUTTON;
    config.pszWindowTitle = L"Vellumtide Setup";
    config.pszMainIcon = MAKEINTRESOURCEW(32512);
    config.pszMainInstruction = L"Installing Vellumtide\u2026";
    config.pszContent =
        L"Downloading Vellumtide and installing it for you. It keeps itself up to date after that.";
    config.pfCallback = OnNotify;
    int button = 0;
    return SUCCEEDED(TaskDialogIndirect(&config, &button, nullptr, nullptr)) ? 0 : 1;
}

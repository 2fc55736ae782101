#include "setup/program.h"

#include "platform/bind.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace vellumtide {

namespace {

// Handed to the dialog as a pointer and never released: it must outlive the dialog, so it is static.
constexpr char16_t kCancelling[] = u"Cancelling…";

constexpr std::u16string_view kProgressInstruction = u"Installing Vellumtide…";
constexpr std::u16string_view kProgressContent =
    u"Downloading Vellumtide and installing it for you. It keeps itself up to date after that.";
constexpr std::u16string_view kInstalledInstruction = u"Vellumtide is installed";
constexpr std::u16string_view kInstalledContent =
    u"You'll find it in the Start menu. It updates itself when a new version comes out.";
constexpr std::u16string_view kFailedInstruction = u"Vellumtide couldn't be installed";
constexpr std::u16string_view kFailedLinkBefore = u"\n\nYou can also download <a href=\"";
constexpr std::u16string_view kFailedLinkAfter =
    u"\">Vellumtide.appinstaller</a> and open it, if Windows' App Installer is on this PC.";

constexpr PageButton kInstalledButtons[] = {{Program::OpenButtonId, u"Open Vellumtide"}};

}  // namespace

std::optional<FailedPageCallback> Program::FailedPageCallbackSlot;
Program::ShellExecuteWFunction Program::ShellExecuteWBinding = nullptr;

std::u16string_view Program::ChooseAddress(std::span<const std::u16string_view> args) {
    std::u16string_view address = DefaultAddress;
    for (std::size_t i = 0; i < args.size(); ++i) {
        // Exact, case-sensitive, unit by unit; the value is consumed so that it is never read as an option.
        if (args[i] == Option && i + 1 < args.size()) address = args[++i];
    }
    return address;
}

std::int32_t Program::Main(std::span<const std::u16string_view> args) {
    const std::u16string address(ChooseAddress(args));
    // Shared with the worker and the handlers, which may still hold it after Main has returned.
    const std::shared_ptr<Install> install = Install::Create(address);
    install->Start();

    if (!ShowProgress(*install)) return ExitCancelled;

    // Acquire: pairs with the release store of the final state, so that a Failed seen here comes with the
    // message that was stored before it.
    const InstallState state = install->State.load(std::memory_order_acquire);
    if (state == InstallState::Installed) {
        if (ShowInstalled() == OpenButtonId) {
            ShellExecuteW(nullptr, OpenVerb, AppLaunchTarget, nullptr, nullptr, SW_SHOWNORMAL);
        }
        return ExitInstalled;
    }
    // Message is read only once the state is final: while it is still Running, the installation may be
    // writing it at this very moment, and the page shows the fallback text instead.
    const bool final = state != InstallState::Running;
    ShowFailed(final && install->Message ? std::u16string_view(*install->Message) : NoReasonText, address);
    return ExitFailed;
}

bool Program::ShowProgress(Install& install) {
    ProgressPageState state{install};
    TaskDialog::Page page;
    page.Instruction = kProgressInstruction;
    page.Content = kProgressContent;
    page.Flags = TaskDialog::TDF_ALLOW_DIALOG_CANCELLATION | TaskDialog::TDF_SHOW_MARQUEE_PROGRESS_BAR |
                 TaskDialog::TDF_CALLBACK_TIMER;
    page.CommonButtons = TaskDialog::TDCBF_CANCEL_BUTTON;
    // One reference in the capture: small enough for std::function to hold without allocating.
    page.Callback = [&state](HWND window, std::uint32_t notification, WPARAM wParam, LPARAM lParam) {
        return ProgressPageCallback(state, window, notification, wParam, lParam);
    };
    TaskDialog::Show(page);
    // Acquire: pairs with the release store of the final state (the driver reads Message after this).
    return state.Installation.State.load(std::memory_order_acquire) != InstallState::Cancelled;
}

std::int32_t ProgressPageCallback(ProgressPageState& state, HWND window, std::uint32_t notification,
                                  WPARAM wParam, LPARAM /*lParam*/) {
    switch (notification) {
        case TaskDialog::TDN_CREATED:
            TaskDialog::StartMarquee(window);
            return 0;

        case TaskDialog::TDN_BUTTON_CLICKED: {
            const auto button = static_cast<std::int32_t>(static_cast<std::uint32_t>(wParam));
            if (button != IDCANCEL) return 0;
            if (state.Closing) return 0;
            if (state.Cancelling) return 1;
            // Set before anything is sent: the sends below re-enter this callback on the same thread.
            state.Cancelling = true;
            state.Installation.Cancel();
            TaskDialog::SendMessageW(window, TaskDialog::TDM_UPDATE_ELEMENT_TEXT, TaskDialog::TDE_CONTENT,
                                     reinterpret_cast<LPARAM>(kCancelling));
            TaskDialog::SendMessageW(window, TaskDialog::TDM_ENABLE_BUTTON, IDCANCEL, 0);
            return 1;
        }

        case TaskDialog::TDN_TIMER: {
            // Acquire: pairs with the installation's release store of its final state.
            if (state.Installation.State.load(std::memory_order_acquire) != InstallState::Running) {
                // Set before the click: its TDN_BUTTON_CLICKED arrives inside ClickButton and must close.
                state.Closing = true;
                TaskDialog::ClickButton(window, IDCANCEL);
                return 0;
            }
            // Relaxed: the percentage is one whole value with nothing published behind it.
            const std::int32_t percent = state.Installation.Percent.load(std::memory_order_relaxed);
            if (percent > 0 && !state.PercentShown) {
                TaskDialog::UsePercentBar(window);
                state.PercentShown = true;
            }
            if (state.PercentShown) TaskDialog::SetProgress(window, percent);
            return 0;  // 0 also keeps the dialog's tick count running
        }

        default:
            return 0;
    }
}

std::int32_t Program::ShowInstalled() {
    TaskDialog::Page page;
    page.Instruction = kInstalledInstruction;
    page.Content = kInstalledContent;
    page.Buttons = kInstalledButtons;
    page.CommonButtons = TaskDialog::TDCBF_CLOSE_BUTTON;
    page.DefaultButton = OpenButtonId;
    return TaskDialog::Show(page);
}

void Program::ShowFailed(std::u16string_view message, std::u16string_view address) {
    std::u16string content;
    content.reserve(message.size() + kFailedLinkBefore.size() + address.size() + kFailedLinkAfter.size());
    content.append(message).append(kFailedLinkBefore).append(address).append(kFailedLinkAfter);

    if (!FailedPageCallbackSlot) FailedPageCallbackSlot.emplace();
    TaskDialog::Page page;
    page.Instruction = kFailedInstruction;
    page.Content = content;
    page.Callback = std::ref(*FailedPageCallbackSlot);
    page.Flags = TaskDialog::TDF_ENABLE_HYPERLINKS;
    page.CommonButtons = TaskDialog::TDCBF_CLOSE_BUTTON;
    page.Icon = TaskDialog::TD_ERROR_ICON;
    TaskDialog::Show(page);
}

std::int32_t FailedPageCallback::operator()(HWND /*window*/, std::uint32_t notification, WPARAM /*wParam*/,
                                            LPARAM lParam) const {
    if (notification != TaskDialog::TDN_HYPERLINK_CLICKED) return 0;
    // A copy of our own: the platform's text lives only as long as this notification.
    const auto* target = reinterpret_cast<const char16_t*>(lParam);
    const std::u16string copy = target ? std::u16string(target) : std::u16string();
    Program::ShellExecuteW(nullptr, Program::OpenVerb, copy.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    return 0;
}

INT_PTR Program::ShellExecuteW(HWND window, const char16_t* operation, const char16_t* file,
                               const char16_t* parameters, const char16_t* directory,
                               std::int32_t showCommand) {
    // Bound at first use, so that shell32 is not in the import table and a setup that never opens anything
    // never loads it. Only the main thread calls this.
    return BindEntry(ShellExecuteWBinding, u"shell32.dll", "ShellExecuteW")(
        window, Wide(operation), Wide(file), Wide(parameters), Wide(directory), showCommand);
}

}  // namespace vellumtide

// A double of the platform task dialog for host tests: comctl32's TaskDialogIndirect and user32's
// SendMessageW, registered in the host stand-in as "comctl32.dll" and "user32.dll".
//
//   host::Reset();                     // first: Reset drops the libraries that the simulator registers
//   TaskDialogSimulator dialogs;       // registers both; TaskDialog binds afresh at its next call
//   dialogs.Script({Step::Timer(200), Step::Timer(400), Step::Escape()});  // the first dialog shown
//   dialogs.Script({Step::Click(100)});                                    // the second one
//   dialogs.ScriptFailure(E_OUTOFMEMORY);                                  // a third fails at once
//   dialogs.BetweenSteps([&](const ShownDialog& dialog, std::size_t step) { /* move the world on */ });
//   ... code that calls TaskDialog::Show ...
//   dialogs.Shown()[0].title, .flags, .log, .bar.position, .pressed; dialogs.Sent() for every message
//
// Each call of TaskDialogIndirect takes the next script. The record is read by byte offset as the platform
// reads it and copied out (texts, icon, buttons, callback). The dialog then gets TDN_CREATED, then its steps
// one by one, each preceded by the BetweenSteps hook, until a TDN_BUTTON_CLICKED is answered 0; it then gets
// TDN_DESTROYED and TaskDialogIndirect returns the script's result with that button in *pnButton. Messages to
// the open dialog change its visible state; TDM_CLICK_BUTTON re-enters the callback inside the send, as the
// platform does, and closes the dialog when answered 0, also for a disabled button. Test mistakes (no script
// left, steps run out with the dialog open, a click of a button, link or timer that the dialog does not have)
// fail the running test. One simulator at a time, on the thread that shows the dialogs.
#pragma once

#include "platform/host/control.h"
#include "taskdialog/task_dialog.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vellumtide {

class TaskDialogSimulator {
public:
    // One thing that happens to a shown dialog, from outside the program.
    struct Step {
        enum class Kind { Timer, Click, Escape, AltF4, Hyperlink, Notify };
        Kind kind;
        std::uint32_t code = 0;  // Notify: the notification
        WPARAM wParam = 0;       // Timer: the elapsed milliseconds; Click: the button; Notify: as given
        LPARAM lParam = 0;       // Notify: as given
        std::u16string target;   // Hyperlink: the href that the user clicks

        // TDN_TIMER with the time since the dialog was created; needs TDF_CALLBACK_TIMER.
        static Step Timer(std::uint32_t elapsedMs);
        // The user presses a button (custom or common) that the dialog has; a disabled one does nothing.
        static Step Click(std::int32_t id);
        // A click of IDCANCEL while Cancel is enabled and the dialog can be cancelled (TDF_ALLOW_DIALOG_
        // CANCELLATION or a Cancel button); otherwise nothing.
        static Step Escape();
        // A click of IDCANCEL, whatever the dialog's buttons and their state.
        static Step AltF4();
        // TDN_HYPERLINK_CLICKED for a link <a href="target"> that the visible content holds.
        static Step Hyperlink(std::u16string target);
        // Any notification, passed as given.
        static Step Notify(std::uint32_t code, WPARAM wParam, LPARAM lParam);
    };

    struct ShownButton {
        std::int32_t id = 0;
        std::optional<std::u16string> text;  // none: a null pszButtonText
        bool operator==(const ShownButton&) const = default;
    };

    // A notification given to the callback, or a message sent to the dialog while it was shown, in order.
    struct Event {
        enum class Kind { Notification, Message };
        Kind kind;
        std::uint32_t code = 0;  // the notification or the message
        WPARAM wParam = 0;
        LPARAM lParam = 0;
        std::optional<std::u16string>
            text;            // a clicked link's target, or the text of TDM_UPDATE_ELEMENT_TEXT
        LRESULT answer = 0;  // the callback's answer, or the send's result
        int depth = 0;       // how many callback calls were running when it happened
    };

    struct Bar {
        bool shown = false;      // TDF_SHOW_PROGRESS_BAR or TDF_SHOW_MARQUEE_PROGRESS_BAR
        bool marquee = false;    // a marquee bar rather than a 0 to 100 one
        bool animating = false;  // the marquee moves
        int low = 0;
        int high = 100;
        int position = 0;
    };

    using Callback = HRESULT(CALLBACK*)(HWND, UINT, WPARAM, LPARAM, LONG_PTR);

    struct ShownDialog {
        std::size_t index = 0;  // 0 for the first dialog shown
        HWND window = nullptr;

        // The record, as TaskDialogIndirect was given it: its bytes, then its fields read from them.
        std::array<std::uint8_t, 160> record{};
        std::uint32_t size = 0;
        HWND parent = nullptr;
        HMODULE instance = nullptr;
        std::uint32_t flags = 0;
        std::uint32_t commonButtons = 0;
        std::optional<std::u16string> title;  // none: a null pointer
        std::uintptr_t mainIcon = 0;          // the pointer-sized value of pszMainIcon
        std::optional<std::u16string> instruction;
        std::optional<std::u16string> content;
        std::vector<ShownButton> buttons;
        bool buttonArrayGiven = false;  // pButtons was not null
        std::int32_t defaultButton = 0;
        Callback callback = nullptr;
        LONG_PTR callbackData = 0;
        bool radioResultAsked = false;         // pnRadioButton was not null
        bool verificationResultAsked = false;  // pfVerificationFlagChecked was not null

        // What the user sees now.
        std::u16string visibleInstruction;
        std::u16string visibleContent;
        Bar bar;
        std::set<std::int32_t> disabled;
        bool Enabled(std::int32_t id) const { return !disabled.contains(id); }

        std::vector<Event> log;
        bool closed = false;
        std::int32_t pressed = 0;  // the button that closed it
        HRESULT result = S_OK;     // what TaskDialogIndirect returned

        std::vector<Event> Notifications() const;
        std::vector<Event> Messages() const;
        bool Has(std::int32_t id) const;  // a custom or common button of this dialog
    };

    // Every SendMessageW call, to any window, shown dialog or not.
    struct SentMessage {
        HWND window = nullptr;
        std::uint32_t message = 0;
        WPARAM wParam = 0;
        LPARAM lParam = 0;
        bool operator==(const SentMessage&) const = default;
    };

    TaskDialogSimulator();
    ~TaskDialogSimulator();
    TaskDialogSimulator(const TaskDialogSimulator&) = delete;
    TaskDialogSimulator& operator=(const TaskDialogSimulator&) = delete;

    // The next dialog runs these steps and then returns result (0 or positive) from TaskDialogIndirect.
    void Script(std::vector<Step> steps, HRESULT result = S_OK);
    // The next dialog is not shown: TaskDialogIndirect returns code at once, without a notification.
    void ScriptFailure(HRESULT code);
    // Runs before each scripted step, with the open dialog and the index of the step about to run.
    void BetweenSteps(std::function<void(const ShownDialog&, std::size_t)> hook);

    const std::deque<ShownDialog>& Shown() const { return shown_; }
    const std::vector<SentMessage>& Sent() const { return sent_; }
    std::size_t PendingScripts() const { return scripts_.size(); }

    // The platform functions, as registered.
    static HRESULT WINAPI TaskDialogIndirect(const TaskDialog::Config* config, int* pnButton,
                                             int* pnRadioButton, BOOL* pfVerificationFlagChecked);
    static LRESULT WINAPI SendMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

private:
    struct PendingDialog {
        std::vector<Step> steps;
        HRESULT result = S_OK;
        bool fails = false;
    };

    HRESULT Run(const TaskDialog::Config* config, int* pnButton, int* pnRadioButton, BOOL* pfVerification);
    LRESULT Handle(ShownDialog& dialog, UINT message, WPARAM wParam, LPARAM lParam);
    void Perform(ShownDialog& dialog, const Step& step);
    HRESULT Notify(ShownDialog& dialog, UINT code, WPARAM wParam, LPARAM lParam,
                   std::optional<std::u16string> text = std::nullopt);

    std::deque<PendingDialog> scripts_;
    std::function<void(const ShownDialog&, std::size_t)> hook_;
    std::deque<ShownDialog> shown_;
    std::vector<SentMessage> sent_;
    ShownDialog* open_ = nullptr;  // the dialog inside TaskDialogIndirect, if any
    int depth_ = 0;
};

}  // namespace vellumtide

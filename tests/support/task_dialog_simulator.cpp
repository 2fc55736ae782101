/*
 * Replaces TaskDialogIndirect and SendMessageW by registering them with the host under
 * comctl32.dll and user32.dll, forwarding both to the active simulator. Tests queue scripts with
 * Script or ScriptFailure. Each TaskDialogIndirect call takes the next script, decodes the config
 * record into a ShownDialog, sends TDN_CREATED, performs the steps until the dialog closes, sends
 * TDN_DESTROYED and reports the pressed button. Notify and Handle log every notification and
 * message with its nesting depth and answer, and they track closing, disabled buttons, the
 * progress bar and the visible texts. Misuse is reported through gtest's ADD_FAILURE.
 */
#include "tests/support/task_dialog_simulator.h"

#include "taskdialog/task_dialog_bindings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <utility>

namespace vellumtide {

namespace {

// The simulator that the static entry points forward to; only one is expected to be alive at a
// time.
TaskDialogSimulator* active = nullptr;

constexpr std::uint32_t TDF_SHOW_PROGRESS_BAR = 0x200;
constexpr std::uint32_t TDE_MAIN_INSTRUCTION = 3;

// The common buttons and the identifiers that they report.
constexpr std::pair<std::uint32_t, std::int32_t> CommonButtons[] = {
    {0x01, 1}, {0x02, 6}, {0x04, 7}, {0x08, IDCANCEL}, {0x10, 4}, {0x20, IDCLOSE},
};

// memcpy reads a field at any byte offset, with no alignment requirement.
template <class T>
T ReadAt(const std::uint8_t* bytes, std::size_t offset) {
    T value;
    std::memcpy(&value, bytes + offset, sizeof value);
    return value;
}

// Reads a null-terminated UTF-16 string. A null pointer gives nullopt, so an absent text stays
// apart from an empty one.
std::optional<std::u16string> TextAt(const void* pointer) {
    if (!pointer) return std::nullopt;
    return std::u16string(static_cast<const char16_t*>(pointer));
}

}  // namespace

TaskDialogSimulator::Step TaskDialogSimulator::Step::Timer(std::uint32_t elapsedMs) {
    return {Kind::Timer, TaskDialog::TDN_TIMER, elapsedMs, 0, {}};
}
TaskDialogSimulator::Step TaskDialogSimulator::Step::Click(std::int32_t id) {
    // Converting through INT_PTR sign-extends, so a negative id survives into WPARAM and back when
    // Perform narrows it.
    return {
        Kind::Click, TaskDialog::TDN_BUTTON_CLICKED, static_cast<WPARAM>(static_cast<INT_PTR>(id)), 0, {}};
}
TaskDialogSimulator::Step TaskDialogSimulator::Step::Escape() {
    // Escape and AltF4 carry the same IDCANCEL; they differ only in the checks that Perform
    // applies.
    return {Kind::Escape, TaskDialog::TDN_BUTTON_CLICKED, IDCANCEL, 0, {}};
}
TaskDialogSimulator::Step TaskDialogSimulator::Step::AltF4() {
    return {Kind::AltF4, TaskDialog::TDN_BUTTON_CLICKED, IDCANCEL, 0, {}};
}
TaskDialogSimulator::Step TaskDialogSimulator::Step::Hyperlink(std::u16string target) {
    return {Kind::Hyperlink, TaskDialog::TDN_HYPERLINK_CLICKED, 0, 0, std::move(target)};
}
TaskDialogSimulator::Step TaskDialogSimulator::Step::Notify(std::uint32_t code, WPARAM wParam,
                                                            LPARAM lParam) {
    return {Kind::Notify, code, wParam, lParam, {}};
}

std::vector<TaskDialogSimulator::Event> TaskDialogSimulator::ShownDialog::Notifications() const {
    std::vector<Event> found;
    for (const Event& event : log)
        if (event.kind == Event::Kind::Notification) found.push_back(event);
    return found;
}

std::vector<TaskDialogSimulator::Event> TaskDialogSimulator::ShownDialog::Messages() const {
    std::vector<Event> found;
    for (const Event& event : log)
        if (event.kind == Event::Kind::Message) found.push_back(event);
    return found;
}

// Custom buttons are checked first, then common ones. For example, commonButtons 0x08 makes
// Has(IDCANCEL) true through the table above.
bool TaskDialogSimulator::ShownDialog::Has(std::int32_t id) const {
    for (const ShownButton& button : buttons)
        if (button.id == id) return true;
    for (auto [flag, common] : CommonButtons)
        if ((commonButtons & flag) && common == id) return true;
    return false;
}

TaskDialogSimulator::TaskDialogSimulator() {
    // A second simulator is reported but not refused: the newer one takes over active.
    if (active) ADD_FAILURE() << "a second TaskDialogSimulator while one is alive";
    active = this;
    host::RegisterLibrary(u"comctl32.dll",
                          {{"TaskDialogIndirect", host::Entry(&TaskDialogSimulator::TaskDialogIndirect)}});
    host::RegisterLibrary(u"user32.dll", {{"SendMessageW", host::Entry(&TaskDialogSimulator::SendMessageW)}});
    // Each simulator stands for a new process: the first call binds again, as tests of the binding expect.
    ForgetTaskDialogBindings();
}

TaskDialogSimulator::~TaskDialogSimulator() {
    // Only the active simulator clears active, so ending an earlier, replaced one leaves the newer
    // one in place.
    if (active == this) active = nullptr;
    ForgetTaskDialogBindings();
}

void TaskDialogSimulator::Script(std::vector<Step> steps, HRESULT result) {
    // Scripts are used in the order they were queued, one per TaskDialogIndirect call.
    scripts_.push_back({std::move(steps), result, false});
}

void TaskDialogSimulator::ScriptFailure(HRESULT code) {
    scripts_.push_back({{}, code, true});
}

void TaskDialogSimulator::BetweenSteps(std::function<void(const ShownDialog&, std::size_t)> hook) {
    hook_ = std::move(hook);
}

HRESULT WINAPI TaskDialogSimulator::TaskDialogIndirect(const TaskDialog::Config* config, int* pnButton,
                                                       int* pnRadioButton, BOOL* pfVerificationFlagChecked) {
    if (!active) {
        ADD_FAILURE() << "TaskDialogIndirect called with no TaskDialogSimulator alive";
        return E_UNEXPECTED;
    }
    return active->Run(config, pnButton, pnRadioButton, pfVerificationFlagChecked);
}

LRESULT WINAPI TaskDialogSimulator::SendMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (!active) {
        ADD_FAILURE() << "SendMessageW called with no TaskDialogSimulator alive";
        return 0;
    }
    // Every message is recorded in sent_, including those sent to windows that are not open.
    active->sent_.push_back({window, message, wParam, lParam});
    ShownDialog* dialog = active->open_;
    // A window that is not the open dialog's (a closed dialog, a made-up handle) takes no message.
    if (!dialog || dialog->window != window) return 0;
    return active->Handle(*dialog, message, wParam, lParam);
}

HRESULT TaskDialogSimulator::Run(const TaskDialog::Config* config, int* pnButton, int* pnRadioButton,
                                 BOOL* pfVerification) {
    // Refuses a TaskDialogIndirect made from inside a callback, since only one dialog can be open.
    if (open_) {
        ADD_FAILURE() << "TaskDialogIndirect called while a dialog is shown";
        return E_UNEXPECTED;
    }
    if (!config) return E_INVALIDARG;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(config);
    // Any size other than 160 is rejected before a dialog is logged.
    if (ReadAt<std::uint32_t>(bytes, 0) != 160) return E_INVALIDARG;

    ShownDialog& dialog = shown_.emplace_back();
    dialog.index = shown_.size() - 1;
    // Each dialog gets a distinct handle derived from its index: dialog 0 gets 0x10000, dialog 2
    // gets 0x10200.
    dialog.window = reinterpret_cast<HWND>(std::uintptr_t{0x10000} + 0x100 * dialog.index);
    std::memcpy(dialog.record.data(), bytes, dialog.record.size());
    dialog.size = ReadAt<std::uint32_t>(bytes, 0);
    dialog.parent = ReadAt<HWND>(bytes, 4);
    dialog.instance = ReadAt<HMODULE>(bytes, 12);
    dialog.flags = ReadAt<std::uint32_t>(bytes, 20);
    dialog.commonButtons = ReadAt<std::uint32_t>(bytes, 24);
    dialog.title = TextAt(ReadAt<const void*>(bytes, 28));
    dialog.mainIcon = ReadAt<std::uintptr_t>(bytes, 36);
    dialog.instruction = TextAt(ReadAt<const void*>(bytes, 44));
    dialog.content = TextAt(ReadAt<const void*>(bytes, 52));
    const auto buttonCount = ReadAt<std::uint32_t>(bytes, 60);
    const auto* buttonArray = ReadAt<const std::uint8_t*>(bytes, 64);
    dialog.buttonArrayGiven = buttonArray != nullptr;
    // A nonzero count with no array fails after the dialog has been logged and before a script is
    // taken, so no queued script is used up.
    if (buttonCount && !buttonArray) return dialog.result = E_INVALIDARG;
    for (std::uint32_t index = 0; index < buttonCount; ++index) {
        // Each button entry is 12 bytes apart: a 32-bit id at offset 0 and a text pointer at
        // offset 4.
        const std::uint8_t* entry = buttonArray + 12 * index;
        dialog.buttons.push_back({ReadAt<std::int32_t>(entry, 0), TextAt(ReadAt<const void*>(entry, 4))});
    }
    dialog.defaultButton = ReadAt<std::int32_t>(bytes, 72);
    dialog.callback = ReadAt<Callback>(bytes, 140);
    dialog.callbackData = ReadAt<LONG_PTR>(bytes, 148);
    dialog.radioResultAsked = pnRadioButton != nullptr;
    dialog.verificationResultAsked = pfVerification != nullptr;

    if (scripts_.empty()) {
        ADD_FAILURE() << "dialog " << dialog.index << " was shown with no script left";
        return dialog.result = E_UNEXPECTED;
    }
    PendingDialog script = std::move(scripts_.front());
    scripts_.pop_front();
    // A ScriptFailure script returns its code without sending any notification.
    if (script.fails) return dialog.result = script.result;

    dialog.visibleInstruction = dialog.instruction.value_or(u"");
    dialog.visibleContent = dialog.content.value_or(u"");
    dialog.bar.shown =
        (dialog.flags & (TDF_SHOW_PROGRESS_BAR | TaskDialog::TDF_SHOW_MARQUEE_PROGRESS_BAR)) != 0;
    dialog.bar.marquee = (dialog.flags & TaskDialog::TDF_SHOW_MARQUEE_PROGRESS_BAR) != 0;

    // Set before TDN_CREATED so that SendMessageW from inside that callback reaches this dialog.
    open_ = &dialog;
    Notify(dialog, TaskDialog::TDN_CREATED, 0, 0);
    // Steps stop as soon as a click closes the dialog; any steps left are not performed.
    for (std::size_t index = 0; index < script.steps.size() && !dialog.closed; ++index) {
        if (hook_) hook_(dialog, index);
        Perform(dialog, script.steps[index]);
    }
    // Forcing closed after the failure still sends TDN_DESTROYED and fills the out-parameters.
    if (!dialog.closed) {
        ADD_FAILURE() << "dialog " << dialog.index << " is still open after its last step";
        dialog.closed = true;
    }
    Notify(dialog, TaskDialog::TDN_DESTROYED, 0, 0);
    open_ = nullptr;

    if (pnButton) *pnButton = dialog.pressed;
    // The radio and verification results are reported as 0 and FALSE whenever they are asked for.
    if (pnRadioButton) *pnRadioButton = 0;
    if (pfVerification) *pfVerification = FALSE;
    return dialog.result = script.result;
}

void TaskDialogSimulator::Perform(ShownDialog& dialog, const Step& step) {
    switch (step.kind) {
        case Step::Kind::Timer:
            // A timer step needs TDF_CALLBACK_TIMER; its wParam carries the elapsed time given to
            // Step::Timer.
            if (!(dialog.flags & TaskDialog::TDF_CALLBACK_TIMER)) {
                ADD_FAILURE() << "a timer step for dialog " << dialog.index << ", which has no timer";
                return;
            }
            Notify(dialog, TaskDialog::TDN_TIMER, step.wParam, 0);
            return;
        case Step::Kind::Click: {
            const auto id = static_cast<std::int32_t>(step.wParam);
            if (!dialog.Has(id)) {
                ADD_FAILURE() << "a click of button " << id << ", which dialog " << dialog.index << " lacks";
                return;
            }
            // A click on a disabled button is dropped without a notification and without a
            // failure.
            if (dialog.Enabled(id)) Notify(dialog, TaskDialog::TDN_BUTTON_CLICKED, step.wParam, 0);
            return;
        }
        case Step::Kind::Escape: {
            // Escape cancels only when the dialog allows cancellation or shows a Cancel button,
            // and IDCANCEL is enabled; otherwise nothing happens.
            const bool cancellable = (dialog.flags & TaskDialog::TDF_ALLOW_DIALOG_CANCELLATION) ||
                                     (dialog.commonButtons & TaskDialog::TDCBF_CANCEL_BUTTON);
            if (cancellable && dialog.Enabled(IDCANCEL))
                Notify(dialog, TaskDialog::TDN_BUTTON_CLICKED, IDCANCEL, 0);
            return;
        }
        case Step::Kind::AltF4:
            // Alt+F4 sends IDCANCEL regardless of the flags or of disabled buttons.
            Notify(dialog, TaskDialog::TDN_BUTTON_CLICKED, IDCANCEL, 0);
            return;
        case Step::Kind::Hyperlink: {
            // The link must appear literally in the current content: target u"x" needs <a
            // href="x"> in visibleContent, which TDM_UPDATE_ELEMENT_TEXT may have changed.
            const std::u16string link = u"<a href=\"" + step.target + u"\">";
            if (!(dialog.flags & TaskDialog::TDF_ENABLE_HYPERLINKS) ||
                dialog.visibleContent.find(link) == std::u16string::npos) {
                ADD_FAILURE() << "a click of a link that dialog " << dialog.index << " does not show";
                return;
            }
            // lParam points into step.target, which outlives the callback because Run holds the
            // script for the whole dialog.
            Notify(dialog, TaskDialog::TDN_HYPERLINK_CLICKED, 0,
                   reinterpret_cast<LPARAM>(step.target.c_str()), step.target);
            return;
        }
        case Step::Kind::Notify:
            Notify(dialog, step.code, step.wParam, step.lParam);
            return;
    }
}

HRESULT TaskDialogSimulator::Notify(ShownDialog& dialog, UINT code, WPARAM wParam, LPARAM lParam,
                                    std::optional<std::u16string> text) {
    // The entry is found again by index because the callback may add events before the answer is
    // stored.
    const std::size_t at = dialog.log.size();
    dialog.log.push_back({Event::Kind::Notification, code, wParam, lParam, std::move(text), 0, depth_});
    // depth_ counts notifications in progress, so a message sent from inside a callback is logged
    // with depth 1.
    ++depth_;
    const HRESULT answer =
        dialog.callback ? dialog.callback(dialog.window, code, wParam, lParam, dialog.callbackData) : S_OK;
    --depth_;
    dialog.log[at].answer = answer;
    // Only an S_OK answer closes the dialog, and only the first such click sets pressed; an
    // S_FALSE answer keeps the dialog open.
    if (code == TaskDialog::TDN_BUTTON_CLICKED && answer == S_OK && !dialog.closed) {
        dialog.closed = true;
        dialog.pressed = static_cast<std::int32_t>(wParam);
    }
    return answer;
}

LRESULT TaskDialogSimulator::Handle(ShownDialog& dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    const std::size_t at = dialog.log.size();
    dialog.log.push_back({Event::Kind::Message, message, wParam, lParam, std::nullopt, 0, depth_});
    LRESULT result = 0;
    switch (message) {
        case TaskDialog::TDM_CLICK_BUTTON:
            // The platform clicks a disabled button too; a dialog that is closing takes no further click.
            if (!dialog.closed) Notify(dialog, TaskDialog::TDN_BUTTON_CLICKED, wParam, 0);
            break;
        case TaskDialog::TDM_SET_MARQUEE_PROGRESS_BAR:
            dialog.bar.marquee = wParam != 0;
            result = TRUE;
            break;
        case TaskDialog::TDM_SET_PROGRESS_BAR_RANGE:
            // Answers with the previous range and then stores the new one. For example, after
            // 0..100, lParam 0x00C80000 returns 0x00640000 and sets low 0 and high 200.
            result = (LPARAM{dialog.bar.high} << 16) | dialog.bar.low;
            dialog.bar.low = static_cast<int>(lParam & 0xFFFF);
            dialog.bar.high = static_cast<int>((lParam >> 16) & 0xFFFF);
            break;
        case TaskDialog::TDM_SET_PROGRESS_BAR_POS:
            // Answers with the previous position, as the range case answers with the previous
            // range.
            result = dialog.bar.position;
            dialog.bar.position = static_cast<int>(wParam);
            break;
        case TaskDialog::TDM_SET_PROGRESS_BAR_MARQUEE:
            dialog.bar.animating = wParam != 0;
            break;
        case TaskDialog::TDM_ENABLE_BUTTON:
            // A nonzero lParam enables the button and zero disables it; disabled is a set, so
            // repeating either call changes nothing.
            if (lParam)
                dialog.disabled.erase(static_cast<std::int32_t>(wParam));
            else
                dialog.disabled.insert(static_cast<std::int32_t>(wParam));
            break;
        case TaskDialog::TDM_UPDATE_ELEMENT_TEXT: {
            // A null text pointer shows as empty. Only the content and the main instruction are
            // tracked; other elements are only logged.
            const std::u16string text = TextAt(reinterpret_cast<const void*>(lParam)).value_or(u"");
            dialog.log[at].text = text;
            if (wParam == TaskDialog::TDE_CONTENT) dialog.visibleContent = text;
            if (wParam == TDE_MAIN_INSTRUCTION) dialog.visibleInstruction = text;
            break;
        }
        default:
            break;
    }
    dialog.log[at].answer = result;
    return result;
}

}  // namespace vellumtide

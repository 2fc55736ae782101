// The progress page under any sequence of notifications that a dialog can deliver, interleaved with the moves
// that an installation can make: its percentage anywhere from 0 to 100, and one end with a final state, also
// in the middle of the page's own sends. The page runs as the program runs it, through ShowProgress and the
// task dialog layer, against a dialog double that knows the page's rules and checks every answer and every
// message against them.
#include "install/install.h"
#include "platform/host/control.h"
#include "setup/program.h"
#include "taskdialog/task_dialog.h"
#include "taskdialog/task_dialog_bindings.h"
#include "tests/fuzz/fuzz_support.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using vellumtide::Install;
using vellumtide::InstallState;
using vellumtide::Program;
using vellumtide::TaskDialog;

const HWND kWindow = reinterpret_cast<HWND>(std::uintptr_t{0x5EED0});

struct Sent {
    std::uint32_t message;
    WPARAM wParam;
    LPARAM lParam;
    std::optional<std::u16string> text;  // TDM_UPDATE_ELEMENT_TEXT: what lParam pointed to when it was sent
    bool operator==(const Sent&) const = default;
};

class World;
World* world = nullptr;  // the one input being run

// The installation's operation as far as the page reaches it: Install::Cancel asks it to cancel, and that is
// counted. The completion handler asks it for its error when the installation fails.
class Operation final : public vellumtide::abi::IDeploymentOperation, public IAsyncInfo {
public:
    std::size_t cancels = 0;
    std::size_t sentBeforeFirstCancel = 0;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        using vellumtide::abi::IidOf;
        if (iid == IidOf<::IUnknown> || iid == IidOf<::IInspectable>) {
            *object = static_cast<vellumtide::abi::IDeploymentOperation*>(this);
        } else if (iid == IidOf<::IAsyncInfo>) {
            *object = static_cast<IAsyncInfo*>(this);
        } else {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --references_;
        if (left == 0) delete this;
        return left;
    }
    HRESULT STDMETHODCALLTYPE GetIids(ULONG*, IID**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetRuntimeClassName(HSTRING*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetTrustLevel(TrustLevel*) override { return E_NOTIMPL; }

    HRESULT STDMETHODCALLTYPE put_Progress(vellumtide::abi::IDeploymentProgressHandler*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE get_Progress(vellumtide::abi::IDeploymentProgressHandler**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE put_Completed(vellumtide::abi::IDeploymentCompletedHandler*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE get_Completed(vellumtide::abi::IDeploymentCompletedHandler**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetResults(vellumtide::abi::IDeploymentResult**) override { return E_FAIL; }

    HRESULT STDMETHODCALLTYPE get_Id(UINT32* id) override {
        *id = 1;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Status(AsyncStatus* status) override {
        *status = Started;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ErrorCode(HRESULT* code) override {
        *code = E_FAIL;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Cancel() override;
    HRESULT STDMETHODCALLTYPE Close() override { return S_OK; }

private:
    ULONG references_ = 1;
};

// One run of the page: the input that drives it, the installation, the dialog double's state, and what the
// page must have done so far.
class World {
public:
    World(FuzzedDataProvider& input, std::shared_ptr<Install> install, Operation* operation)
        : input_(input), install_(std::move(install)), operation_(*operation) {}

    bool closed() const { return closed_; }
    bool cancelling() const { return cancelling_; }
    const Operation& operation() const { return operation_; }

    // TaskDialogIndirect: the page's record, then the whole life of the dialog.
    HRESULT Show(const TaskDialog::Config* config, int* pnButton) {
        FUZZ_CHECK(!shown_, "one progress dialog per showing");
        shown_ = true;
        FUZZ_CHECK(config && config->cbSize == sizeof(TaskDialog::Config), "a whole TASKDIALOGCONFIG");
        FUZZ_CHECK(config->dwFlags == (TaskDialog::TDF_ALLOW_DIALOG_CANCELLATION |
                                       TaskDialog::TDF_SHOW_MARQUEE_PROGRESS_BAR |
                                       TaskDialog::TDF_CALLBACK_TIMER | TaskDialog::TDF_SIZE_TO_CONTENT),
                   "cancellable, marquee, timer, sized to its content");
        FUZZ_CHECK(config->dwCommonButtons == TaskDialog::TDCBF_CANCEL_BUTTON, "the Cancel button alone");
        FUZZ_CHECK(config->pfCallback != nullptr, "a callback");
        callback_ = config->pfCallback;
        callbackData_ = config->lpCallbackData;

        Created();  // the platform's first notification, once the window exists
        while (!closed_ && input_.remaining_bytes() > 0)
            Step();
        if (!closed_) {
            // The input is spent and the dialog still open: the installation ends, and the next tick must
            // close the dialog, whatever happened before.
            if (!ended_) End(AsyncStatus::Completed);
            Timer(0, 0);
            FUZZ_CHECK(closed_, "a tick that finds the installation ended closes the dialog");
        }
        if (pnButton) *pnButton = pressed_;
        return S_OK;
    }

    // SendMessageW to the dialog, from the page.
    LRESULT Receive(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
        FUZZ_CHECK(shown_ && !closed_, "messages go only to the open dialog");
        FUZZ_CHECK(window == kWindow, "messages go to the window of the notification");
        FUZZ_CHECK(depth_ > 0, "messages are sent from inside a notification");
        Sent sent{message, wParam, lParam, std::nullopt};
        if (message == TaskDialog::TDM_UPDATE_ELEMENT_TEXT && lParam != 0) {
            const auto* text = reinterpret_cast<const char16_t*>(lParam);
            sent.text.emplace(text);
            texts_.push_back(text);
        }
        sent_.push_back(sent);
        MaybeMove();
        if (message == TaskDialog::TDM_CLICK_BUTTON) {
            // The platform's click: its notification arrives inside the send.
            Click(wParam, 0);
        }
        return 0;
    }

    // Install::Cancel reached the operation. The installation may end at this very moment.
    void Cancelled() {
        if (operation_.cancels == 1) operation_.sentBeforeFirstCancel = sent_.size();
        FUZZ_CHECK(operation_.cancels <= 1, "Install::Cancel at most once per showing");
        MaybeMove();
    }

    // The replaced content must still be readable when the dialog closes: it is not copied by the platform.
    void CheckTextsStillThere() const {
        for (const char16_t* text : texts_)
            FUZZ_CHECK(std::u16string_view(text) == u"Cancelling\u2026",
                       "the content text outlives the dialog");
    }

private:
    void Step() {
        switch (input_.ConsumeIntegralInRange<int>(0, 8)) {
            case 0:
            case 1:
                Move();
                break;
            case 2:
            case 3: {
                const auto [wParam, lParam] = Parameters();
                Timer(wParam, lParam);
                break;
            }
            case 4: {
                // IDCANCEL in the low 32 bits; the high ones are noise that the page must not read.
                const WPARAM high = input_.ConsumeBool() ? input_.ConsumeIntegral<std::uint32_t>() : 0;
                Click((high << 32) | IDCANCEL, Parameters().lParam);
                break;
            }
            case 5: {
                const auto [wParam, lParam] = Parameters();
                Click(wParam, lParam);
                break;
            }
            case 6:
                Link();
                break;
            case 7:
                Unknown();
                break;
            default:
                Created();
                break;
        }
    }

    // Taken in a fixed order, never as two arguments of one call, whose order of evaluation the compiler
    // chooses: an input must mean the same in every build.
    struct Pair {
        WPARAM wParam;
        LPARAM lParam;
    };
    Pair Parameters() {
        Pair pair{};
        pair.wParam = input_.ConsumeIntegral<WPARAM>();
        pair.lParam = input_.ConsumeIntegral<LPARAM>();
        return pair;
    }

    // --- The installation ---

    void Move() {
        if (ended_) return;  // a final state is never left, and the percentage no longer moves
        if (input_.ConsumeIntegralInRange<int>(0, 3) != 0) {
            install_->OnDeploymentProgress({1, input_.ConsumeIntegral<std::uint32_t>()});
            const std::int32_t percent = install_->Percent.load(std::memory_order_relaxed);
            FUZZ_CHECK(percent >= 0 && percent <= 100, "the percentage stays within 0 to 100");
        } else {
            static constexpr AsyncStatus kStatuses[] = {Completed, Canceled, Error, Started};
            End(kStatuses[input_.ConsumeIntegralInRange<std::size_t>(0, std::size(kStatuses) - 1)]);
        }
    }

    void MaybeMove() {
        if (input_.ConsumeBool()) Move();
    }

    void End(AsyncStatus status) {
        install_->Finish(&operation_, status);
        FUZZ_CHECK(install_->State.load(std::memory_order_acquire) != InstallState::Running,
                   "a completion leaves Running");
        ended_ = true;
    }

    // --- Notifications, each with what the page must answer and send ---

    LRESULT Deliver(UINT notification, WPARAM wParam, LPARAM lParam) {
        ++depth_;
        const HRESULT answer = callback_(kWindow, notification, wParam, lParam, callbackData_);
        --depth_;
        FUZZ_CHECK(answer == 0 || answer == 1, "every answer is 0 or 1");
        return answer;
    }

    // The messages sent since `from`, not counting those of a click's notification inside them.
    void Expect(std::size_t from, const std::vector<Sent>& expected, const char* rule) {
        const std::vector<Sent> got(sent_.begin() + static_cast<std::ptrdiff_t>(from), sent_.end());
        if (got != expected) {
            std::fprintf(stderr, "expected %zu messages, got %zu:\n", expected.size(), got.size());
            for (const Sent& s : got)
                std::fprintf(stderr, "  0x%X wParam=%llu lParam=%lld\n", s.message,
                             static_cast<unsigned long long>(s.wParam), static_cast<long long>(s.lParam));
            FUZZ_CHECK(false, rule);
        }
    }

    void Created() {
        const std::size_t from = sent_.size();
        const auto [wParam, lParam] = Parameters();
        FUZZ_CHECK(Deliver(TaskDialog::TDN_CREATED, wParam, lParam) == 0, "TDN_CREATED is answered 0");
        Expect(from, {{TaskDialog::TDM_SET_PROGRESS_BAR_MARQUEE, 1, 0, std::nullopt}},
               "TDN_CREATED starts the marquee, and only that");
    }

    void Timer(WPARAM wParam, LPARAM lParam) {
        const bool final = install_->State.load(std::memory_order_acquire) != InstallState::Running;
        const std::int32_t percent = install_->Percent.load(std::memory_order_relaxed);
        if (final) closing_ = true;  // what the page must have concluded before its own click arrives
        const std::size_t from = sent_.size();
        FUZZ_CHECK(Deliver(TaskDialog::TDN_TIMER, wParam, lParam) == 0, "TDN_TIMER is answered 0");
        if (final) {
            Expect(from, {{TaskDialog::TDM_CLICK_BUTTON, IDCANCEL, 0, std::nullopt}},
                   "a tick that finds the installation ended clicks Cancel, and only that");
            FUZZ_CHECK(closed_ && pressed_ == IDCANCEL, "that click closes the dialog with Cancel");
            return;
        }
        std::vector<Sent> expected;
        if (percent > 0 && !percentShown_) {
            expected.push_back({TaskDialog::TDM_SET_MARQUEE_PROGRESS_BAR, 0, 0, std::nullopt});
            expected.push_back({TaskDialog::TDM_SET_PROGRESS_BAR_RANGE, 0, LPARAM{100} << 16, std::nullopt});
            percentShown_ = true;
        }
        if (percentShown_) {
            expected.push_back(
                {TaskDialog::TDM_SET_PROGRESS_BAR_POS, static_cast<WPARAM>(percent), 0, std::nullopt});
        }
        Expect(from, expected,
               "marquee until the first percentage above 0, then the switch once and a position on every "
               "tick, the one percentage read on that tick");
    }

    void Click(WPARAM wParam, LPARAM lParam) {
        const auto button = static_cast<std::int32_t>(static_cast<std::uint32_t>(wParam));
        LRESULT expected = 0;
        bool first = false;
        if (button == IDCANCEL && !closing_) {
            expected = 1;
            first = !cancelling_;
            cancelling_ = true;
        }
        const std::size_t cancelsBefore = operation_.cancels;
        const std::size_t from = sent_.size();
        const LRESULT answer = Deliver(TaskDialog::TDN_BUTTON_CLICKED, wParam, lParam);
        if (answer != expected) {
            std::fprintf(stderr, "button %d (wParam 0x%llX), installation ended: %d, answer %lld\n", button,
                         static_cast<unsigned long long>(wParam), closing_ ? 1 : 0,
                         static_cast<long long>(answer));
            FUZZ_CHECK(false,
                       "Cancel is answered 0 only once a tick has found the installation ended; other "
                       "buttons always 0");
        }
        if (first) {
            FUZZ_CHECK(operation_.cancels == cancelsBefore + 1 && operation_.sentBeforeFirstCancel == from,
                       "the first Cancel cancels the installation before it sends anything");
            Expect(from,
                   {{TaskDialog::TDM_UPDATE_ELEMENT_TEXT, TaskDialog::TDE_CONTENT,
                     sent_.size() > from ? sent_[from].lParam : 0, u"Cancelling\u2026"},
                    {TaskDialog::TDM_ENABLE_BUTTON, IDCANCEL, 0, std::nullopt}},
                   "the first Cancel replaces the content with \"Cancelling…\" and disables Cancel");
        } else {
            FUZZ_CHECK(operation_.cancels == cancelsBefore, "only the first Cancel cancels");
            Expect(from, {}, "a click other than the first Cancel sends nothing");
        }
        if (answer == 0) {
            closed_ = true;
            pressed_ = button;
        }
    }

    void Link() {
        // The platform's link target: a zero-terminated text that lives for the notification, or none.
        const std::string bytes = input_.ConsumeRandomLengthString(512);
        std::u16string target =
            vellumtide::fuzz::Units(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        for (char16_t& c : target) {
            if (c == 0) c = u'?';
        }
        const LPARAM lParam = input_.ConsumeBool() ? reinterpret_cast<LPARAM>(target.c_str()) : 0;
        Quiet(TaskDialog::TDN_HYPERLINK_CLICKED, Parameters().wParam, lParam);
    }

    void Unknown() {
        std::uint32_t code = input_.ConsumeBool() ? input_.ConsumeIntegralInRange<std::uint32_t>(0, 15)
                                                  : input_.ConsumeIntegral<std::uint32_t>();
        // 0, 2 and 4 have branches of their own, and 3 needs a text; everything else is unknown to the page.
        if (code == TaskDialog::TDN_CREATED || code == TaskDialog::TDN_BUTTON_CLICKED ||
            code == TaskDialog::TDN_HYPERLINK_CLICKED || code == TaskDialog::TDN_TIMER) {
            code += 0x100;
        }
        const auto [wParam, lParam] = Parameters();
        Quiet(code, wParam, lParam);
    }

    void Quiet(UINT notification, WPARAM wParam, LPARAM lParam) {
        const std::size_t from = sent_.size();
        const std::size_t cancelsBefore = operation_.cancels;
        FUZZ_CHECK(Deliver(notification, wParam, lParam) == 0,
                   "a notification without a branch is answered 0");
        Expect(from, {}, "a notification without a branch sends nothing");
        FUZZ_CHECK(operation_.cancels == cancelsBefore, "a notification without a branch cancels nothing");
    }

    FuzzedDataProvider& input_;
    std::shared_ptr<Install> install_;
    Operation& operation_;

    HRESULT(CALLBACK* callback_)(HWND, UINT, WPARAM, LPARAM, LONG_PTR) = nullptr;
    LONG_PTR callbackData_ = 0;
    bool shown_ = false;
    bool closed_ = false;
    std::int32_t pressed_ = 0;
    int depth_ = 0;
    std::vector<Sent> sent_;
    std::vector<const char16_t*> texts_;

    // What the page must have concluded so far.
    bool ended_ = false;         // the installation has left Running
    bool closing_ = false;       // a tick has found it ended
    bool cancelling_ = false;    // a Cancel has come while no tick had found it ended
    bool percentShown_ = false;  // a Running tick has found a percentage above 0
};

HRESULT Operation::Cancel() {
    ++cancels;
    if (world) world->Cancelled();
    return S_OK;
}

HRESULT WINAPI FakeTaskDialogIndirect(const TaskDialog::Config* config, int* pnButton, int*, BOOL*) {
    FUZZ_CHECK(world != nullptr, "a dialog only while an input runs");
    return world->Show(config, pnButton);
}

LRESULT WINAPI FakeSendMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    FUZZ_CHECK(world != nullptr, "a message only while an input runs");
    return world->Receive(window, message, wParam, lParam);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A fresh stand-in for every input: it keeps logs of the platform calls, which would otherwise grow
    // from input to input and slow every later one down.
    host::Reset();
    host::RegisterLibrary(u"comctl32.dll", {{"TaskDialogIndirect", host::Entry(&FakeTaskDialogIndirect)}});
    host::RegisterLibrary(u"user32.dll", {{"SendMessageW", host::Entry(&FakeSendMessageW)}});
    vellumtide::ForgetTaskDialogBindings();

    FuzzedDataProvider input(data, size);
    const std::shared_ptr<Install> install = Install::Create(u"https://example.invalid/a.appinstaller");
    auto* operation = new Operation;  // the record holds this reference and lets it go when it goes
    install->Operation.store(operation, std::memory_order_release);
    const std::size_t blocksBefore = host::LiveLocalBlocks();

    World run(input, install, operation);
    world = &run;
    const bool notCancelled = Program::ShowProgress(*install);
    world = nullptr;

    FUZZ_CHECK(run.closed(), "ShowProgress returns once the dialog has closed");
    run.CheckTextsStillThere();
    FUZZ_CHECK(notCancelled == (install->State.load(std::memory_order_acquire) != InstallState::Cancelled),
               "ShowProgress tells whether the installation ended Cancelled");
    FUZZ_CHECK(run.operation().cancels == (run.cancelling() ? 1u : 0u),
               "Install::Cancel exactly once when Cancel was pressed in time, else never");
    FUZZ_CHECK(install->CancelRequested.load() == run.cancelling(), "a cancel is asked for only by Cancel");
    FUZZ_CHECK(TaskDialog::CurrentPage == nullptr, "no page is current once the dialog has closed");
    FUZZ_CHECK(host::LiveLocalBlocks() == blocksBefore, "every text copy of the dialog is released");
    return 0;
}

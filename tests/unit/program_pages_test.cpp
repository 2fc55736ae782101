// The three pages one by one: the progress page's answers to ticks and clicks, the failed page's content and
// link, and the shell binding.
#include "platform/host/control.h"
#include "setup/program.h"
#include "taskdialog/task_dialog_bindings.h"
#include "tests/support/counting_allocator.h"
#include "tests/support/shell_recorder.h"
#include "tests/support/task_dialog_simulator.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vellumtide {
namespace {

using Step = TaskDialogSimulator::Step;
using Sent = TaskDialogSimulator::SentMessage;

// One moment of the installation, applied just before a tick.
struct Moment {
    // Stored into Install::Percent before the tick of the same index.
    std::int32_t percent;
    // Defaults to Running, so a moment given only a percent keeps the installation going.
    InstallState state = InstallState::Running;
};

// Each test gets a freshly reset host and a new simulator. The simulator is optional so that it
// can be destroyed and rebuilt, which tests with rows do by calling TearDown and SetUp for every
// row.
class ProgressPage : public ::testing::Test {
protected:
    void SetUp() override {
        host::Reset();
        // Built after the host reset, and in TearDown destroyed before the next one, so each
        // simulator lives within one clean host state.
        dialogs_.emplace();
    }
    void TearDown() override {
        dialogs_.reset();
        host::Reset();
    }

    // Shows the progress page for an installation that moves as given, one moment before each tick, and
    // returns what ShowProgress returned.
    bool ShowWith(Install& install, const std::vector<Moment>& moments) {
        // One timer step per moment, 200 ms apart: three moments give ticks at 200, 400 and 600.
        std::vector<Step> steps;
        for (std::size_t i = 0; i < moments.size(); ++i)
            steps.push_back(Step::Timer(200 * (i + 1)));
        dialogs_->Script(steps);
        dialogs_->BetweenSteps([&](const TaskDialogSimulator::ShownDialog&, std::size_t step) {
            install.Percent.store(moments[step].percent, std::memory_order_relaxed);
            // The state is stored last and with release, so code that reads the state with acquire
            // also sees the percent stored before it.
            install.State.store(moments[step].state, std::memory_order_release);
        });
        return Program::ShowProgress(install);
    }

    std::optional<TaskDialogSimulator> dialogs_;
};

Sent Marquee(HWND w) {
    return {w, TaskDialog::TDM_SET_PROGRESS_BAR_MARQUEE, 1, 0};
}
Sent MarqueeOff(HWND w) {
    return {w, TaskDialog::TDM_SET_MARQUEE_PROGRESS_BAR, 0, 0};
}
Sent Range(HWND w) {
    // The range is packed with the minimum in the low word and the maximum in the high word, here
    // 0 to 100, which matches the positions of 0 to 100 sent below.
    return {w, TaskDialog::TDM_SET_PROGRESS_BAR_RANGE, 0, 0x00640000};
}
Sent Position(HWND w, int p) {
    return {w, TaskDialog::TDM_SET_PROGRESS_BAR_POS, static_cast<WPARAM>(p), 0};
}
Sent ClickCancel(HWND w) {
    // The page closes itself by clicking its own Cancel button, whichever way the installation
    // ended.
    return {w, TaskDialog::TDM_CLICK_BUTTON, IDCANCEL, 0};
}

TEST_F(ProgressPage, TheBarFollowsThePercentageAndThePageClosesAtTheEnd) {
    struct Row {
        const char* name;
        std::vector<Moment> moments;
        std::vector<Sent> (*expected)(HWND);
        bool result;
    };
    using S = std::vector<Sent>;
    // From the first nonzero percent on, one tick sends the switch off the marquee, the range and
    // the position, and every later tick sends a position, even an unchanged one. In row two, 0,
    // 30, 30, 0, 100 and then Failed give the marquee, then off, range and 30 together, then 30, 0
    // and 100, then the click. The tick that finds an end sends only the click.
    const Row rows[] = {
        {"a percentage that stays 0 keeps the marquee",
         {{0}, {0}, {0, InstallState::Installed}},
         [](HWND w) {
             return S{Marquee(w), ClickCancel(w)};
         },
         true},
        {"switch and first position on one tick, then a position on every tick, also unchanged or back to 0",
         {{0}, {30}, {30}, {0}, {100}, {100, InstallState::Failed}},
         [](HWND w) {
             return S{Marquee(w),      MarqueeOff(w),  Range(w),         Position(w, 30),
                      Position(w, 30), Position(w, 0), Position(w, 100), ClickCancel(w)};
         },
         true},
        {"a percentage seen only on the tick that finds the end is not shown",
         {{50, InstallState::Installed}},
         [](HWND w) {
             return S{Marquee(w), ClickCancel(w)};
         },
         true},
        {"an end before the first tick: the marquee shows until that tick",
         {{0, InstallState::Cancelled}},
         [](HWND w) {
             return S{Marquee(w), ClickCancel(w)};
         },
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Restarting the fixture by hand keeps one row's shown dialogs and sent messages out of
        // the next row's checks.
        TearDown();
        SetUp();
        const auto install = Install::Create(u"https://x.test/a");
        EXPECT_EQ(ShowWith(*install, row.moments), row.result);
        const auto& dialog = dialogs_->Shown().at(0);
        EXPECT_EQ(dialogs_->Sent(), row.expected(dialog.window));
        EXPECT_TRUE(dialog.closed);
        // The end is always the page's own Cancel click, so the pressed button is IDCANCEL even
        // after a successful install.
        EXPECT_EQ(dialog.pressed, IDCANCEL);
        // The page's own closing click is not a user's cancel and sets no request.
        EXPECT_FALSE(install->CancelRequested.load(std::memory_order_relaxed));
    }
}

// The answers that the page gave to button clicks, in order, nested ones included.
std::vector<LRESULT> ClickAnswers(const TaskDialogSimulator::ShownDialog& dialog) {
    std::vector<LRESULT> answers;
    for (const auto& event : dialog.Notifications()) {
        // An answer of 1 to a button click keeps the task dialog open and 0 lets it close, so this
        // list shows which clicks the page held back.
        if (event.code == TaskDialog::TDN_BUTTON_CLICKED) answers.push_back(event.answer);
    }
    return answers;
}

TEST_F(ProgressPage, TheFirstCancelAsksOnceAndLaterOnesChangeNothingUntilTheEnd) {
    const auto install = Install::Create(u"https://x.test/a");
    // Steps 0 to 6. The percent is 0 until step 5 and 70 from then on, and the state turns
    // Cancelled at step 6. The first Escape, both Alt+F4 presses and the final tick give the four
    // answers below; the second Escape hits a disabled button and gives none.
    dialogs_->Script({Step::Timer(200), Step::Escape(), Step::AltF4(), Step::Escape(), Step::AltF4(),
                      Step::Timer(400), Step::Timer(600)});
    dialogs_->BetweenSteps([&](const TaskDialogSimulator::ShownDialog&, std::size_t step) {
        install->Percent.store(step >= 5 ? 70 : 0, std::memory_order_relaxed);
        // The installation ends only at the last tick: until then the cancel has reached nothing.
        if (step == 6) install->State.store(InstallState::Cancelled, std::memory_order_release);
    });
    EXPECT_FALSE(Program::ShowProgress(*install));

    const auto& dialog = dialogs_->Shown().at(0);
    EXPECT_TRUE(install->CancelRequested.load(std::memory_order_relaxed));
    // Escape does nothing once Cancel is disabled; Alt+F4 still clicks it and is answered 1; the page's own
    // click at the end is answered 0 and closes.
    EXPECT_EQ(ClickAnswers(dialog), (std::vector<LRESULT>{1, 1, 1, 0}));
    EXPECT_EQ(dialog.visibleContent, u"Cancelling…");
    EXPECT_FALSE(dialog.Enabled(IDCANCEL));
    int contentUpdates = 0;
    for (const auto& event : dialog.Messages()) {
        if (event.code == TaskDialog::TDM_UPDATE_ELEMENT_TEXT) {
            ++contentUpdates;
            EXPECT_EQ(event.wParam, TaskDialog::TDE_CONTENT);
        }
    }
    // The content is replaced once, at the first cancel, and never again by later clicks.
    EXPECT_EQ(contentUpdates, 1);
    // After a cancel the bar still follows the percentage.
    EXPECT_TRUE(dialog.bar.shown && !dialog.bar.marquee);
    // Step 5's tick shows 70. Step 6's tick finds the end and sends no position, so the bar stays
    // at 70.
    EXPECT_EQ(dialog.bar.position, 70);
}

// The Escape at step 0 comes after the state is already Installed. The click handler does not look
// at the state, so it asks to cancel and holds the page open with 1, and the next tick then closes
// the page with 0.
TEST_F(ProgressPage, ACancelAfterTheEndButBeforeTheNextTickIsAnsweredLikeAnyFirstCancel) {
    const auto install = Install::Create(u"https://x.test/a");
    dialogs_->Script({Step::Escape(), Step::Timer(200)});
    dialogs_->BetweenSteps([&](const TaskDialogSimulator::ShownDialog&, std::size_t step) {
        if (step == 0) install->State.store(InstallState::Installed, std::memory_order_release);
    });
    EXPECT_TRUE(Program::ShowProgress(*install));  // the cancel came too late: installed stays installed
    EXPECT_EQ(ClickAnswers(dialogs_->Shown().at(0)), (std::vector<LRESULT>{1, 0}));
    EXPECT_TRUE(install->CancelRequested.load(std::memory_order_relaxed));
}

TEST_F(ProgressPage, OtherNotificationsAreAnsweredZeroAndChangeNothing) {
    const auto install = Install::Create(u"https://x.test/a");
    // The callback is driven directly, with no dialog and a null window, to watch its flags and
    // answers in isolation.
    ProgressPageState state{*install};
    for (std::uint32_t code : {1u, 3u, 5u, 6u, 9u, 0xFFFFFFFFu}) {
        EXPECT_EQ(ProgressPageCallback(state, nullptr, code, 2, 0), 0) << code;
    }
    // None of these codes may set a flag or, as the next check shows, send any message.
    EXPECT_FALSE(state.Closing || state.PercentShown || state.Cancelling);
    EXPECT_TRUE(dialogs_->Sent().empty());
    // A button other than Cancel closes the dialog with it, whatever the flags.
    EXPECT_EQ(ProgressPageCallback(state, nullptr, TaskDialog::TDN_BUTTON_CLICKED, 8, 0), 0);
    // Only the low 32 bits name the button.
    EXPECT_EQ(ProgressPageCallback(state, nullptr, TaskDialog::TDN_BUTTON_CLICKED, WPARAM{0x100000008}, 0),
              0);
}

// A plain function cannot capture state, so the count lives in a global that the test resets
// before measuring.
std::size_t quietSends = 0;
LRESULT WINAPI QuietSendMessageW(HWND, UINT, WPARAM, LPARAM) {
    ++quietSends;
    return 0;
}

TEST(ProgressPageTick, AllocatesNothing) {
    host::Reset();
    host::RegisterLibrary(u"user32.dll", {{"SendMessageW", host::Entry(&QuietSendMessageW)}});
    // Cached bindings are dropped so that the first tick binds the counting SendMessageW
    // registered just above, not one bound in an earlier test.
    ForgetTaskDialogBindings();
    const auto install = Install::Create(u"https://x.test/a");
    ProgressPageState state{*install};
    install->Percent.store(10, std::memory_order_relaxed);
    // This tick does the one-time work of binding and switching the bar, so it stays outside the
    // allocation counter.
    ProgressPageCallback(state, nullptr, TaskDialog::TDN_TIMER, 200, 0);  // binds user32 and switches the bar
    ASSERT_TRUE(state.PercentShown);

    quietSends = 0;
    {
        AllocationCounter allocations;
        install->Percent.store(20, std::memory_order_relaxed);
        ProgressPageCallback(state, nullptr, TaskDialog::TDN_TIMER, 400, 0);
        install->State.store(InstallState::Installed, std::memory_order_release);
        ProgressPageCallback(state, nullptr, TaskDialog::TDN_TIMER, 600, 0);
        // A tick that moves the bar and a tick that ends the page must both run without
        // allocating.
        EXPECT_EQ(allocations.Count(), 0u);
    }
    // Tick 400 sends position 20, and tick 600 sends only the Cancel click because an ending tick
    // shows no percent.
    EXPECT_EQ(quietSends, 2u);  // a position, then the click
    // Dropped again so that no later test calls the counting function through a stale binding
    // after the host is reset.
    ForgetTaskDialogBindings();
    host::Reset();
}

// --- The failed page and the shell ---

class FailedPage : public ProgressPage {
protected:
    // Reuses the progress fixture's host and simulator setup; the shell recorder is created after
    // them and, in TearDown, destroyed before them.
    void SetUp() override {
        ProgressPage::SetUp();
        shell_.emplace(2);  // at most 32: the shell could not open it, which nobody looks at
    }
    void TearDown() override {
        shell_.reset();
        ProgressPage::TearDown();
    }
    const std::vector<fake::ShellCall>& shellCalls() const { return shell_->Calls(); }

    std::optional<fake::ShellRecorder> shell_;
};

// The content is the message, a blank line and a fixed sentence whose link carries the address.
// Neither part is escaped: quotes and angle brackets pass through as given. Default-constructed
// views come out the same as empty ones.
TEST_F(FailedPage, ContentIsTheMessageThenTheLinkToTheAddressUnchanged) {
    const std::u16string tail =
        u"\">Vellumtide.appinstaller</a> and open it, if Windows' App Installer is on this PC.";
    struct Row {
        std::u16string_view message;
        std::u16string_view address;
        std::u16string expected;
    };
    const Row rows[] = {
        {u"Boom.", u"https://x.test/a", u"Boom.\n\nYou can also download <a href=\"https://x.test/a" + tail},
        {u"", u"https://x.test/a", u"\n\nYou can also download <a href=\"https://x.test/a" + tail},
        {std::u16string_view(), std::u16string_view(), u"\n\nYou can also download <a href=\"" + tail},
        {u" <b>\"quoted\"</b> ", u"https://x.test/a\"b<c",
         u" <b>\"quoted\"</b> \n\nYou can also download <a href=\"https://x.test/a\"b<c" + tail},
    };
    for (const Row& row : rows) {
        // One Close click per row lets ShowFailed return, and back() picks the page shown for this
        // row.
        dialogs_->Script({Step::Click(IDCLOSE)});
        Program::ShowFailed(row.message, row.address);
        EXPECT_EQ(dialogs_->Shown().back().content, row.expected);
    }
}

TEST_F(FailedPage, EveryLinkClickOpensItsOwnCopyOfTheTargetAndOneCallbackServesEveryPage) {
    // First page: two link clicks, a link notification whose target pointer is null, a navigation
    // notice that opens nothing, then Close. Second page: Close only.
    dialogs_->Script({Step::Hyperlink(u"https://x.test/a"), Step::Hyperlink(u"https://x.test/a"),
                      Step::Notify(TaskDialog::TDN_HYPERLINK_CLICKED, 0, 0),
                      Step::Notify(TaskDialog::TDN_NAVIGATED, 1, 2), Step::Click(IDCLOSE)});
    dialogs_->Script({Step::Click(IDCLOSE)});
    Program::ShowFailed(u"m", u"https://x.test/a");
    const FailedPageCallback* first = &*Program::FailedPageCallbackSlot;
    Program::ShowFailed(u"m", u"https://x.test/b");
    // The same callback object serves the page for address b. The null-target click opened the
    // empty text, not the page's address, so each click opens the target carried by its own
    // notification.
    EXPECT_EQ(&*Program::FailedPageCallbackSlot, first);

    // A null target is opened as the empty text, not as no text.
    const fake::ShellCall link{nullptr,      u"open",      u"https://x.test/a",
                               std::nullopt, std::nullopt, SW_SHOWNORMAL};
    const fake::ShellCall empty{nullptr, u"open", u"", std::nullopt, std::nullopt, SW_SHOWNORMAL};
    EXPECT_EQ(shellCalls(), (std::vector<fake::ShellCall>{link, link, empty}));
    // Every notification on the first page, the link clicks included, is answered 0.
    for (const auto& event : dialogs_->Shown().at(0).Notifications())
        EXPECT_EQ(event.answer, 0);
}

TEST_F(FailedPage, AShellThatCannotBeBoundIsAnsweredZeroAndTriedAgainAtTheNextClick) {
    // With shell32 gone, the first link click finds no ShellExecuteW. The failure is not cached:
    // the library registered before step 1 is bound at the second click, and the page still closes
    // normally with Close.
    host::UnregisterLibrary(u"shell32.dll");
    dialogs_->Script(
        {Step::Hyperlink(u"https://x.test/a"), Step::Hyperlink(u"https://x.test/a"), Step::Click(IDCLOSE)});
    dialogs_->BetweenSteps([this](const TaskDialogSimulator::ShownDialog&, std::size_t step) {
        if (step == 1) {
            shell_->Register();
        }
    });
    Program::ShowFailed(u"m", u"https://x.test/a");
    EXPECT_EQ(shellCalls().size(), 1u);  // the first click found no shell; the second bound it
    const auto& dialog = dialogs_->Shown().at(0);
    EXPECT_EQ(dialog.pressed, IDCLOSE);
}

TEST_F(FailedPage, ShellExecuteWPassesEmptyTextsAsEmptyAndAbsentOnesAsNull) {
    // Returns whatever the shell returned, here the recorder's 2.
    EXPECT_EQ(Program::ShellExecuteW(nullptr, u"open", u"", u"", nullptr, 7), 2);
    EXPECT_EQ(shellCalls(), (std::vector<fake::ShellCall>{{nullptr, u"open", u"", u"", std::nullopt, 7}}));
    // A null verb and a null parameters text are recorded as absent, while a given directory
    // passes through unchanged.
    Program::ShellExecuteW(nullptr, nullptr, u"x", nullptr, u"d", SW_SHOWNORMAL);
    EXPECT_EQ(shellCalls().back(),
              (fake::ShellCall{nullptr, std::nullopt, u"x", std::nullopt, u"d", SW_SHOWNORMAL}));
    // Bound once: later calls do not look the entry up again.
    std::size_t lookups = 0;
    for (const auto& name : host::EntryLookups())
        lookups += name == "ShellExecuteW";
    EXPECT_EQ(lookups, 1u);
}

}  // namespace
}  // namespace vellumtide

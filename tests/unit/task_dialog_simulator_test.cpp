// The task dialog double behaves as the platform does where the program's pages depend on it: how the user
// can close a dialog, what a programmatic click does, and what the messages leave on screen.
#include "platform/host/control.h"
#include "taskdialog/task_dialog.h"
#include "tests/support/task_dialog_simulator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vellumtide {
namespace {

using Step = TaskDialogSimulator::Step;

// Resets the host state in its constructor; since fresh_ is declared before dialogs_, every test's
// reset runs before its simulator is built.
struct FreshHost {
    FreshHost() { host::Reset(); }
};

class TaskDialogSimulatorTest : public ::testing::Test {
protected:
    FreshHost fresh_;
    TaskDialogSimulator dialogs_;
};

// Each row gives the page flags and common buttons, whether the callback disables Cancel at
// creation, the step under test, and whether that step alone closes the dialog.
TEST_F(TaskDialogSimulatorTest, EscapeAndAltF4CloseOnlyWhereThePlatformLetsThem) {
    struct Row {
        const char* name;
        std::uint32_t flags;
        std::uint32_t commonButtons;
        bool disableCancel;
        Step step;
        bool closes;
    };
    const Row rows[] = {
        {"Escape, Cancel button", 0, TaskDialog::TDCBF_CANCEL_BUTTON, false, Step::Escape(), true},
        {"Escape, cancellation allowed", TaskDialog::TDF_ALLOW_DIALOG_CANCELLATION, 0, false, Step::Escape(),
         true},
        {"Escape, Cancel disabled", TaskDialog::TDF_ALLOW_DIALOG_CANCELLATION,
         TaskDialog::TDCBF_CANCEL_BUTTON, true, Step::Escape(), false},
        {"Escape, only Close", 0, TaskDialog::TDCBF_CLOSE_BUTTON, false, Step::Escape(), false},
        {"Alt+F4, Cancel disabled", 0, TaskDialog::TDCBF_CANCEL_BUTTON, true, Step::AltF4(), true},
        {"Alt+F4, only Close", 0, TaskDialog::TDCBF_CLOSE_BUTTON, false, Step::AltF4(), true},
        {"click of a disabled Cancel", 0, TaskDialog::TDCBF_CANCEL_BUTTON, true, Step::Click(IDCANCEL),
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TaskDialog::Page page;
        page.Flags = row.flags;
        page.CommonButtons = row.commonButtons;
        page.Callback = [&](HWND window, std::uint32_t notification, WPARAM, LPARAM) {
            // Disabling Cancel on TDN_CREATED means the button is already disabled by the time the
            // first scripted step runs.
            if (notification == TaskDialog::TDN_CREATED && row.disableCancel)
                TaskDialog::SendMessageW(window, TaskDialog::TDM_ENABLE_BUTTON, IDCANCEL, 0);
            return 0;
        };
        // A final Alt+F4 ends a dialog that the step under test left open.
        std::size_t stepsRun = 0;
        // The hook runs once before each step, so the count shows how many steps ran. A count of 1
        // means the step under test closed the dialog; 2 means the closing Alt+F4 was needed too.
        // For example, Escape with only a Close button expects 2.
        dialogs_.BetweenSteps([&](const TaskDialogSimulator::ShownDialog&, std::size_t) { ++stepsRun; });
        dialogs_.Script({row.step, Step::AltF4()});
        // Every row ends in IDCANCEL, whichever of its two steps closes the dialog.
        EXPECT_EQ(TaskDialog::Show(page), IDCANCEL);
        EXPECT_EQ(stepsRun, row.closes ? 1u : 2u);
    }
}

// A click on button 100 leaves the dialog open because the callback answers 1. The later IDCLOSE
// click then ends it, and that id is what Show returns.
TEST_F(TaskDialogSimulatorTest, AClickAnsweredOneKeepsTheDialogOpen) {
    const PageButton open[] = {{100, u"Open Vellumtide"}};
    TaskDialog::Page page;
    page.Buttons = open;
    page.CommonButtons = TaskDialog::TDCBF_CLOSE_BUTTON;
    page.Callback = [](HWND, std::uint32_t notification, WPARAM wParam, LPARAM) {
        return notification == TaskDialog::TDN_BUTTON_CLICKED && wParam == 100 ? 1 : 0;
    };
    dialogs_.Script({Step::Click(100), Step::Click(IDCLOSE)});
    EXPECT_EQ(TaskDialog::Show(page), IDCLOSE);
}

// The hook adds 30 to percent before each step, so the timer steps see 30 and then 60.
TEST_F(TaskDialogSimulatorTest, MessagesChangeWhatTheUserSeesAndTheHookRunsBeforeEachStep) {
    TaskDialog::Page page;
    page.Flags = TaskDialog::TDF_SHOW_MARQUEE_PROGRESS_BAR | TaskDialog::TDF_CALLBACK_TIMER |
                 TaskDialog::TDF_ENABLE_HYPERLINKS;
    page.CommonButtons = TaskDialog::TDCBF_CANCEL_BUTTON;
    page.Content = u"Preparing…";
    int percent = 0;
    std::u16string link;
    page.Callback = [&](HWND window, std::uint32_t notification, WPARAM, LPARAM lParam) {
        switch (notification) {
            case TaskDialog::TDN_CREATED:
                // The marquee starts at creation, so the snapshot taken before the first step
                // already shows it animating.
                TaskDialog::StartMarquee(window);
                break;
            case TaskDialog::TDN_TIMER:
                // At 30 the bar becomes a percent bar, so bars[1] is no longer a marquee. From
                // then on each timer step sets the position to percent.
                if (percent == 30) TaskDialog::UsePercentBar(window);
                if (percent >= 30) TaskDialog::SetProgress(window, percent);
                if (percent == 60) {
                    const char16_t text[] = u"See <a href=\"https://x.example/\">this</a>";
                    // This changes only what is on screen. The page's content stays "Preparing…",
                    // as the checks at the end compare.
                    TaskDialog::SendMessageW(window, TaskDialog::TDM_UPDATE_ELEMENT_TEXT,
                                             TaskDialog::TDE_CONTENT, reinterpret_cast<LPARAM>(text));
                }
                break;
            case TaskDialog::TDN_HYPERLINK_CLICKED:
                // For a hyperlink click, lParam carries the href as a char16_t string, which is
                // copied into link.
                link = reinterpret_cast<const char16_t*>(lParam);
                break;
        }
        return 0;
    };
    std::vector<TaskDialogSimulator::Bar> bars;
    std::vector<std::size_t> steps;
    dialogs_.BetweenSteps([&](const TaskDialogSimulator::ShownDialog& dialog, std::size_t step) {
        steps.push_back(step);
        // Each snapshot holds the bar as it stood before step N: step 0 comes after creation, step
        // 1 after the first timer, and step 2 after the second timer.
        bars.push_back(dialog.bar);
        percent += 30;
    });
    dialogs_.Script(
        {Step::Timer(200), Step::Timer(400), Step::Hyperlink(u"https://x.example/"), Step::Escape()});

    EXPECT_EQ(TaskDialog::Show(page), IDCANCEL);

    EXPECT_EQ(steps, (std::vector<std::size_t>{0, 1, 2, 3}));
    ASSERT_EQ(bars.size(), 4u);
    EXPECT_TRUE(bars[0].marquee && bars[0].animating);
    EXPECT_FALSE(bars[1].marquee);
    // Switching to a percent bar gives a high end of 100, and the position of 30 comes from the
    // first timer step.
    EXPECT_EQ(bars[1].high, 100);
    EXPECT_EQ(bars[1].position, 30);
    EXPECT_EQ(bars[2].position, 60);
    // The last record in Shown() is checked, with its content kept apart from visibleContent.
    const auto& shown = dialogs_.Shown().back();
    EXPECT_EQ(shown.content, u"Preparing…");
    EXPECT_EQ(shown.visibleContent, u"See <a href=\"https://x.example/\">this</a>");
    EXPECT_EQ(link, u"https://x.example/");
}

}  // namespace
}  // namespace vellumtide

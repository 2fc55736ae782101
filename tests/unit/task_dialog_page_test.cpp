// The page model and the forwarding of notifications to the shown page's callback.
#include "platform/error.h"
#include "platform/host/control.h"
#include "taskdialog/task_dialog.h"
#include "tests/support/counting_allocator.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>

namespace vellumtide {
namespace {

// Makes a page current for the time of a test, as Show does around the platform call.
class Showing {
public:
    // Sets CurrentPage for the test's scope and puts nullptr back when the scope ends, also after
    // a failed ASSERT returns early, so later tests find no page current.
    explicit Showing(const TaskDialog::Page& page) { TaskDialog::CurrentPage = &page; }
    ~Showing() { TaskDialog::CurrentPage = nullptr; }
};

HWND Window(std::uintptr_t value) {
    return reinterpret_cast<HWND>(value);
}

// The counter is made before the two pages, so it covers only their construction: default pages
// allocate nothing.
TEST(TaskDialogPage, StartsWithTheProgramsDefaults) {
    AllocationCounter allocations;
    const TaskDialog::Page page;
    const TaskDialog::Page other;
    EXPECT_EQ(allocations.Count(), 0u);

    EXPECT_EQ(page.Title, u"Vellumtide Setup");
    EXPECT_TRUE(page.Instruction.empty());
    EXPECT_TRUE(page.Content.empty());
    EXPECT_TRUE(page.Buttons.empty());
    EXPECT_FALSE(page.Callback);
    EXPECT_EQ(page.Flags, 0u);
    EXPECT_EQ(page.CommonButtons, 0u);
    EXPECT_EQ(page.DefaultButton, 0);
    EXPECT_EQ(page.Icon, 32512);
    // The title is the one constant text, not a copy per page.
    EXPECT_EQ(page.Title.data(), other.Title.data());
}

// Setting Buttons on one page leaves another default page's list empty.
TEST(TaskDialogPage, ButtonsOfOnePageLeaveAnotherWithoutAny) {
    const PageButton open[] = {{100, u"Open Vellumtide"}};
    TaskDialog::Page withButton;
    const TaskDialog::Page plain;
    withButton.Buttons = open;
    EXPECT_EQ(withButton.Buttons.size(), 1u);
    EXPECT_TRUE(plain.Buttons.empty());
}

// Two ways to have no callback: no page current at all, then a current page whose Callback is
// empty. Both answer 0 for any code, including unknown ones such as 0xFFFFFFFF.
TEST(TaskDialogOnNotify, AnswersZeroWhenNoPageOrNoCallbackIsThere) {
    ASSERT_EQ(TaskDialog::CurrentPage, nullptr);
    EXPECT_EQ(TaskDialog::OnNotify(Window(0x10), TaskDialog::TDN_BUTTON_CLICKED, IDCANCEL, 0, 0), 0);
    EXPECT_EQ(TaskDialog::OnNotify(Window(0x10), TaskDialog::TDN_TIMER, 200, 0, 0), 0);

    const TaskDialog::Page page;  // no callback
    Showing showing(page);
    for (std::uint32_t notification : {0u, 1u, 2u, 3u, 4u, 5u, 0xFFFFFFFFu})
        EXPECT_EQ(TaskDialog::OnNotify(Window(0x10), notification, 100, 0, 0), 0) << notification;
}

// The callback takes no reference data, so referenceData (0x1234, -1) is not passed on. Everything
// else arrives unchanged, and answers from INT32_MIN to INT32_MAX come back exactly.
TEST(TaskDialogOnNotify, HandsEveryNotificationOnBitForBitAndReturnsTheAnswerUnchanged) {
    struct Row {
        std::uintptr_t window;
        std::uint32_t notification;
        WPARAM wParam;
        LPARAM lParam;
        LONG_PTR referenceData;
        std::int32_t answer;
    };
    const Row rows[] = {
        {0x10, TaskDialog::TDN_CREATED, 0, 0, 0, 0},
        {0x10, TaskDialog::TDN_BUTTON_CLICKED, 100, 0, 0, 1},
        {0x20, TaskDialog::TDN_BUTTON_CLICKED, IDCANCEL, 0, 0x1234, 0},
        {0x20, TaskDialog::TDN_HYPERLINK_CLICKED, 0, 0x7FFF0000, 0, 0},
        {0x30, TaskDialog::TDN_TIMER, 200, 0, -1, 5},
        {0x30, TaskDialog::TDN_NAVIGATED, 0, 0, 0, -2147024809},
        {UINTPTR_MAX, 0xFFFFFFFF, WPARAM(~0ull), LPARAM(INTPTR_MIN), 0, INT32_MIN},
        {0x40, 99, WPARAM{1} << 40, -1, 0, INT32_MAX},
    };
    for (const Row& row : rows) {
        HWND seenWindow = nullptr;
        std::uint32_t seenNotification = 0;
        WPARAM seenWParam = 0;
        LPARAM seenLParam = 0;
        // Counts the calls, so one notification must reach the callback exactly once.
        int calls = 0;
        TaskDialog::Page page;
        page.Callback = [&](HWND window, std::uint32_t notification, WPARAM wParam, LPARAM lParam) {
            ++calls;
            seenWindow = window;
            seenNotification = notification;
            seenWParam = wParam;
            seenLParam = lParam;
            return row.answer;
        };
        Showing showing(page);
        EXPECT_EQ(TaskDialog::OnNotify(Window(row.window), row.notification, row.wParam, row.lParam,
                                       row.referenceData),
                  row.answer)
            << row.notification;
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(seenWindow, Window(row.window));
        EXPECT_EQ(seenNotification, row.notification);
        EXPECT_EQ(seenWParam, row.wParam);
        EXPECT_EQ(seenLParam, row.lParam);
    }
}

// Whatever the callback throws, a library type or a bare int, OnNotify catches it and answers 0
// instead of letting it escape from the function the platform calls.
TEST(TaskDialogOnNotify, AnswersZeroToACallbackThatRaisesAnyError) {
    struct Row {
        const char* name;
        void (*raise)();
    };
    const Row rows[] = {
        {"SetupError", [] { throw SetupError(E_FAIL, u"failed"); }},
        {"std::bad_alloc", [] { throw std::bad_alloc(); }},
        {"std::runtime_error", [] { throw std::runtime_error("failed"); }},
        {"int", [] { throw 42; }},
    };
    for (const Row& row : rows) {
        int before = 0;
        TaskDialog::Page page;
        page.Callback = [&](HWND, std::uint32_t, WPARAM, LPARAM) -> std::int32_t {
            ++before;  // what the callback did before its error stays done
            row.raise();
            return 1;
        };
        Showing showing(page);
        EXPECT_EQ(TaskDialog::OnNotify(Window(0x10), TaskDialog::TDN_BUTTON_CLICKED, IDCANCEL, 0, 0), 0)
            << row.name;
        // The callback ran up to its throw, and OnNotify neither undoes nor repeats that work.
        EXPECT_EQ(before, 1) << row.name;
    }
}

// The outer timer call sends a nested button notification while still inside the callback. The
// nested call's throw becomes its own 0, and the outer call still returns the 7 its callback gave.
TEST(TaskDialogOnNotify, ANestedNotificationReachesTheSamePageAndTheOuterCallKeepsItsAnswer) {
    std::vector<std::uint32_t> seen;
    TaskDialog::Page page;
    page.Callback = [&](HWND window, std::uint32_t notification, WPARAM, LPARAM) -> std::int32_t {
        seen.push_back(notification);
        if (notification == TaskDialog::TDN_TIMER) {
            // What a TDM_CLICK_BUTTON sent from here brings before the send returns.
            EXPECT_EQ(TaskDialog::OnNotify(window, TaskDialog::TDN_BUTTON_CLICKED, IDCANCEL, 0, 0), 0);
            return 7;
        }
        throw SetupError(E_FAIL, u"");  // absorbed by the nested call alone
    };
    Showing showing(page);
    EXPECT_EQ(TaskDialog::OnNotify(Window(0x10), TaskDialog::TDN_TIMER, 200, 0, 0), 7);
    // The outer notification is seen first and the nested one second, both by the same page.
    EXPECT_EQ(seen, (std::vector<std::uint32_t>{TaskDialog::TDN_TIMER, TaskDialog::TDN_BUTTON_CLICKED}));
}

TEST(TaskDialogOnNotify, AllocatesNothing) {
    int timers = 0;
    TaskDialog::Page page;
    page.Callback = [&timers](HWND, std::uint32_t notification, WPARAM, LPARAM) {
        if (notification == TaskDialog::TDN_TIMER) ++timers;
        return 0;
    };
    Showing showing(page);

    // Started after the callback is stored, so any allocation made when the lambda went into
    // Callback is not counted; only the OnNotify calls are.
    AllocationCounter allocations;
    for (std::uint32_t notification : {0u, 2u, 3u, 4u, 4u, 5u, 77u})
        TaskDialog::OnNotify(Window(0x10), notification, 1, 2, 3);
    EXPECT_EQ(allocations.Count(), 0u);
    // The list holds 4 twice, and both reach the callback as TDN_TIMER, which gives 2.
    EXPECT_EQ(timers, 2);
}

// A 64-unit string is too long for the string's own small buffer, so it allocates once. Seeing 1
// here shows the counter catches allocations made inside OnNotify.
TEST(TaskDialogOnNotify, AllocationCounterSeesWhatACallbackAllocates) {
    // Without this, the zero above could come from a counter that counts nothing.
    TaskDialog::Page page;
    page.Callback = [](HWND, std::uint32_t, WPARAM, LPARAM) {
        const std::u16string text(64, u'x');
        return static_cast<std::int32_t>(text.size());
    };
    Showing showing(page);
    AllocationCounter allocations;
    EXPECT_EQ(TaskDialog::OnNotify(Window(0x10), TaskDialog::TDN_TIMER, 0, 0, 0), 64);
    EXPECT_EQ(allocations.Count(), 1u);
}

}  // namespace
}  // namespace vellumtide

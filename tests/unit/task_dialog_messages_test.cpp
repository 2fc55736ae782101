// The messages that drive a shown dialog, and the binding of SendMessageW.
#include "platform/error.h"
#include "platform/host/control.h"
#include "taskdialog/task_dialog.h"
#include "taskdialog/task_dialog_bindings.h"
#include "tests/support/task_dialog_simulator.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace vellumtide {

// Printed by GoogleTest when a comparison fails.
void PrintTo(const TaskDialogSimulator::SentMessage& sent, std::ostream* out) {
    *out << "{window " << sent.window << ", message 0x" << std::hex << sent.message << ", wParam 0x"
         << sent.wParam << ", lParam 0x" << sent.lParam << std::dec << "}";
}

namespace {

using Sent = TaskDialogSimulator::SentMessage;

// Resets the host when built. As the fixture's first member it runs before the simulator member is
// constructed, so whatever the simulator registers is not wiped.
struct FreshHost {
    FreshHost() { host::Reset(); }
};

class TaskDialogMessages : public ::testing::Test {
protected:
    FreshHost fresh_;
    TaskDialogSimulator dialogs_;
};

// Turns a plain number into a window handle. The tests only pass it on and compare it, so any
// value, even UINTPTR_MAX, serves as a marker.
HWND Window(std::uintptr_t value) {
    return reinterpret_cast<HWND>(value);
}

// Every bit of a WPARAM set, which is what -1 becomes once widened. So ClickButton(-1) and
// SetProgress(-1) both expect it, and SetProgress(-5) expects AllBits - 4.
constexpr WPARAM AllBits = ~WPARAM{0};

// Each row compares only the messages its operation added to the simulator's log. Ids and
// positions are sign-extended into wParam, so INT32_MIN arrives as 0xFFFFFFFF80000000.
// UsePercentBar sends two messages, the second with 100 in lParam's high word and 0 in its low
// word.
TEST_F(TaskDialogMessages, EachOperationSendsExactlyItsMessages) {
    const HWND w = Window(0x4242);
    struct Row {
        const char* name;
        std::function<void()> operation;
        std::vector<Sent> sent;
    };
    const Row rows[] = {
        {"ClickButton IDCANCEL", [&] { TaskDialog::ClickButton(w, IDCANCEL); }, {{w, 0x466, 2, 0}}},
        {"ClickButton 100", [&] { TaskDialog::ClickButton(w, 100); }, {{w, 0x466, 100, 0}}},
        {"ClickButton -1", [&] { TaskDialog::ClickButton(w, -1); }, {{w, 0x466, AllBits, 0}}},
        {"ClickButton INT32_MIN",
         [&] { TaskDialog::ClickButton(w, INT32_MIN); },
         {{w, 0x466, WPARAM{0xFFFFFFFF80000000}, 0}}},
        {"StartMarquee", [&] { TaskDialog::StartMarquee(w); }, {{w, 0x46B, 1, 0}}},
        {"UsePercentBar",
         [&] { TaskDialog::UsePercentBar(w); },
         {{w, 0x467, 0, 0}, {w, 0x469, 0, 0x00640000}}},
        {"UsePercentBar twice",
         [&] {
             // A second call sends the same pair again, so nothing about the bar is kept between
             // calls.
             TaskDialog::UsePercentBar(w);
             TaskDialog::UsePercentBar(w);
         },
         {{w, 0x467, 0, 0}, {w, 0x469, 0, 0x00640000}, {w, 0x467, 0, 0}, {w, 0x469, 0, 0x00640000}}},
        {"SetProgress 0", [&] { TaskDialog::SetProgress(w, 0); }, {{w, 0x46A, 0, 0}}},
        {"SetProgress 100", [&] { TaskDialog::SetProgress(w, 100); }, {{w, 0x46A, 100, 0}}},
        {"SetProgress 250", [&] { TaskDialog::SetProgress(w, 250); }, {{w, 0x46A, 250, 0}}},
        {"SetProgress -1", [&] { TaskDialog::SetProgress(w, -1); }, {{w, 0x46A, AllBits, 0}}},
        {"SetProgress -5", [&] { TaskDialog::SetProgress(w, -5); }, {{w, 0x46A, AllBits - 4, 0}}},
        {"no window", [&] { TaskDialog::StartMarquee(nullptr); }, {{nullptr, 0x46B, 1, 0}}},
    };
    // Where this row's messages start in the log, which keeps every message sent since the fixture
    // was made.
    std::size_t before = 0;
    for (const Row& row : rows) {
        row.operation();
        const std::vector<Sent> sent(dialogs_.Sent().begin() + static_cast<std::ptrdiff_t>(before),
                                     dialogs_.Sent().end());
        EXPECT_EQ(sent, row.sent) << row.name;
        before = dialogs_.Sent().size();
    }
    // Bound at the first send, never looked up again.
    EXPECT_EQ(host::EntryLookups(), std::vector<std::string>{"SendMessageW"});
    ASSERT_EQ(host::LibraryLoads().size(), 1u);
    EXPECT_EQ(host::LibraryLoads()[0].name, u"user32.dll");
    EXPECT_EQ(host::LibraryLoads()[0].flags, DWORD{LOAD_LIBRARY_SEARCH_SYSTEM32});
}

struct Call {
    HWND window;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
};
// The entry is registered as a plain function pointer, so it cannot capture anything. Its calls go
// to this global, which each test clears first.
std::vector<Call> calls;

LRESULT WINAPI RecordingSend(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    calls.push_back({window, message, wParam, lParam});
    // An unusual negative result, so the test can tell it came back untouched rather than rebuilt.
    return INTPTR_MIN + 7;
}

TEST_F(TaskDialogMessages, SendMessageWPassesEverythingOnAndReturnsTheResultUnchanged) {
    calls.clear();
    host::RegisterLibrary(u"user32.dll", {{"SendMessageW", host::Entry(&RecordingSend)}});
    const char16_t text[] = u"Cancelling…";
    const LPARAM lParam = reinterpret_cast<LPARAM>(text);
    // Extreme values in every argument: the window and wParam with all bits set, the largest
    // message number, and a real pointer in lParam.
    EXPECT_EQ(TaskDialog::SendMessageW(Window(UINTPTR_MAX), 0xFFFFFFFF, AllBits, lParam), INTPTR_MIN + 7);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].window, Window(UINTPTR_MAX));
    EXPECT_EQ(calls[0].message, 0xFFFFFFFFu);
    EXPECT_EQ(calls[0].wParam, AllBits);
    EXPECT_EQ(calls[0].lParam, lParam);
}

TEST_F(TaskDialogMessages, AFailedBindingRaisesSendsNothingAndIsTriedAgainAtTheNextCall) {
    struct Row {
        const char* name;
        bool registered;
        std::map<std::string, FARPROC> entries;
        std::vector<std::string> lookups;
    };
    // The rows fail at different points. With no library there is no lookup at all; with the
    // library there is one lookup of SendMessageW, whatever other names it exports.
    const Row rows[] = {
        {"no user32.dll", false, {}, {}},
        {"no entry", true, {}, {"SendMessageW"}},
        {"only other names",
         true,
         {{"SendMessage", host::Entry(&RecordingSend)}, {"SendMessageA", host::Entry(&RecordingSend)}},
         {"SendMessageW"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        host::Reset();
        // Clears the host and any binding an earlier row or test made, so UsePercentBar must bind
        // afresh.
        ForgetTaskDialogBindings();
        calls.clear();
        if (row.registered) host::RegisterLibrary(u"user32.dll", row.entries);

        // UsePercentBar stops at its first send: a second attempt would show as a second load.
        EXPECT_THROW(TaskDialog::UsePercentBar(Window(0x10)), SetupError);
        EXPECT_TRUE(calls.empty());
        // One load whether or not user32.dll is registered: a missing library still counts as a
        // load attempt.
        ASSERT_EQ(host::LibraryLoads().size(), 1u);
        EXPECT_EQ(host::LibraryLoads()[0].name, u"user32.dll");
        EXPECT_EQ(host::EntryLookups(), row.lookups);

        host::RegisterLibrary(u"user32.dll", {{"SendMessageW", host::Entry(&RecordingSend)}});
        // The first call binds again, which is the second load, and sends. The second call uses
        // that binding, so the loads stay at two.
        TaskDialog::SetProgress(Window(0x10), 42);
        TaskDialog::SetProgress(Window(0x10), 43);
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[0].wParam, 42u);
        EXPECT_EQ(host::LibraryLoads().size(), 2u);
        EXPECT_EQ(host::EntryLookups().back(), "SendMessageW");
    }
}

}  // namespace
}  // namespace vellumtide

// Showing a page: the record that the platform reads, the text copies and their clean-up, CurrentPage, the
// result, and the binding of TaskDialogIndirect.
#include "platform/error.h"
#include "platform/host/control.h"
#include "taskdialog/task_dialog.h"
#include "taskdialog/task_dialog_bindings.h"
#include "tests/support/task_dialog_simulator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <map>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vellumtide {
namespace {

using Step = TaskDialogSimulator::Step;
using ShownButton = TaskDialogSimulator::ShownButton;

// Declared before the simulator, so that the stand-in is fresh before the simulator registers its libraries.
struct FreshHost {
    FreshHost() { host::Reset(); }
};

// Each test gets a host reset first and then a simulator that registers its libraries, so the load
// and allocation counts start from that state.
class TaskDialogShow : public ::testing::Test {
protected:
    FreshHost fresh_;
    TaskDialogSimulator dialogs_;
};

// True when every byte in [from, to) is zero; an empty range gives true.
bool Zero(const std::array<std::uint8_t, 160>& record, std::size_t from, std::size_t to) {
    for (std::size_t index = from; index < to; ++index)
        if (record[index] != 0) return false;
    return true;
}

// Reads four bytes at any offset as a little-endian value, without an aligned load. Bytes A0 00 00
// 00 at offset 0 give the 160 that the record's size field must hold.
std::uint32_t U32At(const std::array<std::uint8_t, 160>& record, std::size_t offset) {
    return std::uint32_t{record[offset]} | std::uint32_t{record[offset + 1]} << 8 |
           std::uint32_t{record[offset + 2]} << 16 | std::uint32_t{record[offset + 3]} << 24;
}

// Each row sets every field of a page, shows it with a script that closes at once, and reads back
// the 160-byte record the simulator kept, field by field, at the offsets the platform reads.
TEST_F(TaskDialogShow, FillsTheRecordAsThePlatformReadsIt) {
    struct Row {
        const char* name;
        std::u16string_view title;
        std::u16string_view instruction;
        std::u16string_view content;
        std::vector<PageButton> buttons;
        std::uint32_t flags;
        std::uint32_t commonButtons;
        std::int32_t defaultButton;
        std::uint16_t icon;
        // expected
        std::uint32_t dwFlags;
        std::uintptr_t mainIcon;
        std::optional<std::u16string> pszWindowTitle;
        std::optional<std::u16string> pszMainInstruction;
        std::optional<std::u16string> pszContent;
        std::vector<ShownButton> entries;
        // How many LocalAlloc copies the page needs: one for each non-empty label, title,
        // instruction and content.
        std::size_t copies;
    };
    const std::u16string link = u"Install it by hand: <a href=\"https://x.example/a.appinstaller\">link</a>";
    // Every row expects 0x01000000 ORed into Flags, so 0x0C08 becomes 0x01000C08, and a Flags that
    // already has the bit keeps it once. Icon goes into the pointer-sized icon field unchanged,
    // 32512 as 0x7F00. An empty text gets no copy and a null pointer, so "defaults" makes one copy
    // (the title) and "no texts at all" makes none. Six labels plus the title make seven copies.
    const Row rows[] = {
        {"defaults",
         u"Vellumtide Setup",
         u"",
         u"",
         {},
         0,
         0,
         0,
         32512,
         0x01000000,
         0x7F00,
         u"Vellumtide Setup",
         std::nullopt,
         std::nullopt,
         {},
         1},
        {"installed",
         u"Vellumtide Setup",
         u"Vellumtide is installed",
         u"It keeps itself up to date.",
         {{100, u"Open Vellumtide"}},
         0,
         TaskDialog::TDCBF_CLOSE_BUTTON,
         100,
         32512,
         0x01000000,
         0x7F00,
         u"Vellumtide Setup",
         u"Vellumtide is installed",
         u"It keeps itself up to date.",
         {{100, u"Open Vellumtide"}},
         4},
        {"failed",
         u"Vellumtide Setup",
         u"Vellumtide couldn't be installed",
         link,
         {},
         TaskDialog::TDF_ENABLE_HYPERLINKS,
         TaskDialog::TDCBF_CLOSE_BUTTON,
         0,
         TaskDialog::TD_ERROR_ICON,
         0x01000001,
         0xFFFE,
         u"Vellumtide Setup",
         u"Vellumtide couldn't be installed",
         link,
         {},
         3},
        {"progress",
         u"Vellumtide Setup",
         u"Installing Vellumtide…",
         u"",
         {},
         0x0C08,
         TaskDialog::TDCBF_CANCEL_BUTTON,
         0,
         32512,
         0x01000C08,
         0x7F00,
         u"Vellumtide Setup",
         u"Installing Vellumtide…",
         std::nullopt,
         {},
         2},
        {"size flag already set",
         u"T",
         u"",
         u"",
         {},
         0x01000008,
         0,
         0,
         1,
         0x01000008,
         1,
         u"T",
         std::nullopt,
         std::nullopt,
         {},
         1},
        {"no texts at all",
         u"",
         u"",
         u"",
         {},
         0,
         0,
         -5,
         0,
         0x01000000,
         0,
         std::nullopt,
         std::nullopt,
         std::nullopt,
         {},
         0},
        {"labels absent or empty",
         u"T",
         u"",
         u"",
         {{7, u""}, {-1, u"Go"}, {INT32_MIN, {}}},
         0,
         0,
         7,
         0xFFFF,
         0x01000000,
         0xFFFF,
         u"T",
         std::nullopt,
         std::nullopt,
         {{7, std::nullopt}, {-1, u"Go"}, {INT32_MIN, std::nullopt}},
         2},
        {"more buttons than the stack holds",
         u"T",
         u"",
         u"",
         {{1, u"a"}, {2, u"b"}, {3, u"c"}, {4, u"d"}, {5, u"e"}, {6, u"f"}},
         0,
         0,
         6,
         32512,
         0x01000000,
         0x7F00,
         u"T",
         std::nullopt,
         std::nullopt,
         {{1, u"a"}, {2, u"b"}, {3, u"c"}, {4, u"d"}, {5, u"e"}, {6, u"f"}},
         7},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TaskDialog::Page page;
        page.Title = row.title;
        page.Instruction = row.instruction;
        page.Content = row.content;
        page.Buttons = row.buttons;
        page.Flags = row.flags;
        page.CommonButtons = row.commonButtons;
        page.DefaultButton = row.defaultButton;
        page.Icon = row.icon;
        // Live LocalAlloc blocks at TDN_CREATED, showing that every copy exists while the dialog
        // is up.
        std::size_t liveDuring = 0;
        page.Callback = [&](HWND, std::uint32_t notification, WPARAM, LPARAM) {
            if (notification == TaskDialog::TDN_CREATED) liveDuring = host::LiveLocalBlocks();
            return 0;
        };
        dialogs_.Script({Step::AltF4()});  // any way out; the record is what matters here
        // The allocation count only grows, so each row measures from here.
        const std::size_t callsBefore = host::LocalAllocCalls();

        TaskDialog::Show(page);

        const auto& shown = dialogs_.Shown().back();
        EXPECT_EQ(U32At(shown.record, 0), 160u);
        // Bytes 4 to 12 are zero, so no owner window is passed.
        EXPECT_TRUE(Zero(shown.record, 4, 12)) << "hwndParent";
        EXPECT_EQ(shown.instance, host::ExecutableModule());
        // Flags sit at offset 20; the rows show the bit that Show adds.
        EXPECT_EQ(U32At(shown.record, 20), row.dwFlags);
        EXPECT_EQ(shown.commonButtons, row.commonButtons);
        EXPECT_EQ(shown.title, row.pszWindowTitle);
        EXPECT_EQ(shown.mainIcon, row.mainIcon);
        EXPECT_EQ(shown.instruction, row.pszMainInstruction);
        EXPECT_EQ(shown.content, row.pszContent);
        // The button count sits at offset 60. The array pointer is null when there are no buttons,
        // as buttonArrayGiven checks.
        EXPECT_EQ(U32At(shown.record, 60), row.entries.size());
        EXPECT_EQ(shown.buttons, row.entries);
        EXPECT_EQ(shown.buttonArrayGiven, !row.entries.empty());
        // Read back as signed, so -5 and INT32_MIN survive the trip through the record unchanged.
        EXPECT_EQ(static_cast<std::int32_t>(U32At(shown.record, 72)), row.defaultButton);
        EXPECT_TRUE(Zero(shown.record, 76, 140)) << "radio buttons, verification, expanded text, footer";
        // The platform's callback is OnNotify itself; the page's Callback is reached through
        // CurrentPage.
        EXPECT_EQ(shown.callback, &TaskDialog::OnNotify);
        EXPECT_TRUE(Zero(shown.record, 148, 160)) << "lpCallbackData, cxWidth";
        EXPECT_FALSE(shown.radioResultAsked);
        EXPECT_FALSE(shown.verificationResultAsked);

        // The same count appears three ways: allocations during Show, blocks live at creation, and
        // none left once Show returns.
        EXPECT_EQ(host::LocalAllocCalls() - callsBefore, row.copies);
        EXPECT_EQ(liveDuring, row.copies);
        EXPECT_EQ(host::LiveLocalBlocks(), 0u);
    }
}

// Any result that is not negative counts as success, S_FALSE and INT32_MAX included, and the
// button that closed the dialog comes back. Alt+F4 closes with IDCANCEL.
TEST_F(TaskDialogShow, ReturnsTheButtonThatClosedTheDialogForAnyResultThatIsNotNegative) {
    struct Row {
        const char* name;
        Step step;
        HRESULT result;
        std::int32_t pressed;
    };
    const Row rows[] = {
        {"Open Vellumtide", Step::Click(100), S_OK, 100},
        {"Close", Step::Click(IDCLOSE), S_OK, IDCLOSE},
        {"Alt+F4", Step::AltF4(), S_OK, IDCANCEL},
        {"S_FALSE", Step::Click(100), S_FALSE, 100},
        {"largest result", Step::Click(IDCLOSE), INT32_MAX, IDCLOSE},
    };
    const PageButton open[] = {{100, u"Open Vellumtide"}};
    for (const Row& row : rows) {
        TaskDialog::Page page;
        page.Buttons = open;
        page.CommonButtons = TaskDialog::TDCBF_CLOSE_BUTTON;
        // The simulator ends its script by returning this result along with the pressed button.
        dialogs_.Script({row.step}, row.result);
        EXPECT_EQ(TaskDialog::Show(page), row.pressed) << row.name;
        EXPECT_EQ(TaskDialog::CurrentPage, nullptr);
        EXPECT_EQ(host::LiveLocalBlocks(), 0u);
    }
}

// Every negative result, INT32_MIN and -1 included, is raised as a SetupError carrying that code.
// The checks in the handler run after unwinding, so they show that the page is no longer current
// and the copies are gone by the time the error reaches the caller. If nothing is raised, raised
// stays empty and the last check fails.
TEST_F(TaskDialogShow, ANegativeResultRaisesItsCodeWithNoPageCurrentAndNoCopyLeft) {
    for (HRESULT code :
         {E_FAIL, E_OUTOFMEMORY, E_INVALIDARG, static_cast<HRESULT>(0x80070490), INT32_MIN, -1}) {
        TaskDialog::Page page;
        page.Instruction = u"Installing Vellumtide…";
        dialogs_.ScriptFailure(code);
        std::optional<HRESULT> raised;
        try {
            TaskDialog::Show(page);
        } catch (const SetupError& error) {
            raised = error.Code();
            EXPECT_EQ(TaskDialog::CurrentPage, nullptr);
            EXPECT_EQ(host::LiveLocalBlocks(), 0u);
        }
        EXPECT_EQ(raised, code);
    }
}

// The callback records CurrentPage at each notification. It is the shown page from creation to
// destruction, and nullptr before Show and after it returns.
TEST_F(TaskDialogShow, CurrentPageIsThePageFromTheFirstNotificationUntilTheCallReturns) {
    std::vector<const TaskDialog::Page*> seen;
    TaskDialog::Page page;
    page.Flags = TaskDialog::TDF_CALLBACK_TIMER;
    page.CommonButtons = TaskDialog::TDCBF_CANCEL_BUTTON;
    page.Callback = [&](HWND, std::uint32_t, WPARAM, LPARAM) {
        seen.push_back(TaskDialog::CurrentPage);
        return 0;
    };
    dialogs_.Script({Step::Timer(200), Step::Click(IDCANCEL)});

    EXPECT_EQ(TaskDialog::CurrentPage, nullptr);
    EXPECT_EQ(TaskDialog::Show(page), IDCANCEL);
    EXPECT_EQ(TaskDialog::CurrentPage, nullptr);
    // TDN_CREATED, TDN_TIMER, TDN_BUTTON_CLICKED, TDN_DESTROYED
    EXPECT_EQ(seen, (std::vector<const TaskDialog::Page*>(4, &page)));
}

// Progress makes two copies (the default title and the instruction) and the installed page makes
// three (the label, title and instruction), each seen live at its own creation. Both Shows share
// one load of comctl32.dll, limited to the system directory, and one lookup of TaskDialogIndirect.
TEST_F(TaskDialogShow, TwoPagesOneAfterTheOtherEachHaveTheirOwnCopiesAndShareOneBinding) {
    TaskDialog::Page progress;
    progress.Instruction = u"Installing Vellumtide…";
    progress.CommonButtons = TaskDialog::TDCBF_CANCEL_BUTTON;
    const PageButton open[] = {{100, u"Open Vellumtide"}};
    TaskDialog::Page installed;
    installed.Instruction = u"Vellumtide is installed";
    installed.Buttons = open;
    installed.CommonButtons = TaskDialog::TDCBF_CLOSE_BUTTON;
    std::vector<std::pair<const TaskDialog::Page*, std::size_t>> during;
    const auto note = [&](HWND, std::uint32_t notification, WPARAM, LPARAM) {
        if (notification == TaskDialog::TDN_CREATED)
            during.emplace_back(TaskDialog::CurrentPage, host::LiveLocalBlocks());
        return 0;
    };
    progress.Callback = note;
    installed.Callback = note;
    dialogs_.Script({Step::Click(IDCANCEL)});
    dialogs_.Script({Step::Click(100)});

    EXPECT_EQ(TaskDialog::Show(progress), IDCANCEL);
    EXPECT_EQ(host::LiveLocalBlocks(), 0u);
    EXPECT_EQ(TaskDialog::Show(installed), 100);
    EXPECT_EQ(host::LiveLocalBlocks(), 0u);

    EXPECT_EQ(during, (std::vector<std::pair<const TaskDialog::Page*, std::size_t>>{{&progress, 2},
                                                                                    {&installed, 3}}));
    ASSERT_EQ(host::LibraryLoads().size(), 1u);
    EXPECT_EQ(host::LibraryLoads()[0].name, u"comctl32.dll");
    EXPECT_EQ(host::LibraryLoads()[0].flags, DWORD{LOAD_LIBRARY_SEARCH_SYSTEM32});
    EXPECT_EQ(host::EntryLookups(), std::vector<std::string>{"TaskDialogIndirect"});
}

TEST_F(TaskDialogShow, ACopyThatCannotBeAllocatedRaisesAndReleasesTheCopiesBeforeIt) {
    const PageButton open[] = {{100, u"Open Vellumtide"}};
    TaskDialog::Page page;
    page.Buttons = open;
    page.Instruction = u"Vellumtide is installed";
    page.Content = u"It keeps itself up to date.";
    // Four copies: the label, the title, the instruction and the content; each of them in turn fails.
    for (std::size_t made = 0; made < 4; ++made) {
        SCOPED_TRACE(made);
        // Lets made allocations succeed and then fails the next one, so each pass fails at a
        // different copy; made + 1 calls counts the failing one.
        host::FailLocalAllocAfter(made);
        const std::size_t callsBefore = host::LocalAllocCalls();
        std::optional<HRESULT> raised;
        try {
            TaskDialog::Show(page);
        } catch (const SetupError& error) {
            raised = error.Code();
        }
        // Back to no limit, so later allocations in the test and in teardown succeed.
        host::FailLocalAllocAfter(SIZE_MAX);
        EXPECT_EQ(raised, E_OUTOFMEMORY);
        EXPECT_EQ(host::LocalAllocCalls() - callsBefore, made + 1);
        EXPECT_EQ(host::LiveLocalBlocks(), 0u);
        EXPECT_EQ(TaskDialog::CurrentPage, nullptr);
    }
    // Nothing was shown, nor even bound: the copies come before the platform call.
    EXPECT_TRUE(dialogs_.Shown().empty());
    EXPECT_TRUE(host::LibraryLoads().empty());
}

// Copies a pointer out of the record bytes with memcpy, so an offset that is not pointer-aligned
// still reads correctly.
const void* PointerAt(const std::uint8_t* bytes, std::size_t offset) {
    const void* pointer = nullptr;
    std::memcpy(&pointer, bytes + offset, sizeof pointer);
    return pointer;
}

// The label pointers as TaskDialogIndirect finds them: they live in Show's button array, which is gone once
// Show has returned, so they are taken at the call and the call then goes on to the simulator.
std::vector<const void*> labelsAtCall;

// Reads the record as the platform would: the button count at 60, the array's address at 64, and
// each 12-byte entry's label pointer 4 bytes past its start. It then hands the call on, so the
// dialog still runs its script.
HRESULT WINAPI NoteLabelsThenShow(const TaskDialog::Config* config, int* pnButton, int* pnRadioButton,
                                  BOOL* pfVerificationFlagChecked) {
    labelsAtCall.clear();
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(config);
    std::uint32_t count = 0;
    std::memcpy(&count, bytes + 60, sizeof count);
    const auto* entries = static_cast<const std::uint8_t*>(PointerAt(bytes, 64));
    for (std::uint32_t index = 0; index < count; ++index)
        labelsAtCall.push_back(PointerAt(entries, 12 * index + 4));
    return TaskDialogSimulator::TaskDialogIndirect(config, pnButton, pnRadioButton,
                                                   pfVerificationFlagChecked);
}

// Every LocalAlloc and LocalFree during Show is logged. Each non-empty text must get its own
// block, allocated in page order (labels in button order, then title, instruction and content).
// The blocks must be released in that same order, with no page current, on each way Show can end.
TEST_F(TaskDialogShow, EachTextHasItsOwnCopyMadeInPageOrderAndReleasedFirstMadeFirstWithNoPageCurrent) {
    // The three ways a row's Show ends: a click on Close, a negative result from the platform, or
    // a failed copy.
    enum class End { Closed, NegativeResult, CopyFails };
    constexpr auto kAccessDenied = static_cast<HRESULT>(0x80070005);
    constexpr int None = -1;  // the record holds a null pointer
    struct Row {
        const char* name;
        std::vector<PageButton> buttons;
        std::u16string_view title;
        std::u16string_view instruction;
        std::u16string_view content;
        End end;
        std::size_t copiesAllowed;  // CopyFails: LocalAlloc succeeds this many times, then fails
        // expected: the copies that LocalAlloc gave, in the order asked, and which of them the record holds
        std::vector<std::u16string> copies;
        std::vector<int> labelCopies;
        int titleCopy;
        int instructionCopy;
        int contentCopy;
    };
    // In "the title fails", copiesAllowed 2 lets One and Three through, since the empty label
    // takes no allocation, and then the title fails. Failing rows expect only the successful
    // copies, all released, and no record. In "empty texts are skipped", "x" is copy 0 and the
    // instruction is copy 1.
    const Row rows[] = {
        {"every text, closed",
         {{100, u"Open Vellumtide"}, {101, u"Later"}},
         u"Vellumtide Setup",
         u"Vellumtide is installed",
         u"It keeps itself up to date.",
         End::Closed,
         0,
         {u"Open Vellumtide", u"Later", u"Vellumtide Setup", u"Vellumtide is installed",
          u"It keeps itself up to date."},
         {0, 1},
         2,
         3,
         4},
        {"empty texts are skipped, closed",
         {{7, u""}, {8, u"x"}, {9, {}}},
         u"",
         u"Installing Vellumtide…",
         u"",
         End::Closed,
         0,
         {u"x", u"Installing Vellumtide…"},
         {None, 0, None},
         None,
         1,
         None},
        {"same texts still have their own copies, closed",
         {{1, u"Same"}},
         u"Same",
         u"Same",
         u"Same",
         End::Closed,
         0,
         {u"Same", u"Same", u"Same", u"Same"},
         {0},
         1,
         2,
         3},
        {"more buttons than the stack holds, closed",
         {{1, u"a"}, {2, u"bb"}, {3, u"ccc"}, {4, u"dddd"}, {5, u"eeeee"}},
         u"T",
         u"",
         u"Content",
         End::Closed,
         0,
         {u"a", u"bb", u"ccc", u"dddd", u"eeeee", u"T", u"Content"},
         {0, 1, 2, 3, 4},
         5,
         None,
         6},
        // The list of copies holds a label for every button and the three texts of the page: filled to the
        // last slot on each of its two paths, a list one slot short writes past its end.
        {"the list full on the stack: four labels and every text, closed",
         {{1, u"One"}, {2, u"Two"}, {3, u"Three"}, {4, u"Four"}},
         u"Title",
         u"Instruction",
         u"Content",
         End::Closed,
         0,
         {u"One", u"Two", u"Three", u"Four", u"Title", u"Instruction", u"Content"},
         {0, 1, 2, 3},
         4,
         5,
         6},
        {"the list full on the heap: five labels and every text, closed",
         {{1, u"One"}, {2, u"Two"}, {3, u"Three"}, {4, u"Four"}, {5, u"Five"}},
         u"Title",
         u"Instruction",
         u"Content",
         End::Closed,
         0,
         {u"One", u"Two", u"Three", u"Four", u"Five", u"Title", u"Instruction", u"Content"},
         {0, 1, 2, 3, 4},
         5,
         6,
         7},
        {"the list full on the heap: eight labels and every text, negative result",
         {{1, u"1"}, {2, u"2"}, {3, u"3"}, {4, u"4"}, {5, u"5"}, {6, u"6"}, {7, u"7"}, {8, u"8"}},
         u"Title",
         u"Instruction",
         u"Content",
         End::NegativeResult,
         0,
         {u"1", u"2", u"3", u"4", u"5", u"6", u"7", u"8", u"Title", u"Instruction", u"Content"},
         {0, 1, 2, 3, 4, 5, 6, 7},
         8,
         9,
         10},
        {"every text, negative result",
         {{100, u"Open Vellumtide"}},
         u"Vellumtide Setup",
         u"Vellumtide couldn't be installed",
         u"Error 0x80070057",
         End::NegativeResult,
         0,
         {u"Open Vellumtide", u"Vellumtide Setup", u"Vellumtide couldn't be installed", u"Error 0x80070057"},
         {0},
         1,
         2,
         3},
        {"no button, negative result",
         {},
         u"Vellumtide Setup",
         u"",
         u"Content",
         End::NegativeResult,
         0,
         {u"Vellumtide Setup", u"Content"},
         {},
         0,
         None,
         1},
        {"the first label fails",
         {{1, u"One"}, {2, u"Two"}},
         u"Title",
         u"Instruction",
         u"Content",
         End::CopyFails,
         0,
         {},
         {},
         None,
         None,
         None},
        {"the second label fails",
         {{1, u"One"}, {2, u"Two"}},
         u"Title",
         u"Instruction",
         u"Content",
         End::CopyFails,
         1,
         {u"One"},
         {},
         None,
         None,
         None},
        {"the title fails",
         {{1, u"One"}, {2, u""}, {3, u"Three"}},
         u"Title",
         u"Instruction",
         u"Content",
         End::CopyFails,
         2,
         {u"One", u"Three"},
         {},
         None,
         None,
         None},
        {"the content fails after a skipped instruction",
         {{1, u"One"}},
         u"Title",
         u"",
         u"Content",
         End::CopyFails,
         2,
         {u"One", u"Title"},
         {},
         None,
         None,
         None},
        {"the last text of a full list on the heap fails",
         {{1, u"One"}, {2, u"Two"}, {3, u"Three"}, {4, u"Four"}, {5, u"Five"}},
         u"Title",
         u"Instruction",
         u"Content",
         End::CopyFails,
         7,
         {u"One", u"Two", u"Three", u"Four", u"Five", u"Title", u"Instruction"},
         {},
         None,
         None,
         None},
    };
    // Puts NoteLabelsThenShow in place of the simulator's entry, so the label pointers are caught
    // while Show's array still exists.
    host::RegisterLibrary(u"comctl32.dll", {{"TaskDialogIndirect", host::Entry(&NoteLabelsThenShow)}});
    // Drops any binding, so the next Show looks the entry up again and finds this one.
    ForgetTaskDialogBindings();
    struct Release {
        HLOCAL block;
        std::u16string contents;  // every unit of the block, the terminator included
        // CurrentPage at the moment of the release; every row expects nullptr.
        const TaskDialog::Page* current;
    };
    std::vector<Release> releases;
    // Records each release: the block, its text read from the block itself, and the page current
    // at that time.
    host::OnLocalFree([&](HLOCAL block) {
        // The latest allocation at this address is the live block: malloc hands freed addresses out again.
        const std::vector<host::LocalEvent> events = host::LocalEvents();
        const auto made = std::find_if(events.rbegin(), events.rend(), [&](const host::LocalEvent& event) {
            return event.allocated && event.block == block;
        });
        std::u16string contents;
        // The text runs to bytes / 2 units, the terminator included: "Later" took 12 bytes, giving
        // six units ending in u'\0'. With no matching allocation the text stays empty and the
        // comparison below fails.
        if (made != events.rend())
            contents.assign(static_cast<const char16_t*>(block), made->bytes / sizeof(char16_t));
        releases.push_back({block, contents, TaskDialog::CurrentPage});
    });

    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TaskDialog::Page page;
        page.Buttons = row.buttons;
        page.Title = row.title;
        page.Instruction = row.instruction;
        page.Content = row.content;
        page.CommonButtons = TaskDialog::TDCBF_CLOSE_BUTTON;
        switch (row.end) {
            case End::Closed:
                dialogs_.Script({Step::Click(IDCLOSE)});
                break;
            case End::NegativeResult:
                dialogs_.ScriptFailure(kAccessDenied);
                break;
            case End::CopyFails:
                host::FailLocalAllocAfter(row.copiesAllowed);
                break;
        }
        // Both logs only grow, so this row looks only past these marks.
        const std::size_t eventsBefore = host::LocalEvents().size();
        const std::size_t shownBefore = dialogs_.Shown().size();
        // releases and labelsAtCall keep the previous row's entries until they are cleared here.
        releases.clear();
        labelsAtCall.clear();

        std::optional<HRESULT> raised;
        try {
            // Reached only when Show returns, and every row that returns was closed with IDCLOSE.
            EXPECT_EQ(TaskDialog::Show(page), IDCLOSE);
        } catch (const SetupError& error) {
            raised = error.Code();
        }
        // The failure setting stays in force until lifted, so it is lifted whether or not this row
        // set it.
        host::FailLocalAllocAfter(SIZE_MAX);

        const std::vector<host::LocalEvent> all = host::LocalEvents();
        const std::vector<host::LocalEvent> events(all.begin() + static_cast<std::ptrdiff_t>(eventsBefore),
                                                   all.end());
        // The number of copies the row expects to have been both allocated and released.
        const std::size_t made = row.copies.size();
        // One allocation and one free per copy and nothing else. All allocations come first, and
        // the free at made + index releases the block of allocation index, so copies are freed
        // first made, first freed. Each asks for LMEM_FIXED and 2 bytes per unit plus the
        // terminator, so "Later" takes 12.
        ASSERT_EQ(events.size(), 2 * made);
        for (std::size_t index = 0; index < made; ++index) {
            SCOPED_TRACE(index);
            const host::LocalEvent& allocation = events[index];
            const host::LocalEvent& release = events[made + index];
            EXPECT_TRUE(allocation.allocated);
            EXPECT_EQ(allocation.flags, UINT{LMEM_FIXED});
            EXPECT_EQ(allocation.bytes, 2 * (row.copies[index].size() + 1));
            EXPECT_FALSE(release.allocated);
            EXPECT_EQ(release.block, allocation.block);
        }
        // The hook must have seen the same blocks in the same order, each still holding its text.
        ASSERT_EQ(releases.size(), made);
        for (std::size_t index = 0; index < made; ++index) {
            SCOPED_TRACE(index);
            EXPECT_EQ(releases[index].block, events[index].block);
            EXPECT_EQ(releases[index].contents, row.copies[index] + u'\0');
            EXPECT_EQ(releases[index].current, nullptr);
        }
        EXPECT_EQ(TaskDialog::CurrentPage, nullptr);
        EXPECT_EQ(host::LiveLocalBlocks(), 0u);

        // A failed copy raises E_OUTOFMEMORY before anything is shown, so there is no record to
        // check.
        if (row.end == End::CopyFails) {
            EXPECT_EQ(raised, E_OUTOFMEMORY);
            EXPECT_EQ(dialogs_.Shown().size(), shownBefore);
            continue;
        }
        EXPECT_EQ(raised,
                  row.end == End::NegativeResult ? std::optional<HRESULT>(kAccessDenied) : std::nullopt);
        ASSERT_EQ(dialogs_.Shown().size(), shownBefore + 1);
        const auto& record = dialogs_.Shown().back().record;
        // Maps an index in allocation order to that block's address, and None to a null pointer.
        const auto copy = [&](int index) -> const void* {
            return index == None ? nullptr : events[static_cast<std::size_t>(index)].block;
        };
        // The title, instruction and content pointers sit at offsets 28, 44 and 52 of the record.
        EXPECT_EQ(PointerAt(record.data(), 28), copy(row.titleCopy)) << "pszWindowTitle";
        EXPECT_EQ(PointerAt(record.data(), 44), copy(row.instructionCopy)) << "pszMainInstruction";
        EXPECT_EQ(PointerAt(record.data(), 52), copy(row.contentCopy)) << "pszContent";
        ASSERT_EQ(labelsAtCall.size(), row.labelCopies.size());
        for (std::size_t index = 0; index < row.labelCopies.size(); ++index)
            EXPECT_EQ(labelsAtCall[index], copy(row.labelCopies[index])) << "pszButtonText " << index;
    }
    // Removes the hook, whose captures are locals of this test, so no later LocalFree calls into
    // them.
    host::OnLocalFree({});
}

// Registered under other names, so it fails the test if Show ever calls an entry that is not named
// TaskDialogIndirect.
HRESULT WINAPI WrongEntry(const TaskDialog::Config*, int*, int*, BOOL*) {
    ADD_FAILURE() << "an entry by another name was called";
    return E_FAIL;
}

// A failed binding raises a negative code only after the copies are made, and it releases them.
// comctl32.dll is loaded once, with the search limited to the system directory. Nothing of the
// failure is kept, so once the entry is registered the next Show binds and shows.
TEST_F(TaskDialogShow, AFailedBindingRaisesCleansUpAndIsTriedAgainAtTheNextCall) {
    struct Row {
        const char* name;
        bool registered;
        std::map<std::string, FARPROC> entries;
        std::vector<std::string> lookups;
    };
    // Without the library nothing is looked up; with it, only TaskDialogIndirect is looked up,
    // whatever other names it has.
    const Row rows[] = {
        {"no comctl32.dll", false, {}, {}},
        {"no entry", true, {}, {"TaskDialogIndirect"}},
        {"only other names",
         true,
         {{"TaskDialogIndirectW", host::Entry(&WrongEntry)}, {"TaskDialog", host::Entry(&WrongEntry)}},
         {"TaskDialogIndirect"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Reset and forget run for each row, so the call and load counts below start at zero.
        host::Reset();
        ForgetTaskDialogBindings();
        if (row.registered) host::RegisterLibrary(u"comctl32.dll", row.entries);
        TaskDialog::Page page;
        page.Content = u"content";
        bool raised = false;
        try {
            TaskDialog::Show(page);
        } catch (const SetupError& error) {
            raised = true;
            EXPECT_LT(error.Code(), 0);
        }
        EXPECT_TRUE(raised);
        EXPECT_EQ(TaskDialog::CurrentPage, nullptr);
        EXPECT_EQ(host::LiveLocalBlocks(), 0u);
        // Two copies: the default title and the content.
        EXPECT_EQ(host::LocalAllocCalls(), 2u);  // the copies were made, then released
        ASSERT_EQ(host::LibraryLoads().size(), 1u);
        EXPECT_EQ(host::LibraryLoads()[0].name, u"comctl32.dll");
        EXPECT_EQ(host::LibraryLoads()[0].flags, DWORD{LOAD_LIBRARY_SEARCH_SYSTEM32});
        EXPECT_EQ(host::EntryLookups(), row.lookups);

        // comctl32 6 is there now: the next call binds and shows.
        host::RegisterLibrary(
            u"comctl32.dll", {{"TaskDialogIndirect", host::Entry(&TaskDialogSimulator::TaskDialogIndirect)}});
        dialogs_.Script({Step::AltF4()});
        EXPECT_EQ(TaskDialog::Show(page), IDCANCEL);
        // The retry loaded the library again and repeated the lookup.
        EXPECT_EQ(host::LibraryLoads().size(), 2u);
        EXPECT_EQ(host::EntryLookups().back(), "TaskDialogIndirect");
    }
}

TEST_F(TaskDialogShow, APageThatPressesCancelItselfClosesTheDialogInsideItsOwnSend) {
    // The progress page's way out: on a tick it disables Cancel and presses it; the press comes back inside
    // the send, reaches the same page, and its answer 0 closes the dialog although Cancel is disabled.
    TaskDialog::Page page;
    page.Flags = TaskDialog::TDF_CALLBACK_TIMER | TaskDialog::TDF_ALLOW_DIALOG_CANCELLATION;
    page.CommonButtons = TaskDialog::TDCBF_CANCEL_BUTTON;
    page.Callback = [&](HWND window, std::uint32_t notification, WPARAM wParam, LPARAM) -> std::int32_t {
        // Every notification, including the nested button click, finds this page current.
        EXPECT_EQ(TaskDialog::CurrentPage, &page);
        if (notification != TaskDialog::TDN_TIMER) return 0;
        // The first tick, 200, throws; OnNotify answers 0 and the dialog goes on to the next tick.
        if (wParam < 400) throw SetupError(E_FAIL, u"");  // answered 0: the dialog goes on
        TaskDialog::SendMessageW(window, TaskDialog::TDM_ENABLE_BUTTON, IDCANCEL, 0);
        TaskDialog::ClickButton(window, IDCANCEL);
        // The answer 3 is logged for the outer timer. The click inside it has already closed the
        // dialog, so the 600 tick never arrives.
        return 3;
    };
    dialogs_.Script({Step::Timer(200), Step::Timer(400), Step::Timer(600)});

    EXPECT_EQ(TaskDialog::Show(page), IDCANCEL);

    using Kind = TaskDialogSimulator::Event::Kind;
    struct Expected {
        Kind kind;
        std::uint32_t code;
        WPARAM wParam;
        LRESULT answer;
        int depth;
    };
    // Depth 1 marks what happened inside the 400 tick's callback: both messages and the button
    // notification they brought. Destruction comes after that callback returns, at depth 0.
    const Expected expected[] = {
        {Kind::Notification, TaskDialog::TDN_CREATED, 0, 0, 0},
        {Kind::Notification, TaskDialog::TDN_TIMER, 200, 0, 0},
        {Kind::Notification, TaskDialog::TDN_TIMER, 400, 3, 0},
        {Kind::Message, TaskDialog::TDM_ENABLE_BUTTON, IDCANCEL, 0, 1},
        {Kind::Message, TaskDialog::TDM_CLICK_BUTTON, IDCANCEL, 0, 1},
        {Kind::Notification, TaskDialog::TDN_BUTTON_CLICKED, IDCANCEL, 0, 1},
        {Kind::Notification, TaskDialog::TDN_DESTROYED, 0, 0, 0},
    };
    const auto& log = dialogs_.Shown().back().log;
    ASSERT_EQ(log.size(), std::size(expected));
    for (std::size_t index = 0; index < log.size(); ++index) {
        SCOPED_TRACE(index);
        EXPECT_EQ(log[index].kind, expected[index].kind);
        EXPECT_EQ(log[index].code, expected[index].code);
        EXPECT_EQ(log[index].wParam, expected[index].wParam);
        EXPECT_EQ(log[index].answer, expected[index].answer);
        EXPECT_EQ(log[index].depth, expected[index].depth);
    }
}

}  // namespace
}  // namespace vellumtide

// How the end of a deployment becomes the record's final state and the user's message.
#include "install/install.h"
#include "platform/host/control.h"
#include "tests/support/counting_allocator.h"
#include "tests/support/fake_package_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>

namespace vellumtide {
namespace {

// Every record in this file is created from this one address; only what Fail, Finish and
// OnDeploymentProgress leave in the record is checked.
constexpr char16_t kAddress[] = u"https://download.quorvane.com/windows/Vellumtide.appinstaller";

std::string Show(const std::optional<std::u16string>& text) {
    if (!text) return "(absent)";
    std::string shown;
    for (char16_t c : *text)
        shown += c < 0x80 ? static_cast<char>(c) : '?';
    return shown;
}

// The host is reset before and after each test, so message texts and counters registered by one
// test never reach the next. TearDown checks fake::LiveObjects after that reset, so a fake object
// that a test kept alive fails the test.
class InstallOutcome : public ::testing::Test {
protected:
    void SetUp() override { host::Reset(); }
    void TearDown() override {
        host::Reset();
        EXPECT_EQ(fake::LiveObjects(), 0);
    }
};

// Fail must end the record Failed and build Message from the text with white space trimmed from
// both ends, then, for a nonzero code, a blank line and "Error 0x" with eight upper-case digits.
// For example, "\tThe disk is full.\r\n" with 0x80070070 gives "The disk is full.\n\nError
// 0x80070070".
TEST_F(InstallOutcome, FailBuildsTheMessageFromTheTrimmedTextAndTheCode) {
    struct Row {
        std::u16string text;
        HRESULT code;
        std::optional<std::u16string> message;
    };
    // The code line is left out when the trimmed text already holds "0x" or "0X" and the code's
    // eight digits in either case, even inside an address. "800704C7" without the prefix, a text
    // one digit short, and "0x5" for code 5 (written padded as 0x00000005) do not count. A blank
    // text with a code gives the code line alone, and a blank text with code 0 gives no message.
    const Row rows[] = {
        {u"", 0, std::nullopt},
        {u" \t\r\n\u00A0\u3000", 0, std::nullopt},
        {u"", E_INVALIDARG, u"Error 0x80070057"},
        {u"\n \u00A0\t", static_cast<HRESULT>(0x800704C7), u"Error 0x800704C7"},  // no blank line before
        {u"The disk is full.", 0, u"The disk is full."},
        {u"\u00A0The disk is full.\n", 0, u"The disk is full."},
        {u"  two\n\nlines  ", 0, u"two\n\nlines"},
        {u"The disk is full.", static_cast<HRESULT>(0x80070070), u"The disk is full.\n\nError 0x80070070"},
        {u"\tThe disk is full.\r\n", static_cast<HRESULT>(0x80070070),
         u"The disk is full.\n\nError 0x80070070"},
        {u"Cancelled (0x800704c7).", static_cast<HRESULT>(0x800704C7), u"Cancelled (0x800704c7)."},
        {u"Cancelled 0X800704C7", static_cast<HRESULT>(0x800704C7), u"Cancelled 0X800704C7"},
        {u"0x800704C7 ", static_cast<HRESULT>(0x800704C7), u"0x800704C7"},
        {u"Cancelled 800704C7", static_cast<HRESULT>(0x800704C7), u"Cancelled 800704C7\n\nError 0x800704C7"},
        {u"Cancelled 0x800704C", static_cast<HRESULT>(0x800704C7),
         u"Cancelled 0x800704C\n\nError 0x800704C7"},
        {u"Odd 0x5", 5, u"Odd 0x5\n\nError 0x00000005"},
        {u"Odd 0x00000005", 5, u"Odd 0x00000005"},
        {u"Not an address: relative/Vellumtide.appinstaller", E_INVALIDARG,
         u"Not an address: relative/Vellumtide.appinstaller\n\nError 0x80070057"},
        {u"Not an address: https://x/0x80070057", E_INVALIDARG, u"Not an address: https://x/0x80070057"},
        {u"Not an address: ", E_INVALIDARG, u"Not an address:\n\nError 0x80070057"},
    };
    // A new record for each row, so that no row's Failed state or message is still there when the
    // next row calls Fail.
    for (const Row& row : rows) {
        const auto install = Install::Create(kAddress);
        install->Fail(row.text, row.code);
        EXPECT_EQ(install->State.load(std::memory_order_acquire), InstallState::Failed);
        EXPECT_EQ(install->Message, row.message) << Show(row.text) << " / " << row.code;
    }
}

// Trimming removes exactly these 25 characters and no others. Each one must be trimmed from both
// ends of "x", and each of the neighbouring or look-alike characters in `other` must be kept at
// both ends.
TEST_F(InstallOutcome, TrimmingTakesExactlyTheWhiteSpaceSet) {
    const std::u16string white =
        u"\u0009\u000A\u000B\u000C\u000D\u0020\u0085\u00A0\u1680\u2000\u2001\u2002"
        u"\u2003\u2004\u2005\u2006\u2007\u2008\u2009\u200A\u2028\u2029\u202F\u205F\u3000";
    // Neighbours of the set, and characters often taken for blanks that lack the White_Space property.
    const std::u16string other =
        u"\u0008\u000E\u001F\u0021\u0084\u0086\u00A1\u167F\u1681\u180E\u1FFF\u200B"
        u"\u200C\u200D\u2027\u202A\u202E\u2030\u205E\u2060\u2FFF\u3001\uFEFF";
    for (char16_t c : white) {
        const auto install = Install::Create(kAddress);
        install->Fail(std::u16string(1, c) + u"x" + std::u16string(1, c), 0);
        EXPECT_EQ(install->Message, u"x") << "U+" << std::hex << static_cast<int>(c);
    }
    for (char16_t c : other) {
        const std::u16string kept = std::u16string(1, c) + u"x" + std::u16string(1, c);
        const auto install = Install::Create(kAddress);
        install->Fail(kept, 0);
        EXPECT_EQ(install->Message, kept) << "U+" << std::hex << static_cast<int>(c);
    }
    // All 25 characters together trim to nothing, and with code 0 there is nothing left to show,
    // so no message is kept.
    const auto install = Install::Create(kAddress);
    install->Fail(white, 0);
    EXPECT_EQ(install->Message, std::nullopt);
}

// The reported value is read as unsigned. Values such as 0x80000000 and 0xFFFFFF9C, which would be
// negative as int32, must still be capped at 100 rather than stored as a negative percent.
TEST_F(InstallOutcome, ProgressIsCappedAt100AsAnUnsignedValue) {
    struct Row {
        std::uint32_t reported;
        std::int32_t percent;
    };
    const Row rows[] = {{0, 0},
                        {1, 1},
                        {99, 99},
                        {100, 100},
                        {101, 100},
                        {250, 100},
                        {0x7FFFFFFF, 100},
                        {0x80000000, 100},
                        {0xFFFFFF9C, 100},
                        {4294967295u, 100}};
    // A single record takes every row, so each report must set Percent from its own value alone,
    // whatever the previous report was.
    const auto install = Install::Create(kAddress);
    for (const Row& row : rows) {
        install->OnDeploymentProgress(abi::DeploymentProgress{1, row.reported});
        EXPECT_EQ(install->Percent.load(std::memory_order_relaxed), row.percent) << row.reported;
    }
    // Progress reports alone never end the deployment: after all the rows the record is still
    // Running.
    EXPECT_EQ(install->State.load(std::memory_order_acquire), InstallState::Running);
}

// Finish decides by status. Completed gives Installed. Canceled gives Cancelled. Error after a
// Cancel request gives Cancelled. None of these keeps a message or reads the error. Any other
// case, including Error without a cancel, Started even after a cancel, and the unknown status 7,
// reads the failure from the operation and ends Failed.
TEST_F(InstallOutcome, CompletionDecidesByStatusAndReadsTheFailureInOrder) {
    constexpr HRESULT kOperationError = E_INVALIDARG;
    constexpr auto kExtended = static_cast<HRESULT>(0x80073CFB);
    constexpr auto kRequestFails = static_cast<HRESULT>(0x80004005);
    const std::u16string kDescription = u"The parameter is incorrect.\r\n";
    struct Row {
        const char* name;
        int status;
        bool cancelled;
        fake::OperationScript script;
        InstallState state;
        std::optional<std::u16string> message;
    };
    // Gives the scripted operation the error code E_INVALIDARG, unless the row already set one or
    // made the ErrorCode request itself fail. Rows built without failing therefore test an
    // operation that reports no error code.
    auto failing = [&](fake::OperationScript script) {
        if (script.errorCode == S_OK && !FAILED(script.errorCodeFailure)) script.errorCode = kOperationError;
        return script;
    };
    // The rows show the order of the failure path. The result's trimmed text comes first. If it is
    // blank, or the result cannot be had, the host's description of the operation's code is used
    // instead. The code is the extended code when it can be read, else the operation's code. A
    // success code such as S_FALSE, or a failed ErrorCode request, adds no code line at all.
    const Row rows[] = {
        {"completed", ::Completed, false, failing({}), InstallState::Installed, std::nullopt},
        {"completed after a cancel", ::Completed, true, failing({}), InstallState::Installed, std::nullopt},
        {"canceled by the platform", ::Canceled, false, failing({}), InstallState::Cancelled, std::nullopt},
        {"canceled after a cancel", ::Canceled, true, failing({}), InstallState::Cancelled, std::nullopt},
        {"error after a cancel", ::Error, true, failing({.errorText = u"T"}), InstallState::Cancelled,
         std::nullopt},
        {"error with text, no extended code", ::Error, false, failing({.errorText = u"Install failed."}),
         InstallState::Failed, u"Install failed.\n\nError 0x80070057"},
        {"the extended code is preferred", ::Error, false,
         failing({.errorText = u"Install failed.", .extendedErrorCode = kExtended}), InstallState::Failed,
         u"Install failed.\n\nError 0x80073CFB"},
        {"blank text: the operation's description", ::Error, false, failing({.errorText = u" \n \n"}),
         InstallState::Failed, u"The parameter is incorrect.\n\nError 0x80070057"},
        {"blank text, extended code: description and extended code", ::Error, false,
         failing({.errorText = u"\u3000\t", .extendedErrorCode = kExtended}), InstallState::Failed,
         u"The parameter is incorrect.\n\nError 0x80073CFB"},
        {"empty text and no error anywhere", ::Error, false, {}, InstallState::Failed, std::nullopt},
        {"a success code is no error",
         ::Error,
         false,
         {.errorCode = S_FALSE, .errorText = u"T"},
         InstallState::Failed,
         u"T"},
        {"every request fails",
         ::Error,
         false,
         {.errorCodeFailure = kRequestFails, .getResultsFailure = kRequestFails},
         InstallState::Failed,
         std::nullopt},
        {"ErrorCode fails, the result answers",
         ::Error,
         false,
         {.errorCodeFailure = kRequestFails, .errorText = u"T", .extendedErrorCode = kExtended},
         InstallState::Failed,
         u"T\n\nError 0x80073CFB"},
        {"ErrorCode fails, text only",
         ::Error,
         false,
         {.errorCodeFailure = kRequestFails, .errorText = u"T"},
         InstallState::Failed,
         u"T"},
        {"GetResults fails", ::Error, false,
         failing({.getResultsFailure = kRequestFails, .errorText = u"T", .extendedErrorCode = kExtended}),
         InstallState::Failed, u"The parameter is incorrect.\n\nError 0x80070057"},
        {"no result", ::Error, false, failing({.noResult = true}), InstallState::Failed,
         u"The parameter is incorrect.\n\nError 0x80070057"},
        {"ErrorText fails: the extended code is not read", ::Error, false,
         failing({.errorTextFailure = kRequestFails, .extendedErrorCode = kExtended}), InstallState::Failed,
         u"The parameter is incorrect.\n\nError 0x80070057"},
        {"ExtendedErrorCode fails: the text stays", ::Error, false,
         failing({.errorText = u"Install failed.", .extendedFailure = kRequestFails}), InstallState::Failed,
         u"Install failed.\n\nError 0x80070057"},
        {"the text names the code already", ::Error, false, failing({.errorText = u"Failed: 0x80070057."}),
         InstallState::Failed, u"Failed: 0x80070057."},
        {"started goes the failure path even after a cancel", ::Started, true, failing({.errorText = u"T"}),
         InstallState::Failed, u"T\n\nError 0x80070057"},
        {"an unknown status goes the failure path", 7, false, failing({.errorText = u"T"}),
         InstallState::Failed, u"T\n\nError 0x80070057"},
    };
    // The host is reset for each row, so description texts and string counts start again. The
    // description registered for E_INVALIDARG is what a blank or missing text falls back on, and
    // its "\r\n" must be trimmed away, as the expected messages show.
    for (const Row& row : rows) {
        host::Reset();
        host::SetMessageText(kOperationError, kDescription);
        const auto install = Install::Create(kAddress);
        // The cancel request is made before the completion arrives, as it would be when the user
        // cancels while the deployment is still running.
        if (row.cancelled) install->Cancel();
        const auto operation = ComPtr<fake::Operation>::Attach(new fake::Operation(row.script));
        install->Finish(operation.Get(), static_cast<AsyncStatus>(row.status));
        EXPECT_EQ(install->State.load(std::memory_order_acquire), row.state) << row.name;
        EXPECT_EQ(install->Message, row.message) << row.name;
        // No progress was reported to this record, and Finish must leave Percent at 0 in every
        // outcome.
        EXPECT_EQ(install->Percent.load(std::memory_order_relaxed), 0) << row.name;
        if (row.state != InstallState::Failed) {
            // Installed and Cancelled must come from the status alone, without asking the
            // operation for its error code.
            EXPECT_EQ(operation->ErrorCodeCalls(), 0) << row.name;  // decided by the status alone
        }
        // Every string handle read from the operation's result must be released again, including
        // in rows where one of the requests fails partway through.
        EXPECT_EQ(host::LiveHstrings(), 0u) << row.name;
    }
}

// With E_INVALIDARG as the error code and no result, the message rests on the host's description
// of that code. No description gives the code line alone. A description that already names the
// code gets no code line. A blank description counts as none.
TEST_F(InstallOutcome, AMissingTextIsTheDescriptionOfTheOperationsError) {
    struct Row {
        const char* name;
        std::map<HRESULT, std::u16string> descriptions;
        std::optional<std::u16string> message;
    };
    const Row rows[] = {
        {"no description", {}, u"Error 0x80070057"},
        {"a description naming the code",
         {{E_INVALIDARG, u"Bad parameter (0x80070057)."}},
         u"Bad parameter (0x80070057)."},
        {"a blank description", {{E_INVALIDARG, u" \r\n"}}, u"Error 0x80070057"},
    };
    for (const Row& row : rows) {
        host::Reset();
        for (const auto& [code, text] : row.descriptions)
            host::SetMessageText(code, text);
        const auto install = Install::Create(kAddress);
        const auto operation = ComPtr<fake::Operation>::Attach(
            new fake::Operation({.errorCode = E_INVALIDARG, .noResult = true}));
        install->Finish(operation.Get(), ::Error);
        EXPECT_EQ(install->Message, row.message) << row.name;
        // The block that holds the description must be freed in every row, including when the
        // description turns out blank and is not used.
        EXPECT_EQ(host::LiveLocalBlocks(), 0u) << row.name;
    }
}

// With no allocation granted at all, Fail must absorb the failure itself: nothing is thrown, the
// record still ends Failed, and it has no message rather than a partial one.
TEST_F(InstallOutcome, FailWithNoMemoryForTheMessageEndsFailedWithoutOne) {
    const auto install = Install::Create(kAddress);
    bool raised = false;
    {
        AllocationFailure failure(0);
        try {
            install->Fail(u"A text longer than seven units", E_FAIL);
        } catch (...) {
            raised = true;
        }
    }
    EXPECT_FALSE(raised);
    EXPECT_EQ(install->State.load(std::memory_order_acquire), InstallState::Failed);
    EXPECT_EQ(install->Message, std::nullopt);
}

// A first pass counts the allocations that a complete Fail makes. Then each budget from 0 up to
// that count is tried in turn. At every budget the record must end Failed without anything thrown,
// and with either the whole message or none.
TEST_F(InstallOutcome, FailWithMemoryRunningOutAtAnyPointGivesTheWholeMessageOrNone) {
    struct Row {
        std::u16string text;
        HRESULT code;
        std::u16string message;
    };
    const Row rows[] = {
        {u"A text longer than seven units", E_FAIL, u"A text longer than seven units\n\nError 0x80004005"},
        {u"  \tThe disk is full.\r\n", static_cast<HRESULT>(0x80070070),
         u"The disk is full.\n\nError 0x80070070"},
        {u"", E_INVALIDARG, u"Error 0x80070057"},
        {u"Cancelled (0x800704c7).", static_cast<HRESULT>(0x800704C7), u"Cancelled (0x800704c7)."},
        {u"A text that names no code at all", 0, u"A text that names no code at all"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(Show(row.text));
        std::size_t needed = 0;
        {
            const auto install = Install::Create(kAddress);
            AllocationCounter counter;
            install->Fail(row.text, row.code);
            needed = counter.Count();
        }
        // Each row must allocate something. With a count of 0, the single budget 0 would have to
        // give no message and the full message at the same time.
        ASSERT_GT(needed, 0u);
        for (std::size_t budget = 0; budget <= needed; ++budget) {
            SCOPED_TRACE(budget);
            const auto install = Install::Create(kAddress);
            bool raised = false;
            {
                AllocationFailure failure(budget);
                try {
                    install->Fail(row.text, row.code);
                } catch (...) {
                    raised = true;
                }
            }
            EXPECT_FALSE(raised);
            EXPECT_EQ(install->State.load(std::memory_order_acquire), InstallState::Failed);
            // A message present under a shortage must be the complete one: losing an allocation
            // partway must never leave a shortened message.
            if (install->Message) {
                EXPECT_EQ(install->Message, row.message);
            }
            if (budget == 0) {
                EXPECT_EQ(install->Message, std::nullopt);
            }
            if (budget == needed) {
                EXPECT_EQ(install->Message, row.message);
            }
        }
    }
}

// The same sweep for Finish with an Error status, where more steps can run short of memory:
// copying the text, making the description, and building the message. Every budget must end Failed
// and throw nothing, and any message must be either the full one or one of the row's fallbacks.
TEST_F(InstallOutcome, ACompletionWithMemoryRunningOutAtAnyPointEndsFailedWithAMessageItCouldHaveOrNone) {
    constexpr HRESULT kOperationError = E_INVALIDARG;
    constexpr auto kExtended = static_cast<HRESULT>(0x80073CFB);
    constexpr auto kRequestFails = static_cast<HRESULT>(0x80004005);
    const std::u16string kDescription = u"The parameter is incorrect, as the platform describes it.\r\n";
    struct Row {
        const char* name;
        fake::OperationScript script;
        // With every allocation granted; then the messages that a shortage of memory may leave instead: a
        // text that cannot be copied is as if the result had none, a description that cannot be made is as if
        // the platform had none, a message that cannot be built is none.
        std::u16string message;
        std::vector<std::u16string> alsoAllowed;
    };
    const Row rows[] = {
        {"the result's text",
         {.errorCode = kOperationError, .errorText = u"Install failed for a reason of its own."},
         u"Install failed for a reason of its own.\n\nError 0x80070057",
         {u"The parameter is incorrect, as the platform describes it.\n\nError 0x80070057",
          u"Error 0x80070057"}},
        {"the result's text and extended code",
         {.errorCode = kOperationError,
          .errorText = u"Install failed for a reason of its own.",
          .extendedErrorCode = kExtended},
         u"Install failed for a reason of its own.\n\nError 0x80073CFB",
         {u"The parameter is incorrect, as the platform describes it.\n\nError 0x80070057",
          u"Error 0x80070057"}},
        {"a blank text: the description",
         {.errorCode = kOperationError, .errorText = u" \r\n\u3000 \t "},
         u"The parameter is incorrect, as the platform describes it.\n\nError 0x80070057",
         {u"Error 0x80070057"}},
        {"a blank text and an extended code",
         {.errorCode = kOperationError, .errorText = u"\t\t\t\t\t\t\t\t\t", .extendedErrorCode = kExtended},
         u"The parameter is incorrect, as the platform describes it.\n\nError 0x80073CFB",
         {u"The parameter is incorrect, as the platform describes it.\n\nError 0x80070057",
          u"Error 0x80073CFB", u"Error 0x80070057"}},
        {"no result: the description",
         {.errorCode = kOperationError, .noResult = true},
         u"The parameter is incorrect, as the platform describes it.\n\nError 0x80070057",
         {u"Error 0x80070057"}},
        {"ErrorCode fails: the result's text alone",
         {.errorCodeFailure = kRequestFails, .errorText = u"Install failed for a reason of its own."},
         u"Install failed for a reason of its own.",
         {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::size_t needed = 0;
        {
            // The host is reset and the description registered again, so the counting pass starts
            // from the same host state that each budgeted pass below starts from.
            host::Reset();
            host::SetMessageText(kOperationError, kDescription);
            const auto install = Install::Create(kAddress);
            const auto operation = ComPtr<fake::Operation>::Attach(new fake::Operation(row.script));
            {
                AllocationCounter counter;
                install->Finish(operation.Get(), ::Error);
                needed = counter.Count();
            }
            // The counting pass must itself give the full message; otherwise the count would
            // measure some other path than the one the sweep then tests.
            ASSERT_EQ(install->Message, row.message);
        }
        ASSERT_GT(needed, 0u);
        for (std::size_t budget = 0; budget <= needed; ++budget) {
            SCOPED_TRACE(budget);
            host::Reset();
            host::SetMessageText(kOperationError, kDescription);
            const auto install = Install::Create(kAddress);
            const auto operation = ComPtr<fake::Operation>::Attach(new fake::Operation(row.script));
            bool raised = false;
            {
                AllocationFailure failure(budget);
                try {
                    install->Finish(operation.Get(), ::Error);
                } catch (...) {
                    raised = true;
                }
            }
            EXPECT_FALSE(raised);
            EXPECT_EQ(install->State.load(std::memory_order_acquire), InstallState::Failed);
            // A message other than the full one must be one of the row's fallbacks. The last row
            // has none, so under any shortage it must give the text alone or no message.
            if (install->Message && *install->Message != row.message) {
                EXPECT_NE(std::find(row.alsoAllowed.begin(), row.alsoAllowed.end(), *install->Message),
                          row.alsoAllowed.end())
                    << Show(install->Message);
            }
            if (budget == 0) {
                EXPECT_EQ(install->Message, std::nullopt);
            }
            if (budget == needed) {
                EXPECT_EQ(install->Message, row.message);
            }
            // Even when an allocation fails partway through, every string handle and local block
            // that was taken from the host must be released.
            EXPECT_EQ(host::LiveHstrings(), 0u);
            EXPECT_EQ(host::LiveLocalBlocks(), 0u);
        }
    }
}

}  // namespace
}  // namespace vellumtide

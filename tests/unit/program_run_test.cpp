// Whole runs of the setup driver: the pages in their order, their texts, the shell calls and the exit code,
// with the task dialog simulator in place of comctl32 and user32 and the package manager double in place of
// the platform's. Last, whole runs of the process's start-up around the driver: the DLL search restricted
// before anything loads, the main thread's apartment, the arguments after the program's own name, and exit
// code 2 with no page where the run cannot go on.
#include "platform/error.h"
#include "platform/host/control.h"
#include "setup/program.h"
#include "setup/start_up.h"
#include "tests/support/counting_allocator.h"
#include "tests/support/fake_package_manager.h"
#include "tests/support/shell_recorder.h"
#include "tests/support/task_dialog_simulator.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vellumtide {
namespace {

using Step = TaskDialogSimulator::Step;

const std::u16string kAppTarget = u"shell:AppsFolder\\Quorvane.Vellumtide_m7qz2dkv8hnw4!Vellumtide";
constexpr char16_t kAddress[] = u"https://example.test/windows/Vellumtide.appinstaller";

std::u16string FailedContent(std::u16string_view message, std::u16string_view address) {
    return std::u16string(message) + u"\n\nYou can also download <a href=\"" + std::u16string(address) +
           u"\">Vellumtide.appinstaller</a> and open it, if Windows' App Installer is on this PC.";
}

// Every field of a page that the driver sets, as the platform must receive it (flags with
// TDF_SIZE_TO_CONTENT, which the task dialog layer adds to every page).
struct ExpectedPage {
    std::u16string instruction;
    std::u16string content;
    std::vector<TaskDialogSimulator::ShownButton> buttons;
    std::uint32_t flags;
    std::uint32_t commonButtons;
    std::int32_t defaultButton;
    std::uintptr_t icon;
};

const ExpectedPage kProgressPage{
    u"Installing Vellumtide…",
    u"Downloading Vellumtide and installing it for you. It keeps itself up to date after that.",
    {},
    0x01000C08,  // TDF_ALLOW_DIALOG_CANCELLATION, TDF_SHOW_MARQUEE_PROGRESS_BAR, TDF_CALLBACK_TIMER
    0x8,         // TDCBF_CANCEL_BUTTON
    0,
    32512};  // the program's own icon

const ExpectedPage kInstalledPage{
    u"Vellumtide is installed",
    u"You'll find it in the Start menu. It updates itself when a new version comes out.",
    {{100, u"Open Vellumtide"}},
    0x01000000,
    0x20,  // TDCBF_CLOSE_BUTTON
    100,
    32512};

ExpectedPage FailedPage(std::u16string_view message, std::u16string_view address) {
    return {u"Vellumtide couldn't be installed",
            FailedContent(message, address),
            {},
            0x01000001,  // TDF_ENABLE_HYPERLINKS
            0x20,        // TDCBF_CLOSE_BUTTON
            0,
            0xFFFE};  // TD_ERROR_ICON
}

void ExpectPage(const TaskDialogSimulator::ShownDialog& shown, const ExpectedPage& expected) {
    SCOPED_TRACE("page " + std::to_string(shown.index));
    EXPECT_EQ(shown.title, u"Vellumtide Setup");
    EXPECT_EQ(shown.instruction, expected.instruction);
    EXPECT_EQ(shown.content, expected.content);
    EXPECT_EQ(shown.buttons, expected.buttons);
    EXPECT_EQ(shown.flags, expected.flags);
    EXPECT_EQ(shown.commonButtons, expected.commonButtons);
    EXPECT_EQ(shown.defaultButton, expected.defaultButton);
    EXPECT_EQ(shown.mainIcon, expected.icon);
}

class ProgramRun : public ::testing::Test {
protected:
    void SetUp() override {
        host::Reset();
        Program::FailedPageCallbackSlot.reset();
        shell_.emplace();
        dialogs_.emplace();
    }
    void TearDown() override {
        host::RunQueuedWork();  // a start that the run left queued still ends, and lets the record go
        if (auto operation = manager_ ? manager_->LastOperation() : nullptr) operation->End(::Canceled);
        dialogs_.reset();
        manager_.reset();
        shell_.reset();
        host::Reset();
        EXPECT_EQ(fake::LiveObjects(), 0);
        EXPECT_EQ(host::LiveHstrings(), 0u);
        EXPECT_EQ(host::LiveLocalBlocks(), 0u);
    }

    void UseManager(fake::ManagerScript script = {}) { manager_.emplace(std::move(script)); }

    // Runs the queued start before the progress page's first step, then `world` before each step with the
    // index of that step, so a test moves the installation on between timer ticks.
    void Between(std::function<void(std::size_t step, fake::Operation* operation)> world) {
        dialogs_->BetweenSteps(
            [this, world](const TaskDialogSimulator::ShownDialog& dialog, std::size_t step) {
                if (dialog.index != 0) return;
                if (step == 0) host::RunQueuedWork();
                auto operation = manager_ ? manager_->LastOperation() : nullptr;
                world(step, operation.Get());
            });
    }

    std::int32_t Run(std::vector<std::u16string_view> args = {u"--appinstaller", kAddress}) {
        return Program::Main(args);
    }

    TaskDialogSimulator& Dialogs() { return *dialogs_; }
    const TaskDialogSimulator::ShownDialog& Page(std::size_t i) { return Dialogs().Shown().at(i); }

    // The run showed exactly these pages, in this order, each with every field as expected.
    void ExpectPages(const std::vector<ExpectedPage>& expected) {
        ASSERT_EQ(Dialogs().Shown().size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i)
            ExpectPage(Page(i), expected[i]);
    }

    const std::vector<fake::ShellCall>& ShellCalls() const { return shell_->Calls(); }

    std::optional<fake::ShellRecorder> shell_;
    std::optional<TaskDialogSimulator> dialogs_;
    std::optional<fake::PackageManager> manager_;
};

TEST_F(ProgramRun, InstalledThenOpenStartsTheAppOnceAndEndsWithZero) {
    UseManager();
    Between([](std::size_t step, fake::Operation* operation) {
        if (step == 0) operation->ReportProgress(60);
        if (step == 1) operation->End(::Completed);
    });
    Dialogs().Script({Step::Timer(200), Step::Timer(400)});
    Dialogs().Script({Step::Click(Program::OpenButtonId)});

    EXPECT_EQ(Run(), Program::ExitInstalled);

    ExpectPages({kProgressPage, kInstalledPage});
    EXPECT_EQ(ShellCalls(),
              (std::vector<fake::ShellCall>{{nullptr, u"open", kAppTarget, std::nullopt, std::nullopt, 1}}));
    EXPECT_EQ(manager_->Calls().at(0).address, kAddress);
}

TEST_F(ProgramRun, InstalledThenCloseStartsNothing) {
    UseManager();
    Between([](std::size_t step, fake::Operation* operation) {
        if (step == 0) operation->End(::Completed);
    });
    Dialogs().Script({Step::Timer(200)});
    Dialogs().Script({Step::Click(IDCLOSE)});

    EXPECT_EQ(Run(), Program::ExitInstalled);
    ExpectPages({kProgressPage, kInstalledPage});
    EXPECT_TRUE(ShellCalls().empty());
}

TEST_F(ProgramRun, AShellThatCannotBeBoundRaisesToTheStartUpCode) {
    host::UnregisterLibrary(u"shell32.dll");
    UseManager();
    Between([](std::size_t step, fake::Operation* operation) {
        if (step == 0) operation->End(::Completed);
    });
    Dialogs().Script({Step::Timer(200)});
    Dialogs().Script({Step::Click(Program::OpenButtonId)});
    EXPECT_THROW(Run(), SetupError);  // Main catches nothing: the start-up code ends the process
    ExpectPages({kProgressPage, kInstalledPage});
}

TEST_F(ProgramRun, FailedPagesShowTheMessageOrTheFallbackAndEndWithOne) {
    struct Row {
        const char* name;
        fake::OperationScript operation;
        std::u16string message;
    };
    const Row rows[] = {
        {"text and extended code",
         {.errorText = u"  The package could not be downloaded. \r\n",
          .extendedErrorCode = static_cast<HRESULT>(0x80073CF0)},
         u"The package could not be downloaded.\n\nError 0x80073CF0"},
        {"no text and no code", {}, u"Windows didn't say why."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TearDown();
        SetUp();
        UseManager({.operation = row.operation});
        Between([](std::size_t step, fake::Operation* operation) {
            if (step == 0) operation->End(::Error);
        });
        Dialogs().Script({Step::Timer(200)});
        Dialogs().Script({Step::Hyperlink(kAddress), Step::Hyperlink(kAddress), Step::Click(IDCLOSE)});

        EXPECT_EQ(Run(), Program::ExitFailed);

        ExpectPages({kProgressPage, FailedPage(row.message, kAddress)});
        // Each click of the link opens it again, with no window; the page stays until Close.
        const fake::ShellCall link{nullptr, u"open", std::u16string(kAddress), std::nullopt, std::nullopt, 1};
        EXPECT_EQ(ShellCalls(), (std::vector<fake::ShellCall>{link, link}));
        EXPECT_EQ(Page(1).pressed, IDCLOSE);
    }
}

TEST_F(ProgramRun, ARefusedAddressStartsNoDeploymentAndShowsWhy) {
    struct Row {
        std::vector<std::u16string_view> args;
        std::u16string address;
        std::u16string message;
    };
    const Row rows[] = {
        {{u"--appinstaller", u"Vellumtide.appinstaller"},
         u"Vellumtide.appinstaller",
         u"Not an address: Vellumtide.appinstaller\n\nError 0x80070057"},
        {{u"--appinstaller", u""}, u"", u"Not an address:\n\nError 0x80070057"},
        {{u"--appinstaller", u"--appinstaller", u"https://x.test/a"},
         u"--appinstaller",
         u"Not an address: --appinstaller\n\nError 0x80070057"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.address.begin(), row.address.end()));
        TearDown();
        SetUp();
        UseManager();
        Between([](std::size_t, fake::Operation*) {});
        Dialogs().Script({Step::Timer(200)});
        Dialogs().Script({Step::Click(IDCLOSE)});

        EXPECT_EQ(Program::Main(row.args), Program::ExitFailed);
        EXPECT_TRUE(manager_->Calls().empty());
        ExpectPages({kProgressPage, FailedPage(row.message, row.address)});
    }
}

TEST_F(ProgramRun, WithoutArgumentsTheBuiltInAddressGoesToThePackageManager) {
    UseManager();
    Between([](std::size_t step, fake::Operation* operation) {
        if (step == 0) operation->End(::Error);
    });
    Dialogs().Script({Step::Timer(200)});
    Dialogs().Script({Step::Click(IDCLOSE)});

    EXPECT_EQ(Run({}), Program::ExitFailed);
    EXPECT_EQ(manager_->Calls().at(0).address, Program::DefaultAddress);
    ExpectPages({kProgressPage, FailedPage(u"Windows didn't say why.", Program::DefaultAddress)});
}

TEST_F(ProgramRun, CancelShowsCancellingAndEndsWith1223WithoutAnotherPage) {
    UseManager({.operation = {.cancelEndsWith = ::Canceled}});
    Between([](std::size_t, fake::Operation*) {});
    // The first Escape cancels; later Escape (Cancel disabled) and Alt+F4 change nothing; the next tick
    // closes.
    Dialogs().Script({Step::Timer(200), Step::Escape(), Step::Escape(), Step::AltF4(), Step::Timer(400)});

    EXPECT_EQ(Run(), Program::ExitCancelled);

    ExpectPages({kProgressPage});
    EXPECT_EQ(Page(0).visibleContent, u"Cancelling…");
    EXPECT_FALSE(Page(0).Enabled(IDCANCEL));
    EXPECT_EQ(manager_->LastOperation()->CancelCalls(), 1);
    EXPECT_TRUE(ShellCalls().empty());
}

TEST_F(ProgramRun, ACancelThatComesTooLateLeadsToTheInstalledPage) {
    UseManager();  // the operation ignores the cancel and completes
    Between([](std::size_t step, fake::Operation* operation) {
        if (step == 2) operation->End(::Completed);
    });
    Dialogs().Script({Step::Timer(200), Step::Escape(), Step::Timer(400)});
    Dialogs().Script({Step::Click(IDCLOSE)});

    EXPECT_EQ(Run(), Program::ExitInstalled);
    ExpectPages({kProgressPage, kInstalledPage});
}

TEST_F(ProgramRun, AProgressPageClosedWhileRunningLeadsToTheFailedPageWithTheFallback) {
    UseManager();
    // A close that is not the page's own (here a button the page does not have) while the start still waits.
    Dialogs().Script({Step::Notify(TaskDialog::TDN_BUTTON_CLICKED, 1 /* IDOK */, 0)});
    Dialogs().Script({Step::Click(IDCLOSE)});

    EXPECT_EQ(Run(), Program::ExitFailed);
    ExpectPages({kProgressPage, FailedPage(u"Windows didn't say why.", kAddress)});
    EXPECT_EQ(host::QueuedWork(), 1u);  // Main did not wait for the installation
}

TEST_F(ProgramRun, AFailureOfTheTaskDialogItselfEndsTheRun) {
    UseManager();
    Dialogs().ScriptFailure(E_OUTOFMEMORY);
    try {
        Run();
        ADD_FAILURE() << "no error";
    } catch (const SetupError& error) {
        EXPECT_EQ(error.Code(), E_OUTOFMEMORY);
    }
    ExpectPages({kProgressPage});  // the progress page's attempt, and no page after it
    EXPECT_EQ(Page(0).result, E_OUTOFMEMORY);
    EXPECT_TRUE(Page(0).log.empty());
}

// The start-up around Main.
constexpr char16_t kName[] = u"C:\\Users\\me\\Downloads\\VellumtideSetup.exe";
constexpr char16_t kProgress[] = u"Installing Vellumtide…";
constexpr char16_t kInstalled[] = u"Vellumtide is installed";
constexpr char16_t kFailed[] = u"Vellumtide couldn't be installed";

// Written out rather than taken from the code: callers rely on these very values.
constexpr DWORD kSystemDirectoryOnly = 0x800;  // LOAD_LIBRARY_SEARCH_SYSTEM32
constexpr DWORD kSingleThreaded = 0x2;         // COINIT_APARTMENTTHREADED
constexpr std::int32_t kCouldNotGoOn = 2;

struct StartUpRow {
    const char* name;
    std::vector<std::u16string> argv;  // as the C runtime hands it over, the program's own name first
    // What the platform does: the package manager's operation, how it ends at the progress page's first
    // tick (none: it keeps running), and the scripts of the dialogs in order.
    fake::OperationScript operation;
    std::optional<AsyncStatus> end;
    std::function<void(TaskDialogSimulator&)> dialogs;
    std::function<void()> platform;  // anything else of the platform, set before the run
    // What must come out.
    std::int32_t exit;
    std::vector<std::u16string> pages;       // the instructions of the pages shown, or asked to be shown
    bool installationStarted;                // a start was queued or a deployment asked for
    std::optional<std::u16string> deployed;  // the address that reached the package manager, if any did
};

TEST_F(ProgramRun, TheStartUpRunsMainOnASingleThreadedApartmentAfterRestrictingTheDllSearchOrEndsWithTwo) {
    const auto closeWith = [](std::int32_t button) {
        return [button](TaskDialogSimulator& dialogs) {
            dialogs.Script({Step::Timer(200)});
            dialogs.Script({Step::Click(button)});
        };
    };
    const StartUpRow rows[] = {
        {"installed, the app started: the exit code is Main's",
         {kName, u"--appinstaller", kAddress},
         {},
         ::Completed,
         closeWith(Program::OpenButtonId),  // shell32 is loaded too
         {},
         0,
         {kProgress, kInstalled},
         true,
         kAddress},
        {"failed: the exit code is Main's",
         {kName, u"--appinstaller", kAddress},
         {},
         ::Error,
         closeWith(IDCLOSE),
         {},
         1,
         {kProgress, kFailed},
         true,
         kAddress},
        {"cancelled: the exit code is Main's",
         {kName, u"--appinstaller", kAddress},
         {.cancelEndsWith = ::Canceled},
         std::nullopt,
         [](TaskDialogSimulator& dialogs) {
             dialogs.Script({Step::Timer(200), Step::Escape(), Step::Timer(400)});
         },
         {},
         1223,
         {kProgress},
         true,
         kAddress},
        // Were the program's own name taken for an argument, the option's value would be "--appinstaller".
        {"the program's own name is not an argument",
         {u"--appinstaller", u"--appinstaller", kAddress},
         {},
         ::Completed,
         closeWith(IDCLOSE),
         {},
         0,
         {kProgress, kInstalled},
         true,
         kAddress},
        {"no argument after the name",
         {kName},
         {},
         ::Completed,
         closeWith(IDCLOSE),
         {},
         0,
         {kProgress, kInstalled},
         true,
         std::u16string(Program::DefaultAddress)},
        {"the apartment cannot be made",
         {kName, u"--appinstaller", kAddress},
         {},
         std::nullopt,
         [](TaskDialogSimulator&) {},
         [] { host::FailCoInitializeEx(RPC_E_CHANGED_MODE); },
         kCouldNotGoOn,
         {},
         false,
         std::nullopt},
        {"the task dialog cannot be loaded",
         {kName, u"--appinstaller", kAddress},
         {},
         std::nullopt,
         [](TaskDialogSimulator&) {},
         [] { host::UnregisterLibrary(u"comctl32.dll"); },
         kCouldNotGoOn,
         {},
         true,
         std::nullopt},
        {"the task dialog fails",
         {kName, u"--appinstaller", kAddress},
         {},
         std::nullopt,
         [](TaskDialogSimulator& dialogs) { dialogs.ScriptFailure(E_OUTOFMEMORY); },
         {},
         kCouldNotGoOn,
         {kProgress},
         true,
         std::nullopt},
    };
    for (const StartUpRow& row : rows) {
        SCOPED_TRACE(row.name);
        TearDown();
        SetUp();
        UseManager({.operation = row.operation});
        row.dialogs(*dialogs_);
        if (row.platform) row.platform();
        dialogs_->BetweenSteps([&](const TaskDialogSimulator::ShownDialog& dialog, std::size_t step) {
            if (dialog.index != 0 || step != 0) return;
            host::RunQueuedWork();
            // No operation when the installation refused the address before it deployed anything.
            if (auto operation = manager_->LastOperation(); operation && row.end) operation->End(*row.end);
        });
        std::vector<std::u16string> argv = row.argv;
        std::vector<WCHAR*> pointers;
        for (std::u16string& argument : argv)
            pointers.push_back(argument.data());
        pointers.push_back(nullptr);

        EXPECT_EQ(StartUp(static_cast<int>(argv.size()), pointers.data()), row.exit);

        std::vector<std::u16string> pages;
        for (const auto& shown : dialogs_->Shown())
            pages.push_back(shown.instruction.value_or(u""));
        EXPECT_EQ(pages, row.pages);
        EXPECT_EQ(dialogs_->PendingScripts(), 0u);
        const std::vector<fake::AddPackageCall> calls = manager_->Calls();
        EXPECT_EQ(host::QueuedWork() > 0 || !calls.empty(), row.installationStarted);
        std::optional<std::u16string> deployed;
        if (!calls.empty()) deployed = calls.back().address;
        EXPECT_LE(calls.size(), 1u);
        EXPECT_EQ(deployed, row.deployed);

        // The search is narrowed before the apartment is asked for (COM loads DLLs of its own) and before
        // the first DLL that the program loads by name.
        EXPECT_EQ(host::DefaultDllDirectories(), kSystemDirectoryOnly);
        const std::vector<host::ApartmentRequest> apartments = host::CoInitializeExCalls();
        ASSERT_EQ(apartments.size(), 1u);
        EXPECT_EQ(apartments[0].coInit, kSingleThreaded);
        EXPECT_EQ(apartments[0].defaultDirectories, kSystemDirectoryOnly);
        // Every run that has its apartment goes on to start the installation.
        const bool apartmentMade = row.installationStarted;
        EXPECT_EQ(host::ApartmentOfThisThread(),
                  apartmentMade ? host::Apartment::SingleThreaded : host::Apartment::None);
        const std::vector<host::LibraryLoad> loads = host::LibraryLoads();
        // With no apartment nothing is loaded; otherwise at least the task dialog's library is.
        EXPECT_EQ(loads.empty(), !apartmentMade);
        for (const host::LibraryLoad& load : loads) {
            SCOPED_TRACE(std::string(load.name.begin(), load.name.end()));
            EXPECT_EQ(load.defaultDirectories, kSystemDirectoryOnly);
        }
    }
}

}  // namespace
}  // namespace vellumtide

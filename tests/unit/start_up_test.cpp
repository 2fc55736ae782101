// The process's start-up through the stand-in: the DLL search restricted before anything loads, the main
// thread's apartment, the arguments after the program's own name reaching the run, and exit code 2 with no
// page where the run cannot go on.
#include "platform/host/control.h"
#include "setup/program.h"
#include "setup/start_up.h"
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

constexpr char16_t kName[] = u"C:\\Users\\me\\Downloads\\VellumtideSetup.exe";
constexpr char16_t kAddress[] = u"https://example.test/windows/Vellumtide.appinstaller";
constexpr char16_t kProgress[] = u"Installing Vellumtide…";
constexpr char16_t kInstalled[] = u"Vellumtide is installed";
constexpr char16_t kFailed[] = u"Vellumtide couldn't be installed";

// Written out rather than taken from the code: callers rely on these very values.
constexpr DWORD kSystemDirectoryOnly = 0x800;  // LOAD_LIBRARY_SEARCH_SYSTEM32
constexpr DWORD kSingleThreaded = 0x2;         // COINIT_APARTMENTTHREADED
constexpr std::int32_t kCouldNotGoOn = 2;

struct Row {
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

class StartUpRun : public ::testing::Test {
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
    }

    std::optional<fake::ShellRecorder> shell_;
    std::optional<TaskDialogSimulator> dialogs_;
    std::optional<fake::PackageManager> manager_;
};

TEST_F(StartUpRun, RunsMainOnASingleThreadedApartmentAfterRestrictingTheDllSearchOrEndsWithTwo) {
    const auto closeWith = [](std::int32_t button) {
        return [button](TaskDialogSimulator& dialogs) {
            dialogs.Script({Step::Timer(200)});
            dialogs.Script({Step::Click(button)});
        };
    };
    const Row rows[] = {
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
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TearDown();
        SetUp();
        manager_.emplace(fake::ManagerScript{.operation = row.operation});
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

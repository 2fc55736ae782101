// Starting an installation on the thread pool, its failures, its cancels, and the life of the record.
#include "install/install.h"
#include "platform/host/control.h"
#include "tests/support/fake_package_manager.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace vellumtide {
namespace {

// Address used wherever a test does not vary it; tests compare it with the address the package
// manager's first call received.
constexpr char16_t kAddress[] = u"https://download.quorvane.com/windows/Vellumtide.appinstaller";

// Each test starts from a reset host and must end with no live objects, strings or local buffers,
// so any leaked share of the record fails the test that leaked it.
class InstallStart : public ::testing::Test {
protected:
    // Resetting first keeps counters, queued work and settings left by an earlier test out of this
    // test's checks.
    void SetUp() override { host::Reset(); }
    void TearDown() override {
        // Every record, operation and handler must be gone once the test has let go of them: the operation
        // lets go of its handlers when it has ended, and nothing else holds the record.
        host::Reset();
        // A leaked record, operation or handler shows in fake::LiveObjects; a leaked string or
        // formatted-message buffer shows in the other two counts.
        EXPECT_EQ(fake::LiveObjects(), 0);
        EXPECT_EQ(host::LiveHstrings(), 0u);
        EXPECT_EQ(host::LiveLocalBlocks(), 0u);
    }

    // Acquire load of the record's state, read from the test thread once the queued work or a
    // handler has run.
    static InstallState StateOf(const Install& install) {
        return install.State.load(std::memory_order_acquire);
    }
};

// Traces the whole success path. Start only queues a work item. Running it calls
// AddPackageByAppInstallerFileAsync once, with the address unchanged, no options and no target
// volume. It then stores the operation and attaches both handlers, and those handlers carry
// progress and the end into the record.
TEST_F(InstallStart, StartsTheDeploymentOnAPoolThreadAndEndsThroughTheHandlers) {
    fake::PackageManager manager;
    const auto install = Install::Create(kAddress);
    install->Start();
    EXPECT_EQ(host::QueuedWork(), 1u);  // Start only queues
    EXPECT_TRUE(manager.Calls().empty());

    host::RunQueuedWork();
    const auto calls = manager.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].address, kAddress);
    EXPECT_EQ(calls[0].options, 0u);
    EXPECT_EQ(calls[0].volume, nullptr);
    const auto operation = manager.LastOperation();
    ASSERT_TRUE(operation);
    // The record holds the same operation pointer the package manager handed out, which is how a
    // later Cancel reaches it.
    EXPECT_EQ(install->Operation.load(std::memory_order_acquire), operation.Get());
    EXPECT_TRUE(operation->HoldsHandlers());
    EXPECT_EQ(StateOf(*install), InstallState::Running);

    operation->ReportProgress(40);
    EXPECT_EQ(install->Percent.load(std::memory_order_relaxed), 40);
    // Progress above 100 is clamped, so a report of 250 is stored as 100.
    operation->ReportProgress(250);
    EXPECT_EQ(install->Percent.load(std::memory_order_relaxed), 100);
    // Completion sets Installed with no message and makes the operation drop its handlers. No
    // cancel was ever sent.
    operation->End(::Completed);
    EXPECT_EQ(StateOf(*install), InstallState::Installed);
    EXPECT_EQ(install->Message, std::nullopt);
    EXPECT_FALSE(operation->HoldsHandlers());
    EXPECT_EQ(operation->CancelCalls(), 0);
}

// Each address passes the absolute-address check and must reach the package manager exactly as
// given, including a blank, a bad percent escape, a backslash path and a nested address.
TEST_F(InstallStart, TheAddressGoesToThePlatformUnchanged) {
    // The address test only decides whether to go on; a drive-letter path passes it as the scheme "C".
    for (const std::u16string address :
         {u"http://localhost:8080/a b?c=%zz#d", u"C:\\Setup\\Vellumtide.appinstaller",
          u"ms-appinstaller:?source=https://x/y"}) {
        // A fresh host and package manager each time, so Calls() and LastOperation() see only this
        // address's run.
        host::Reset();
        fake::PackageManager manager;
        const auto install = Install::Create(address);
        install->Start();
        host::RunQueuedWork();
        const auto calls = manager.Calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].address, address);
        // Ending the operation releases the handlers, and with them the record, before the next
        // address runs.
        manager.LastOperation()->End(::Completed);
        EXPECT_EQ(StateOf(*install), InstallState::Installed);
    }
}

TEST_F(InstallStart, TheWorkerUsesTheMultithreadedApartmentWithoutJoiningItItself) {
    // The stand-in refuses activation on a thread of no apartment, as the platform does, so the start below
    // only works when the worker has set COM up.
    std::thread([] {
        // A bare thread first shows that activation without an apartment fails, so the later
        // success must come from the worker's own apartment setup.
        IInspectable* instance = nullptr;
        HSTRING name = nullptr;
        // 22 is the length of "Windows.Foundation.Uri" in UTF-16 code units, not counting a
        // terminator.
        ASSERT_EQ(WindowsCreateString(u"Windows.Foundation.Uri", 22, &name), S_OK);
        EXPECT_EQ(RoActivateInstance(name, &instance), CO_E_NOTINITIALIZED);
        WindowsDeleteString(name);
    }).join();

    std::optional<host::Apartment> workerApartment;
    fake::ManagerScript script;
    // The hook runs during the AddPackage call, so it captures the apartment of whichever thread
    // made that call.
    script.duringAddPackage = [&workerApartment] { workerApartment = host::ApartmentOfThisThread(); };
    fake::PackageManager manager(script);
    const auto install = Install::Create(kAddress);
    install->Start();
    host::RunQueuedWork();
    // The multithreaded apartment is kept alive for the process rather than joined by the pool
    // thread, as the next check confirms.
    EXPECT_TRUE(host::MtaKeptAlive());
    // The pool thread's own COM state is left alone: nothing would ever undo a CoInitializeEx on it.
    EXPECT_EQ(workerApartment, host::Apartment::None);
    ASSERT_EQ(manager.Calls().size(), 1u);
    // Ending the operation lets the handlers and record go, so teardown's counts reach zero.
    manager.LastOperation()->End(::Completed);
}

// Every failure of the start ends the installation: Failed with the error's text and code, or Cancelled,
// without a message, when a cancel came first.
TEST_F(InstallStart, EveryFailureOfTheStartEndsTheInstallation) {
    // AddPackage's immediate failure in one row. No text is registered for it, so the expected
    // message is only "Error 0x80073CF0".
    constexpr auto kDeploymentFailed = static_cast<HRESULT>(0x80073CF0);
    // Each row gives the address passed to Create and the package manager's script. It also sets
    // the code CoIncrementMTAUsage is made to fail with, whether the pool refuses the work item,
    // the message expected when not cancelled, and whether the deployment call was reached.
    struct Row {
        const char* name;
        std::u16string address;
        fake::ManagerScript script;
        HRESULT mtaFailure;
        bool poolRefuses;
        std::u16string message;
        bool started;  // AddPackageByAppInstallerFileAsync was called
    };
    // Builds a default script plus one edit, so each row names only the setting that fails.
    auto script = [](auto edit) {
        fake::ManagerScript result;
        edit(result);
        return result;
    };
    // Messages are the platform text without its trailing CR LF, a blank line, then "Error " and
    // eight hex digits. With no registered text only the code line remains, as for E_OUTOFMEMORY.
    // Address rows replace the platform text with "Not an address:", a space, then the address as
    // given; for an empty address there is no space.
    const Row rows[] = {
        {"empty address", u"", {}, S_OK, false, u"Not an address:\n\nError 0x80070057", false},
        {"relative address",
         u"windows/Vellumtide.appinstaller",
         {},
         S_OK,
         false,
         u"Not an address: windows/Vellumtide.appinstaller\n\nError 0x80070057",
         false},
        {"address naming the code", u"0x80070057", {}, S_OK, false, u"Not an address: 0x80070057", false},
        {"address with blanks around",
         u" https://x/a.appinstaller\n",
         {},
         S_OK,
         false,
         u"Not an address:  https://x/a.appinstaller\n\nError 0x80070057",
         false},
        {"no apartment", kAddress, {}, E_OUTOFMEMORY, false, u"Error 0x8007000E", false},
        {"activation fails", kAddress, script([](auto& s) { s.activate = REGDB_E_CLASSNOTREG; }), S_OK, false,
         u"Class not registered\n\nError 0x80040154", false},
        {"no IPackageManager6", kAddress, script([](auto& s) { s.packageManager6 = false; }), S_OK, false,
         u"No such interface supported\n\nError 0x80004002", false},
        {"the Uri refuses the text", kAddress, script([](auto& s) { s.createUri = E_INVALIDARG; }), S_OK,
         false, u"The parameter is incorrect.\n\nError 0x80070057", false},
        {"AddPackage fails at once", kAddress, script([&](auto& s) { s.addPackage = kDeploymentFailed; }),
         S_OK, false, u"Error 0x80073CF0", true},
        {"setting Progress fails", kAddress, script([](auto& s) { s.operation.putProgress = E_FAIL; }), S_OK,
         false, u"Unspecified error\n\nError 0x80004005", true},
        {"setting Completed fails", kAddress,
         script([](auto& s) { s.operation.putCompleted = E_UNEXPECTED; }), S_OK, false,
         u"Catastrophic failure\n\nError 0x8000FFFF", true},
        {"the pool refuses the work",
         kAddress,
         {},
         S_OK,
         true,
         u"Not enough memory resources are available to process this command.\n\nError 0x80070008",
         false},
    };
    // Every row runs twice, the second time with Cancel before Start. The cancel wins over every
    // failure, leaving Cancelled and no message.
    for (const bool cancelFirst : {false, true}) {
        for (const Row& row : rows) {
            const std::string name = std::string(row.name) + (cancelFirst ? ", cancelled first" : "");
            // Texts are registered after the reset, each ending in CR LF; the expected messages
            // show that ending is stripped.
            host::Reset();
            host::SetMessageText(REGDB_E_CLASSNOTREG, u"Class not registered\r\n");
            host::SetMessageText(E_NOINTERFACE, u"No such interface supported\r\n");
            host::SetMessageText(E_INVALIDARG, u"The parameter is incorrect.\r\n");
            host::SetMessageText(E_FAIL, u"Unspecified error\r\n");
            host::SetMessageText(E_UNEXPECTED, u"Catastrophic failure\r\n");
            host::SetMessageText(HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY),
                                 u"Not enough memory resources are available to process this command.\r\n");
            // S_OK leaves the apartment call succeeding; the "no apartment" row makes it fail with
            // E_OUTOFMEMORY.
            host::FailCoIncrementMTAUsage(row.mtaFailure);
            if (row.poolRefuses) host::SetPoolMode(host::PoolMode::Refuse);
            fake::PackageManager manager(row.script);

            const auto install = Install::Create(row.address);
            if (cancelFirst) install->Cancel();
            install->Start();
            host::RunQueuedWork();

            EXPECT_EQ(StateOf(*install), cancelFirst ? InstallState::Cancelled : InstallState::Failed)
                << name;
            EXPECT_EQ(install->Message, cancelFirst ? std::nullopt : std::optional(row.message)) << name;
            EXPECT_EQ(manager.Calls().size(), row.started ? 1u : 0u) << name;
            const auto operation = manager.LastOperation();
            // Only rows that reached the deployment have an operation; elsewhere both the record's
            // pointer and LastOperation are null.
            EXPECT_EQ(install->Operation.load(std::memory_order_acquire), operation.Get()) << name;
            if (operation) {
                // A deployment that has started is left running; only an earlier cancel reaches it.
                EXPECT_EQ(operation->CancelCalls(), cancelFirst ? 1 : 0) << name;
                // Ending the operation afterwards must leave the outcome already recorded
                // unchanged.
                operation->End(::Error);
                EXPECT_EQ(StateOf(*install), cancelFirst ? InstallState::Cancelled : InstallState::Failed)
                    << name;
            }
        }
    }
}

// A Cancel between Start and the work item has no operation to reach, so it only sets
// CancelRequested. The worker must then cancel the new operation before attaching any handler.
// Both answers the operation can give to that cancel are tried.
TEST_F(InstallStart, ACancelBeforeTheWorkerIsAppliedByTheWorkerBeforeTheHandlers) {
    for (const AsyncStatus endsWith : {::Canceled, ::Error}) {
        host::Reset();
        fake::PackageManager* manager = nullptr;
        // -1 marks that the hook never ran.
        int cancelsBeforeHandlers = -1;
        fake::ManagerScript script;
        script.operation.cancelEndsWith = endsWith;
        script.operation.errorCode = static_cast<HRESULT>(0x800704C7);
        // put_Progress is the first handler attached, so the count seen here is the number of
        // cancels sent before any handler exists.
        script.operation.duringPutProgress = [&] {
            cancelsBeforeHandlers = manager->LastOperation()->CancelCalls();
        };
        fake::PackageManager fake(script);
        // The hook needs the manager, which can only be built after the script, so it reaches it
        // through this pointer.
        manager = &fake;

        const auto install = Install::Create(kAddress);
        install->Start();
        install->Cancel();
        EXPECT_TRUE(install->CancelRequested.load(std::memory_order_relaxed));
        EXPECT_EQ(install->Operation.load(std::memory_order_acquire), nullptr);
        EXPECT_TRUE(fake.Calls().empty());
        EXPECT_EQ(StateOf(*install), InstallState::Running);

        host::RunQueuedWork();
        EXPECT_EQ(cancelsBeforeHandlers, 1);
        // The operation ended before Completed was set, and still reported once.
        EXPECT_EQ(StateOf(*install), InstallState::Cancelled) << endsWith;
        EXPECT_EQ(install->Message, std::nullopt);
        EXPECT_EQ(fake.LastOperation()->CancelCalls(), 1);
        // A cancelled installation ends without asking the operation for its error code, even when
        // the operation ended with Error.
        EXPECT_EQ(fake.LastOperation()->ErrorCodeCalls(), 0);
    }
}

TEST_F(InstallStart, ACancelDuringTheStartReachesTheOperation) {
    // Before the operation is stored the worker applies the cancel; after, the cancel finds the operation.
    for (const bool beforeTheOperationIsStored : {true, false}) {
        host::Reset();
        std::shared_ptr<Install> install;
        fake::ManagerScript script;
        script.operation.cancelEndsWith = ::Canceled;
        (beforeTheOperationIsStored ? script.duringAddPackage
                                    : script.operation.duringPutProgress) = [&install] { install->Cancel(); };
        fake::PackageManager manager(script);
        install = Install::Create(kAddress);
        install->Start();
        host::RunQueuedWork();
        // Exactly one cancel reaches the operation at either moment: the request is neither lost
        // nor sent twice.
        EXPECT_EQ(manager.LastOperation()->CancelCalls(), 1) << beforeTheOperationIsStored;
        EXPECT_EQ(StateOf(*install), InstallState::Cancelled) << beforeTheOperationIsStored;
        install.reset();  // the hook's share
    }
}

// Once the operation is stored, each Cancel goes straight to it. The outcome then depends on how
// the operation ends, and no message is set in any row.
TEST_F(InstallStart, ACancelAfterTheStartAsksTheOperation) {
    struct Row {
        const char* name;
        std::optional<AsyncStatus> cancelEndsWith;
        HRESULT cancelFailure;
        AsyncStatus laterEnd;  // how the operation ends when the cancel did not end it
        InstallState state;
    };
    // A cancel that does not end the operation still yields Installed if the operation then
    // completes. It yields Cancelled, not Failed, if the operation then ends with Error, even when
    // the cancel call itself failed.
    const Row rows[] = {
        {"the cancel ends it", ::Canceled, S_OK, ::Completed, InstallState::Cancelled},
        {"the cancel ends it with an error", ::Error, S_OK, ::Completed, InstallState::Cancelled},
        {"it was finishing anyway", std::nullopt, S_OK, ::Completed, InstallState::Installed},
        {"the cancel fails, the operation errs", std::nullopt, E_ILLEGAL_METHOD_CALL, ::Error,
         InstallState::Cancelled},
    };
    for (const Row& row : rows) {
        host::Reset();
        fake::ManagerScript script;
        script.operation.cancelEndsWith = row.cancelEndsWith;
        script.operation.cancelFailure = row.cancelFailure;
        script.operation.errorCode = E_FAIL;
        fake::PackageManager manager(script);
        const auto install = Install::Create(kAddress);
        install->Start();
        host::RunQueuedWork();
        install->Cancel();
        // A repeated Cancel is passed on as well, so the operation counts two calls.
        install->Cancel();
        const auto operation = manager.LastOperation();
        EXPECT_EQ(operation->CancelCalls(), 2) << row.name;
        // Where the cancel already ended the operation, this later End must not change the
        // outcome.
        operation->End(row.laterEnd);
        EXPECT_EQ(StateOf(*install), row.state) << row.name;
        EXPECT_EQ(install->Message, std::nullopt) << row.name;
    }
}

// After the end, Cancel still reaches the operation once and records the request, but the state
// stays Installed whether or not the operation's Cancel fails.
TEST_F(InstallStart, ACancelAfterTheEndChangesNothing) {
    for (const HRESULT cancelFailure : {S_OK, E_ILLEGAL_METHOD_CALL}) {
        host::Reset();
        fake::ManagerScript script;
        script.operation.cancelFailure = cancelFailure;
        fake::PackageManager manager(script);
        const auto install = Install::Create(kAddress);
        install->Start();
        host::RunQueuedWork();
        manager.LastOperation()->End(::Completed);
        install->Cancel();
        EXPECT_EQ(manager.LastOperation()->CancelCalls(), 1);
        EXPECT_EQ(StateOf(*install), InstallState::Installed);
        EXPECT_TRUE(install->CancelRequested.load(std::memory_order_relaxed));
    }
}

// The operation ends during put_Progress, before put_Completed is called. Setting Completed on an
// ended operation reports at once, and the record must still end Installed with both handlers
// released.
TEST_F(InstallStart, AnOperationThatHasEndedReportsInsideTheSettingOfCompleted) {
    fake::PackageManager* manager = nullptr;
    fake::ManagerScript script;
    script.operation.duringPutProgress = [&manager] { manager->LastOperation()->End(::Completed); };
    fake::PackageManager fake(script);
    manager = &fake;
    const auto install = Install::Create(kAddress);
    install->Start();
    host::RunQueuedWork();
    EXPECT_EQ(StateOf(*install), InstallState::Installed);
    EXPECT_FALSE(fake.LastOperation()->HoldsHandlers());
}

TEST_F(InstallStart, TheHandlersAreAgileDelegates) {
    // A delegate answers IUnknown, its own interface and IAgileObject (so the platform calls it on any thread
    // without marshalling), and is no IInspectable.
    fake::PackageManager manager;
    const auto install = Install::Create(kAddress);
    install->Start();
    host::RunQueuedWork();
    const auto operation = manager.LastOperation();
    ComPtr<abi::IDeploymentProgressHandler> progress;
    ComPtr<abi::IDeploymentCompletedHandler> completed;
    ASSERT_EQ(operation->get_Progress(progress.Put()), S_OK);
    ASSERT_EQ(operation->get_Completed(completed.Put()), S_OK);
    ASSERT_TRUE(progress && completed);
    struct Row {
        const char* name;
        ::IUnknown* handler;
        IID own;
        IID other;
    };
    const Row rows[] = {
        {"progress", progress.Get(), abi::IidOf<abi::IDeploymentProgressHandler>,
         abi::IidOf<abi::IDeploymentCompletedHandler>},
        {"completed", completed.Get(), abi::IidOf<abi::IDeploymentCompletedHandler>,
         abi::IidOf<abi::IDeploymentProgressHandler>},
    };
    for (const Row& row : rows) {
        // Each accepted interface returns the handler's own pointer with a reference added, hence
        // the Release.
        for (const IID& iid : {abi::IidOf<::IUnknown>, row.own, abi::IidOf<::IAgileObject>}) {
            void* answer = nullptr;
            EXPECT_EQ(row.handler->QueryInterface(iid, &answer), S_OK) << row.name;
            EXPECT_EQ(answer, row.handler) << row.name;
            if (answer) static_cast<::IUnknown*>(answer)->Release();
        }
        for (const IID& iid : {abi::IidOf<::IInspectable>, row.other, abi::IidOf<IAsyncInfo>}) {
            // The out pointer starts non-null, so the check proves a refusal clears it.
            void* answer = &answer;
            EXPECT_EQ(row.handler->QueryInterface(iid, &answer), E_NOINTERFACE) << row.name;
            EXPECT_EQ(answer, nullptr) << row.name;
        }
    }
    // The record takes its percent, 55, from the second field of the progress value.
    EXPECT_EQ(progress->Invoke(operation.Get(), abi::DeploymentProgress{1, 55}), S_OK);
    EXPECT_EQ(install->Percent.load(std::memory_order_relaxed), 55);
    operation->End(::Completed);
}

// The record is owned in turn by the test, the queued work item and then the two handlers. It dies
// only when the operation ends and drops its handlers.
TEST_F(InstallStart, TheRecordLivesWhileTheWorkItemOrAHandlerHoldsIt) {
    fake::PackageManager manager;
    auto install = Install::Create(kAddress);
    const std::weak_ptr<Install> watch = install;
    install->Start();
    install.reset();  // the driver lets go; the queued work item still holds the record
    EXPECT_FALSE(watch.expired());

    host::RunQueuedWork();
    EXPECT_FALSE(watch.expired());  // the handlers hold it now
    const auto operation = manager.LastOperation();
    operation->ReportProgress(7);
    EXPECT_EQ(watch.lock()->Percent.load(std::memory_order_relaxed), 7);

    operation->End(::Completed);
    // End drops the handlers, the record's last owners.
    EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace vellumtide

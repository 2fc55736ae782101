// The hand-overs between threads, with real threads: a cancel given at any moment reaches the deployment,
// whichever side arrives first, and a final state seen by the main thread comes with its message. Run under
// ThreadSanitizer too, which sees any access that the orderings leave unordered.
#include "install/install.h"
#include "platform/host/control.h"
#include "tests/support/fake_package_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace vellumtide {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char16_t kAddress[] = u"https://download.quorvane.com/windows/Vellumtide.appinstaller";

// Busy for about `micros` microseconds: a sleep would be far coarser than the window being probed.
void Spin(int micros) {
    const auto until = Clock::now() + std::chrono::microseconds(micros);
    while (Clock::now() < until) {
    }
}

// One race per loop turn, until the time or the turns run out; every turn must end with the operation asked
// to cancel and the record final.
template <class Race>
int RaceUntil(Clock::duration budget, Race race) {
    host::Reset();
    fake::ManagerScript script;
    script.operation.cancelEndsWith = ::Canceled;
    auto manager = std::make_unique<fake::PackageManager>(script);
    const auto deadline = Clock::now() + budget;
    int turns = 0;
    while (turns < 20000 && Clock::now() < deadline) {
        const auto install = Install::Create(kAddress);
        race(*install, turns % 40);
        const auto operation = manager->LastOperation();
        EXPECT_TRUE(operation && operation->CancelCalls() >= 1) << "turn " << turns;
        EXPECT_EQ(install->State.load(std::memory_order_acquire), InstallState::Cancelled)
            << "turn " << turns;
        if (::testing::Test::HasFailure()) break;
        ++turns;
    }
    manager.reset();
    host::Reset();
    EXPECT_EQ(fake::LiveObjects(), 0);  // each record went with its turn: no handler outlived the end
    return turns;
}

// A worker and a canceller on threads of their own, kept for every turn: starting two threads per turn would
// cost more than the race itself. Each turn both start together, and one of them first waits `delay`
// microseconds, so that across the turns each arrives first, and sometimes both at once.
class Racers {
public:
    explicit Racers(bool workerFirst)
        : workerFirst_(workerFirst), worker_([this] { Run(true); }), canceller_([this] { Run(false); }) {}
    Racers(const Racers&) = delete;
    Racers& operator=(const Racers&) = delete;
    ~Racers() {
        // Release: pairs with the acquire load in Run; a negative turn sends the threads home.
        turn_.store(-1, std::memory_order_release);
        worker_.join();
        canceller_.join();
    }

    void Race(Install& install, int delay) {
        install_ = &install;
        delay_ = delay;
        // Release: publishes install_ and delay_ to both threads; pairs with the acquire load in Run.
        turn_.store(++turns_, std::memory_order_release);
        // Acquire: pairs with the release increments in Run, so that all they did is seen here.
        while (finished_.load(std::memory_order_acquire) != 2 * turns_) {
        }
    }

private:
    void Run(bool isWorker) {
        int seen = 0;
        for (;;) {
            int turn;
            while ((turn = turn_.load(std::memory_order_acquire)) == seen) {
            }
            if (turn < 0) return;
            seen = turn;
            if (isWorker != workerFirst_) Spin(delay_);
            if (isWorker) {
                install_->Begin();
            } else {
                install_->Cancel();
            }
            finished_.fetch_add(1, std::memory_order_release);
        }
    }

    const bool workerFirst_;
    Install* install_ = nullptr;
    int delay_ = 0;
    int turns_ = 0;
    std::atomic<int> turn_{0};
    std::atomic<int> finished_{0};
    std::thread worker_;
    std::thread canceller_;
};

TEST(InstallHandOver, ACancelArrivingFirstReachesTheOperation) {
    Racers racers(false);
    const int turns = RaceUntil(std::chrono::milliseconds(1000),
                                [&racers](Install& install, int delay) { racers.Race(install, delay); });
    EXPECT_GT(turns, 0);
}

TEST(InstallHandOver, ACancelArrivingAfterTheWorkerReachesTheOperation) {
    Racers racers(true);
    const int turns = RaceUntil(std::chrono::milliseconds(1000),
                                [&racers](Install& install, int delay) { racers.Race(install, delay); });
    EXPECT_GT(turns, 0);
}

TEST(InstallHandOver, ACancelRightAfterTheStartReachesTheOperation) {
    // The path the driver takes: Start hands the record to a pool thread, and the main thread cancels.
    const int turns = RaceUntil(std::chrono::milliseconds(500), [](Install& install, int delay) {
        host::SetPoolMode(host::PoolMode::Threads);
        install.Start();
        Spin(delay / 4);
        install.Cancel();
        host::JoinPoolThreads();
    });
    EXPECT_GT(turns, 0);
}

TEST(InstallHandOver, AFailureSeenOnTheMainThreadComesWithItsMessage) {
    // The driver's side of a failure that the package manager reports from a thread of its own: the main
    // thread polls State with acquire, as the progress page's timer does, and reads Message as soon as it
    // sees a final state. A message stored after the state would be read while it is being written.
    host::Reset();
    fake::ManagerScript script;
    script.operation.errorText = u"  The package could not be downloaded from the server.\r\n";
    script.operation.extendedErrorCode = static_cast<HRESULT>(0x80073CF0);
    auto manager = std::make_unique<fake::PackageManager>(script);
    const std::u16string expected =
        u"The package could not be downloaded from the server.\n\nError 0x80073CF0";

    const auto deadline = Clock::now() + std::chrono::milliseconds(1000);
    int turns = 0;
    while (turns < 2000 && Clock::now() < deadline) {
        const auto install = Install::Create(kAddress);
        install->Start();
        host::RunQueuedWork();  // the deployment runs, with both handlers set
        const auto operation = manager->LastOperation();
        ASSERT_TRUE(operation);
        const int delay = turns % 40;
        std::thread packageManager([&operation, delay] {
            Spin(delay);
            operation->End(::Error);
        });

        // Bounded: a completion that never lands fails the turn instead of hanging the suite.
        const auto giveUp = Clock::now() + std::chrono::seconds(10);
        InstallState state;
        // Acquire: pairs with the release store of the final state, as the driver's loads do.
        while ((state = install->State.load(std::memory_order_acquire)) == InstallState::Running &&
               Clock::now() < giveUp) {
        }
        EXPECT_EQ(state, InstallState::Failed) << "turn " << turns;
        EXPECT_EQ(install->Message, expected) << "turn " << turns;
        packageManager.join();
        if (::testing::Test::HasFailure()) break;
        ++turns;
    }
    EXPECT_GT(turns, 0);
    manager.reset();
    host::Reset();
    EXPECT_EQ(fake::LiveObjects(), 0);
}

}  // namespace
}  // namespace vellumtide

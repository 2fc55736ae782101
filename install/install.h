// One installation of the package from an .appinstaller address through the platform package manager.
//
// The record is the whole hand-over between the main thread (the driver and the progress page), the worker of
// the thread pool that starts the deployment, and the package manager's threads that run the two handlers. No
// lock guards it: every field is one word or byte, and the orderings that its readers need are written beside
// each atomic operation.
#pragma once

#include "platform/deployment.h"
#include "platform/platform.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vellumtide {

enum class InstallState : std::int32_t {
    Running = 0,
    Installed = 1,
    Failed = 2,
    Cancelled = 3,
};

class Install {
public:
    // The record is shared by the driver, the work item and both handlers, and goes when the last lets it go.
    static std::shared_ptr<Install> Create(std::u16string address);

    Install(const Install&) = delete;
    Install& operator=(const Install&) = delete;
    ~Install();

    // Main thread: queues Begin on the thread pool and returns at once. A start that the pool refuses ends
    // the installation at once, Cancelled or Failed, so that the progress page still sees a final state.
    void Start() noexcept;
    // Any thread, any moment, any number of times; never waits and never raises. A cancel that comes before
    // the deployment exists is applied by the worker once it does.
    void Cancel() noexcept;

    // The worker: starts the deployment; every error ends the installation in a final state.
    void Begin() noexcept;
    // The completion handler's work: the final state, and on failure the message before it.
    void Finish(abi::IDeploymentOperation* operation, AsyncStatus status) noexcept;
    // Stores the failure message built from text and code, then the state Failed; without memory for the
    // message, the state alone.
    void Fail(std::u16string_view text, HRESULT code) noexcept;
    // The progress handler's work: the percentage, capped at 100.
    void OnDeploymentProgress(abi::DeploymentProgress progress) noexcept;

    // The fields, in the record's order. Readers on the main thread load State with acquire before they read
    // Message; Percent needs no ordering of its own.
    const std::u16string Address;
    // Holds one reference once set, until the record goes; never cleared.
    std::atomic<abi::IDeploymentOperation*> Operation{nullptr};
    std::optional<std::u16string> Message;  // never an empty text
    std::atomic<std::int32_t> Percent{0};
    std::atomic<InstallState> State{InstallState::Running};
    std::atomic<bool> CancelRequested{false};

private:
    explicit Install(std::u16string address);
    // The error path of a start: Cancelled when a cancel was asked for, else Failed with text and code.
    void EndStart(std::u16string_view text, HRESULT code) noexcept;
    void Deploy();
    std::weak_ptr<Install> self_;  // hands the work item and the handlers their share of the record
};

}  // namespace vellumtide

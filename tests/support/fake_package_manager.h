// A package manager for host tests. It registers the PackageManager and Uri classes in the host activation
// table, records what the installation hands it, and gives the test the operation that it starts, whose every
// answer the test scripts and whose progress and end the test drives. Like the platform, the operation calls
// Completed once, also when it is set after the end, and lets go of its handlers when it has ended.
#pragma once

#include "platform/com.h"
#include "platform/deployment.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vellumtide::fake {

// How many fake platform objects are alive: 0 once a test has let everything go.
long LiveObjects();

// IUnknown and IInspectable for the fakes: a counted reference, and QueryInterface over the listed interfaces
// (the first one also stands for IUnknown and IInspectable).
void CountObject(long change);
template <class Derived, class First, class... Rest>
class Object : public First, public Rest... {
public:
    Object() { CountObject(1); }
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;
    virtual ~Object() { CountObject(-1); }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        if (!static_cast<Derived*>(this)->Refuses(iid)) {
            if (iid == abi::IidOf<::IUnknown> || iid == abi::IidOf<::IInspectable> ||
                iid == abi::IidOf<First>) {
                *object = static_cast<First*>(this);
            }
            static_cast<void>(((iid == abi::IidOf<Rest> && (*object = static_cast<Rest*>(this))) || ...));
        }
        if (!*object) return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override {
        return references_.fetch_add(1, std::memory_order_relaxed) + 1;
    }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = references_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0) delete this;
        return left;
    }
    HRESULT STDMETHODCALLTYPE GetIids(ULONG*, IID**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetRuntimeClassName(HSTRING*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetTrustLevel(TrustLevel*) override { return E_NOTIMPL; }

    bool Refuses(REFIID) const { return false; }

private:
    std::atomic<ULONG> references_{1};
};

// How a started operation answers. Every HRESULT that is a failure makes that request fail with it.
struct OperationScript {
    HRESULT putProgress = S_OK;
    HRESULT putCompleted = S_OK;
    HRESULT errorCodeFailure = S_OK;  // get_ErrorCode fails
    HRESULT errorCode = S_OK;         // what get_ErrorCode reports otherwise
    HRESULT getResultsFailure = S_OK;
    bool noResult = false;  // GetResults succeeds and gives no result
    HRESULT errorTextFailure = S_OK;
    std::u16string errorText{};
    HRESULT extendedFailure = S_OK;
    HRESULT extendedErrorCode = S_OK;
    HRESULT cancelFailure = S_OK;                 // Cancel is counted, then fails
    std::optional<AsyncStatus> cancelEndsWith{};  // a Cancel ends a running operation with this status
    std::function<void()> duringPutProgress{};    // runs inside put_Progress, before the handler is taken
};

class Operation final : public Object<Operation, abi::IDeploymentOperation, IAsyncInfo> {
public:
    explicit Operation(OperationScript script) : script_(std::move(script)) {}

    // The test's side.
    void ReportProgress(std::uint32_t percentage);  // through the progress handler, when one is set
    void End(AsyncStatus status);                   // the first end counts; later ones are ignored
    int CancelCalls() const;
    int ErrorCodeCalls() const;
    bool HoldsHandlers() const;

    // IDeploymentOperation
    HRESULT STDMETHODCALLTYPE put_Progress(abi::IDeploymentProgressHandler* handler) override;
    HRESULT STDMETHODCALLTYPE get_Progress(abi::IDeploymentProgressHandler** handler) override;
    HRESULT STDMETHODCALLTYPE put_Completed(abi::IDeploymentCompletedHandler* handler) override;
    HRESULT STDMETHODCALLTYPE get_Completed(abi::IDeploymentCompletedHandler** handler) override;
    HRESULT STDMETHODCALLTYPE GetResults(abi::IDeploymentResult** result) override;
    // IAsyncInfo
    HRESULT STDMETHODCALLTYPE get_Id(UINT32* id) override;
    HRESULT STDMETHODCALLTYPE get_Status(AsyncStatus* status) override;
    HRESULT STDMETHODCALLTYPE get_ErrorCode(HRESULT* code) override;
    HRESULT STDMETHODCALLTYPE Cancel() override;
    HRESULT STDMETHODCALLTYPE Close() override;

private:
    // Ends the operation when it is running; calls Completed (outside the lock) when it is set and due.
    void EndAndNotify(std::unique_lock<std::mutex>& held, std::optional<AsyncStatus> status);

    const OperationScript script_;
    mutable std::mutex lock_;
    std::optional<AsyncStatus> ended_;
    bool completedCalled_ = false;
    ComPtr<abi::IDeploymentProgressHandler> progress_;
    ComPtr<abi::IDeploymentCompletedHandler> completed_;
    int cancels_ = 0;
    int errorCodeCalls_ = 0;
};

// How the package manager and the Uri class answer.
struct ManagerScript {
    HRESULT activate = S_OK;                   // RoActivateInstance of the PackageManager
    bool packageManager6 = true;               // the instance answers IPackageManager6
    HRESULT createUri = S_OK;                  // the Uri factory refuses the text
    HRESULT addPackage = S_OK;                 // AddPackageByAppInstallerFileAsync fails at once
    std::function<void()> duringAddPackage{};  // runs inside AddPackageByAppInstallerFileAsync
    OperationScript operation{};
};

// What AddPackageByAppInstallerFileAsync received.
struct AddPackageCall {
    std::u16string address;  // the text that the Uri was made from
    abi::AddPackageByAppInstallerOptions options;
    abi::IPackageVolume* volume;
};

class PackageManager {
public:
    // Registers both classes, replacing any earlier registration; host::Reset removes them.
    explicit PackageManager(ManagerScript script = {});
    PackageManager(const PackageManager&) = delete;
    PackageManager& operator=(const PackageManager&) = delete;
    ~PackageManager();  // lets go of the last operation

    std::vector<AddPackageCall> Calls() const;
    ComPtr<Operation> LastOperation() const;

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace vellumtide::fake

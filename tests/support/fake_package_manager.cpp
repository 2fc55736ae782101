/*
 * Implements the scripted deployment objects. The PackageManager constructor registers an
 * activation entry and a factory entry with the host; these hand out Manager and UriFactory
 * instances that all share one Shared record. Manager::AddPackageByAppInstallerFileAsync reads the
 * address from the Uri, appends the call to Shared::calls and runs the script's hook. It then
 * either returns the scripted failure or creates an Operation, stores it as Shared::last and
 * returns it. The test drives that Operation through ReportProgress and End while the code under
 * test sets handlers and queries status, results and errors. Handlers are invoked with the
 * Operation's lock released, and every Object-based instance adjusts liveObjects so a test can
 * check that all references were let go.
 */
#include "tests/support/fake_package_manager.h"

#include "platform/host/control.h"

#include <utility>

namespace vellumtide::fake {

namespace {

std::atomic<long> liveObjects{0};  // relaxed: read by a test after the threads that change it have ended

// Answers IDeploymentResult from its operation's script: each getter returns the scripted code
// when that code is a failure, and the scripted value otherwise.
class Result final : public Object<Result, abi::IDeploymentResult> {
public:
    // The result keeps its operation, and so the script, alive.
    Result(const OperationScript& script, abi::IDeploymentOperation* owner)
        : script_(script), owner_(owner) {}

    HRESULT STDMETHODCALLTYPE get_ErrorText(HSTRING* value) override {
        if (FAILED(script_.errorTextFailure)) return script_.errorTextFailure;
        // WindowsCreateString copies the text into a new HSTRING that the caller then owns and
        // must delete.
        return WindowsCreateString(script_.errorText.c_str(), static_cast<UINT32>(script_.errorText.size()),
                                   value);
    }
    HRESULT STDMETHODCALLTYPE get_ActivityId(GUID*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_ExtendedErrorCode(HRESULT* value) override {
        if (FAILED(script_.extendedFailure)) return script_.extendedFailure;
        *value = script_.extendedErrorCode;
        return S_OK;
    }

private:
    // Not a copy: it points into the owning Operation's script_, which lives as long as owner_
    // holds that Operation.
    const OperationScript& script_;
    const ComPtr<abi::IDeploymentOperation> owner_;
};

// Holds the text it was made from. Only RawUri and AbsoluteUri answer, both with that same text;
// every other member returns E_NOTIMPL.
class Uri final : public Object<Uri, abi::IUriRuntimeClass> {
public:
    explicit Uri(std::u16string text) : text_(std::move(text)) {}

    HRESULT STDMETHODCALLTYPE get_RawUri(HSTRING* value) override {
        return WindowsCreateString(text_.c_str(), static_cast<UINT32>(text_.size()), value);
    }
    HRESULT STDMETHODCALLTYPE get_AbsoluteUri(HSTRING* value) override { return get_RawUri(value); }
    HRESULT STDMETHODCALLTYPE get_DisplayUri(HSTRING*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Domain(HSTRING*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Extension(HSTRING*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Fragment(HSTRING*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Host(HSTRING*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Password(HSTRING*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Path(HSTRING*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Query(HSTRING*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_QueryParsed(abi::IWwwFormUrlDecoder**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_SchemeName(HSTRING*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_UserName(HSTRING*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Port(INT32*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Suspicious(boolean*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Equals(abi::IUriRuntimeClass*, boolean*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CombineUri(HSTRING, abi::IUriRuntimeClass**) override { return E_NOTIMPL; }

private:
    const std::u16string text_;
};

// The length comes from the HSTRING itself rather than from a terminator, so embedded null
// characters are kept.
std::u16string TextOf(HSTRING string) {
    UINT32 length = 0;
    const WCHAR* raw = WindowsGetStringRawBuffer(string, &length);
    return std::u16string(raw, length);
}

}  // namespace

// State shared by the PackageManager and every Manager and UriFactory it hands out; shared
// ownership lets those objects outlive the PackageManager. The script is fixed at construction,
// while calls and last are read and written only under lock.
struct PackageManager::Shared {
    const ManagerScript script;
    mutable std::mutex lock;
    std::vector<AddPackageCall> calls;
    ComPtr<Operation> last;
};

namespace {

// Creates a Uri from the given text unless the manager script sets createUri to a failure, in
// which case *uri stays null.
class UriFactory final : public Object<UriFactory, abi::IUriRuntimeClassFactory> {
public:
    explicit UriFactory(std::shared_ptr<PackageManager::Shared> shared) : shared_(std::move(shared)) {}

    HRESULT STDMETHODCALLTYPE CreateUri(HSTRING text, abi::IUriRuntimeClass** uri) override {
        *uri = nullptr;
        if (FAILED(shared_->script.createUri)) return shared_->script.createUri;
        *uri = new Uri(TextOf(text));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CreateWithRelativeUri(HSTRING, HSTRING, abi::IUriRuntimeClass**) override {
        return E_NOTIMPL;
    }

private:
    const std::shared_ptr<PackageManager::Shared> shared_;
};

class Manager final : public Object<Manager, abi::IPackageManager6> {
public:
    explicit Manager(std::shared_ptr<PackageManager::Shared> shared) : shared_(std::move(shared)) {}

    // Consulted by Object::QueryInterface. When the script turns packageManager6 off, only
    // IPackageManager6 is refused; IUnknown and IInspectable still answer.
    bool Refuses(REFIID iid) const {
        return !shared_->script.packageManager6 && iid == abi::IidOf<abi::IPackageManager6>;
    }

    // Steps run in a fixed order: the out-parameter is cleared, the address is read, the call is
    // recorded, the hook runs, and only then is the scripted failure returned. A failing
    // addPackage therefore still shows up in Calls().
    HRESULT STDMETHODCALLTYPE AddPackageByAppInstallerFileAsync(
        abi::IUriRuntimeClass* uri, abi::AddPackageByAppInstallerOptions options, abi::IPackageVolume* volume,
        abi::IDeploymentOperation** operation) override {
        *operation = nullptr;
        if (!uri) return E_POINTER;
        Hstring address;
        // A failure reading the Uri's address returns before anything is recorded.
        if (HRESULT hr = uri->get_RawUri(address.Put()); FAILED(hr)) return hr;
        {
            std::lock_guard guard(shared_->lock);
            shared_->calls.push_back({std::u16string(address.View()), options, volume});
        }
        // The hook runs with the lock released, so it may call Calls() or LastOperation() without
        // deadlocking on the non-recursive mutex.
        if (shared_->script.duringAddPackage) shared_->script.duringAddPackage();
        if (FAILED(shared_->script.addPackage)) return shared_->script.addPackage;
        // The new Operation starts with one reference, which Attach adopts. Storing it in last
        // adds a second reference, and Detach then passes the first one to the caller, so the
        // caller and the test each hold one.
        auto started = ComPtr<Operation>::Attach(new Operation(shared_->script.operation));
        {
            std::lock_guard guard(shared_->lock);
            shared_->last = started;
        }
        *operation = started.Detach();
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE ProvisionPackageForAllUsersAsync(HSTRING,
                                                               abi::IDeploymentOperation**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE RequestAddPackageByAppInstallerFileAsync(abi::IUriRuntimeClass*,
                                                                       abi::AddPackageByAppInstallerOptions,
                                                                       abi::IPackageVolume*,
                                                                       abi::IDeploymentOperation**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE AddPackageToVolumeAndRelatedSetAsync(abi::IUriRuntimeClass*,
                                                                   abi::IIterableOfUri*, std::uint32_t,
                                                                   abi::IPackageVolume*,
                                                                   abi::IIterableOfHstring*,
                                                                   abi::IIterableOfUri*, abi::IIterableOfUri*,
                                                                   abi::IDeploymentOperation**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE StagePackageToVolumeAndRelatedSetAsync(
        abi::IUriRuntimeClass*, abi::IIterableOfUri*, std::uint32_t, abi::IPackageVolume*,
        abi::IIterableOfHstring*, abi::IIterableOfUri*, abi::IIterableOfUri*,
        abi::IDeploymentOperation**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE RequestAddPackageAsync(abi::IUriRuntimeClass*, abi::IIterableOfUri*,
                                                     std::uint32_t, abi::IPackageVolume*,
                                                     abi::IIterableOfHstring*, abi::IIterableOfUri*,
                                                     abi::IDeploymentOperation**) override {
        return E_NOTIMPL;
    }

private:
    const std::shared_ptr<PackageManager::Shared> shared_;
};

}  // namespace

// Called with +1 from every Object constructor and with -1 from every Object destructor.
void CountObject(long change) {
    liveObjects.fetch_add(change, std::memory_order_relaxed);
}

long LiveObjects() {
    return liveObjects.load(std::memory_order_relaxed);
}

// --- Operation ---

void Operation::ReportProgress(std::uint32_t percentage) {
    // Copies the handler under the lock and invokes it after the lock is released, so a handler
    // that calls back into put_Progress or End does not deadlock on lock_.
    ComPtr<abi::IDeploymentProgressHandler> handler;
    {
        std::lock_guard guard(lock_);
        handler = progress_;
    }
    if (handler) handler->Invoke(this, abi::DeploymentProgress{1, percentage});
}

void Operation::End(AsyncStatus status) {
    std::unique_lock held(lock_);
    EndAndNotify(held, status);
}

void Operation::EndAndNotify(std::unique_lock<std::mutex>& held, std::optional<AsyncStatus> status) {
    // The handlers hold the installation, which holds this operation: keep it alive until this returns.
    const ComPtr<Operation> alive(this);
    // Only the first status sticks: a later End or Cancel finds ended_ already set and keeps the
    // original status. A nullopt status only rechecks whether Completed is due.
    if (!ended_ && status) ended_ = status;
    if (!ended_) return;
    // No progress after the end.
    ComPtr<abi::IDeploymentProgressHandler> progress = std::move(progress_);
    ComPtr<abi::IDeploymentCompletedHandler> completed;
    // completedCalled_ makes Completed fire at most once, whether the end comes before the handler
    // is set or after.
    if (completed_ && !completedCalled_) {
        completedCalled_ = true;
        completed = std::move(completed_);
    }
    const AsyncStatus final = *ended_;
    // Released before invoking the handler, because the handler may query status, results or the
    // error code, each of which takes lock_.
    held.unlock();
    if (completed) completed->Invoke(this, final);
    // Both handlers go here, after Completed, as the platform lets go of them.
}

int Operation::CancelCalls() const {
    std::lock_guard guard(lock_);
    return cancels_;
}

int Operation::ErrorCodeCalls() const {
    std::lock_guard guard(lock_);
    return errorCodeCalls_;
}

bool Operation::HoldsHandlers() const {
    std::lock_guard guard(lock_);
    return progress_ || completed_;
}

// The hook runs before the scripted failure check and before lock_ is taken, so it may end the
// operation. A handler given after the end is not kept.
HRESULT Operation::put_Progress(abi::IDeploymentProgressHandler* handler) {
    if (script_.duringPutProgress) script_.duringPutProgress();
    if (FAILED(script_.putProgress)) return script_.putProgress;
    std::lock_guard guard(lock_);
    if (!ended_) progress_ = ComPtr<abi::IDeploymentProgressHandler>(handler);
    return S_OK;
}

// Detaching a temporary copy hands the caller its own reference, or null when no handler is set.
HRESULT Operation::get_Progress(abi::IDeploymentProgressHandler** handler) {
    std::lock_guard guard(lock_);
    *handler = ComPtr<abi::IDeploymentProgressHandler>(progress_).Detach();
    return S_OK;
}

HRESULT Operation::put_Completed(abi::IDeploymentCompletedHandler* handler) {
    if (FAILED(script_.putCompleted)) return script_.putCompleted;
    std::unique_lock held(lock_);
    // A second put_Completed also fails after the first handler has been called and dropped,
    // because completedCalled_ stays true.
    if (completed_ || completedCalled_) return E_ILLEGAL_METHOD_CALL;  // set once only, as on the platform
    completed_ = ComPtr<abi::IDeploymentCompletedHandler>(handler);
    EndAndNotify(held, std::nullopt);  // an operation that has already ended reports at once
    return S_OK;
}

HRESULT Operation::get_Completed(abi::IDeploymentCompletedHandler** handler) {
    std::lock_guard guard(lock_);
    *handler = ComPtr<abi::IDeploymentCompletedHandler>(completed_).Detach();
    return S_OK;
}

HRESULT Operation::GetResults(abi::IDeploymentResult** result) {
    *result = nullptr;
    if (FAILED(script_.getResultsFailure)) return script_.getResultsFailure;
    // Each call makes a new Result. With noResult set, *result stays null while the call still
    // returns S_OK.
    if (!script_.noResult) *result = new Result(script_, this);
    return S_OK;
}

HRESULT Operation::get_Id(UINT32* id) {
    *id = 1;
    return S_OK;
}

// Reports Started until End or a Cancel has set ended_.
HRESULT Operation::get_Status(AsyncStatus* status) {
    std::lock_guard guard(lock_);
    *status = ended_ ? *ended_ : ::Started;
    return S_OK;
}

// Counted even when the script makes the call fail, so a test can check that the code asked.
HRESULT Operation::get_ErrorCode(HRESULT* code) {
    {
        std::lock_guard guard(lock_);
        ++errorCodeCalls_;
    }
    if (FAILED(script_.errorCodeFailure)) return script_.errorCodeFailure;
    *code = script_.errorCode;
    return S_OK;
}

HRESULT Operation::Cancel() {
    std::unique_lock held(lock_);
    ++cancels_;
    // Example: with cancelEndsWith set to Canceled and a Completed handler present, a successful
    // Cancel of a running operation invokes that handler with Canceled before returning.
    if (FAILED(script_.cancelFailure)) return script_.cancelFailure;
    // A cancel of an operation that has ended changes nothing; a running one may end at once.
    EndAndNotify(held, ended_ ? std::nullopt : script_.cancelEndsWith);
    return S_OK;
}

HRESULT Operation::Close() {
    return S_OK;
}

// --- PackageManager ---

PackageManager::PackageManager(ManagerScript script) : shared_(new Shared{std::move(script), {}, {}, {}}) {
    // Both lambdas capture the shared state by value, so the registrations keep it alive after
    // this PackageManager ends, and a Manager activated later sees the same script and call list.
    host::RegisterClass(abi::kPackageManagerClass, {.activate =
                                                        [shared = shared_](IInspectable** instance) {
                                                            // A failing activate script returns that code and
                                                            // leaves *instance unset.
                                                            if (FAILED(shared->script.activate))
                                                                return shared->script.activate;
                                                            *instance = new Manager(shared);
                                                            return S_OK;
                                                        },
                                                    .factory = nullptr});
    host::RegisterClass(abi::kUriClass,
                        {.activate = nullptr, .factory = [shared = shared_](REFIID iid, void** out) {
                             // A new factory is made for each request. QueryInterface adds the
                             // reference that is handed out and the ComPtr drops its own, so an
                             // unsupported iid leaves no object behind.
                             const auto factory = ComPtr<UriFactory>::Attach(new UriFactory(shared));
                             return factory->QueryInterface(iid, out);
                         }});
}

// Drops the reference held in last, so LiveObjects can reach 0 once the caller has released its
// own reference.
PackageManager::~PackageManager() {
    std::lock_guard guard(shared_->lock);
    shared_->last.Reset();
}

// Returns a copy taken under the lock, so the caller may keep it while other threads add calls.
std::vector<AddPackageCall> PackageManager::Calls() const {
    std::lock_guard guard(shared_->lock);
    return shared_->calls;
}

ComPtr<Operation> PackageManager::LastOperation() const {
    std::lock_guard guard(shared_->lock);
    return shared_->last;
}

}  // namespace vellumtide::fake

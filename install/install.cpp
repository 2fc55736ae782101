// Starting an installation on the thread pool, and cancelling it from any thread.
#include "install/install.h"

#include "install/handlers.h"
#include "install/uri.h"
#include "platform/com.h"
#include "platform/error.h"

#include <memory>
#include <utility>

namespace vellumtide {

namespace {

// The work item. Its context is a heap-held share of the record, so the record lives at least as long as
// Begin runs, whatever the driver does meanwhile. Begin raises nothing, so nothing can escape to the pool.
void NTAPI RunBegin(PTP_CALLBACK_INSTANCE, PVOID context) noexcept {
    const std::unique_ptr<std::shared_ptr<Install>> share(static_cast<std::shared_ptr<Install>*>(context));
    (*share)->Begin();
}

}  // namespace

std::shared_ptr<Install> Install::Create(std::u16string address) {
    std::shared_ptr<Install> install(new Install(std::move(address)));
    install->self_ = install;
    return install;
}

Install::Install(std::u16string address) : Address(std::move(address)) {}

Install::~Install() {
    // Relaxed: the last share of the record has gone, and the shared count's own ordering makes every store
    // of Operation happen before this destructor.
    if (abi::IDeploymentOperation* operation = Operation.load(std::memory_order_relaxed))
        operation->Release();
}

void Install::Start() noexcept {
    try {
        auto share = std::make_unique<std::shared_ptr<Install>>(self_.lock());
        if (TrySubmitThreadpoolCallback(&RunBegin, share.get(), nullptr)) {
            share.release();  // the work item owns it now, and may already have freed it
            return;
        }
        // A refused work item would leave the record Running for good, and a progress page that waits for
        // the end after a Cancel would never close: the refusal ends the installation like a failed start.
        throw SetupError::FromPlatform(HRESULT_FROM_WIN32(GetLastError()));
    } catch (const SetupError& error) {
        EndStart(error.Text(), error.Code());
    } catch (...) {
        EndStart({}, CodeOfCaughtError());
    }
}

void Install::Begin() noexcept {
    try {
        Deploy();
    } catch (const SetupError& error) {
        EndStart(error.Text(), error.Code());
    } catch (...) {
        EndStart({}, CodeOfCaughtError());
    }
}

void Install::Deploy() {
    if (!IsAbsoluteUri(Address)) throw SetupError(E_INVALIDARG, u"Not an address: " + Address);

    // The deployment outlives this work item, and the pool thread's own COM state is not ours to change: a
    // CoInitializeEx here would need a CoUninitialize before the thread goes back to the pool, which could
    // tear down the multithreaded apartment under the running operation. Holding a usage of the apartment
    // instead keeps it alive and puts this thread in it implicitly. The usage is never given back: the
    // process is short-lived, and the apartment must last as long as the deployment may still call in.
    CO_MTA_USAGE_COOKIE apartment{};
    Check(CoIncrementMTAUsage(&apartment));

    ComPtr<IInspectable> instance;
    Check(RoActivateInstance(Hstring::Make(abi::kPackageManagerClass).Get(), instance.Put()));
    ComPtr<abi::IPackageManager6> manager;
    Check(instance.As(manager));

    ComPtr<abi::IUriRuntimeClassFactory> uris;
    Check(RoGetActivationFactory(Hstring::Make(abi::kUriClass).Get(),
                                 abi::IidOf<abi::IUriRuntimeClassFactory>,
                                 reinterpret_cast<void**>(uris.Put())));
    ComPtr<abi::IUriRuntimeClass> uri;
    Check(uris->CreateUri(Hstring::Make(Address).Get(), uri.Put()));

    ComPtr<abi::IDeploymentOperation> started;
    Check(manager->AddPackageByAppInstallerFileAsync(uri.Get(), abi::kAddPackageByAppInstallerOptionsNone,
                                                     nullptr, started.Put()));

    // The record takes over the reference, before anything else is done with the operation.
    abi::IDeploymentOperation* const operation = started.Detach();
    // Hand-over, worker side (Cancel is the other side): store Operation, then load CancelRequested.
    // seq_cst on both: with release and acquire alone the load could be satisfied before the store is
    // visible, on both sides at once, and a cancel would reach nobody. With the four operations in one total
    // order, whichever side comes second sees the other's store: Cancel finds the operation, or this load
    // finds the flag, or both. The store is a release as well, so a Cancel that loads the pointer sees the
    // operation whole.
    Operation.store(operation, std::memory_order_seq_cst);
    if (CancelRequested.load(std::memory_order_seq_cst)) Cancel();

    // Progress first: the completion may run from the moment it is set, and ends what the record reports.
    const std::shared_ptr<Install> self = self_.lock();
    Check(operation->put_Progress(MakeProgressHandler(self).Get()));
    Check(operation->put_Completed(MakeCompletedHandler(self).Get()));
}

void Install::EndStart(std::u16string_view text, HRESULT code) noexcept {
    // Relaxed: the flag carries no data. A cancel that lands just after this load meets an installation that
    // has failed anyway, and either final state tells the truth.
    if (CancelRequested.load(std::memory_order_relaxed)) {
        // Release: pairs with the acquire loads of State by the progress page and the driver.
        State.store(InstallState::Cancelled, std::memory_order_release);
        return;
    }
    Fail(text, code);
}

void Install::Cancel() noexcept {
    // Hand-over, cancel side (Deploy is the other side): store CancelRequested, then load Operation.
    // seq_cst on both: with release and acquire alone the load could be satisfied before the store is
    // visible, on both sides at once, and the cancel would reach nobody. With the four operations in one
    // total order, whichever side comes second sees the other's store. The load is an acquire as well, so the
    // operation that it finds was published whole by the worker's store.
    CancelRequested.store(true, std::memory_order_seq_cst);
    abi::IDeploymentOperation* const operation = Operation.load(std::memory_order_seq_cst);
    if (!operation) return;

    // Every failure is dropped: the flag stays set, and the operation's completion decides the outcome. The
    // record holds its reference to the operation for as long as the record lives, so it cannot go meanwhile.
    ComPtr<IAsyncInfo> info;
    if (SUCCEEDED(QueryAs(operation, info))) {
        info->Cancel();
    }
}

}  // namespace vellumtide

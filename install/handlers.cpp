#include "install/handlers.h"

#include "platform/error.h"

#include <atomic>
#include <utility>

namespace vellumtide {

namespace {

// IUnknown for a delegate. It answers IAgileObject because the handlers touch nothing but the record's
// atomics, so the platform may call them on any thread without marshalling them back to the worker's
// apartment (the worker is gone by then).
template <class Interface>
class Handler : public Interface {
public:
    explicit Handler(std::shared_ptr<Install> install) noexcept : install_(std::move(install)) {}
    Handler(const Handler&) = delete;
    Handler& operator=(const Handler&) = delete;
    virtual ~Handler() = default;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) noexcept override {
        if (!object) return E_POINTER;
        if (iid == abi::IidOf<::IUnknown> || iid == abi::IidOf<Interface> ||
            iid == abi::IidOf<::IAgileObject>) {
            // IAgileObject has no methods of its own, so the IUnknown part of this object serves for it.
            *object = static_cast<Interface*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }

    ULONG STDMETHODCALLTYPE AddRef() noexcept override {
        // Relaxed: taking a further reference needs a reference already held, so nothing can race with the
        // object's end here.
        return references_.fetch_add(1, std::memory_order_relaxed) + 1;
    }

    ULONG STDMETHODCALLTYPE Release() noexcept override {
        // acq_rel: the release half makes every use of the object by this thread happen before the delete
        // that another thread's last Release may make; the acquire half, taken by that last Release, sees
        // them.
        const ULONG left = references_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0) delete this;
        return left;
    }

protected:
    Install& Record() const noexcept { return *install_; }

private:
    std::atomic<ULONG> references_{1};
    const std::shared_ptr<Install> install_;
};

class ProgressHandler final : public Handler<abi::IDeploymentProgressHandler> {
public:
    using Handler::Handler;

    HRESULT STDMETHODCALLTYPE Invoke(abi::IDeploymentOperation*,
                                     abi::DeploymentProgress progress) noexcept override {
        // The platform calls in here: nothing may leave as an exception.
        try {
            Record().OnDeploymentProgress(progress);
            return S_OK;
        } catch (...) {
            return CodeOfCaughtError();
        }
    }
};

class CompletedHandler final : public Handler<abi::IDeploymentCompletedHandler> {
public:
    using Handler::Handler;

    HRESULT STDMETHODCALLTYPE Invoke(abi::IDeploymentOperation* operation,
                                     AsyncStatus status) noexcept override {
        // The platform calls in here: nothing may leave as an exception.
        try {
            Record().Finish(operation, status);
            return S_OK;
        } catch (...) {
            return CodeOfCaughtError();
        }
    }
};

}  // namespace

ComPtr<abi::IDeploymentProgressHandler> MakeProgressHandler(std::shared_ptr<Install> install) {
    return ComPtr<abi::IDeploymentProgressHandler>::Attach(new ProgressHandler(std::move(install)));
}

ComPtr<abi::IDeploymentCompletedHandler> MakeCompletedHandler(std::shared_ptr<Install> install) {
    return ComPtr<abi::IDeploymentCompletedHandler>::Attach(new CompletedHandler(std::move(install)));
}

}  // namespace vellumtide

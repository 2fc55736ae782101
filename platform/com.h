// Small owners of platform references: a counted COM reference and a Windows Runtime string.
#pragma once

#include "platform/deployment.h"
#include "platform/platform.h"

#include <string_view>
#include <utility>

namespace vellumtide {

template <class T>
class ComPtr {
public:
    ComPtr() = default;
    ComPtr(std::nullptr_t) noexcept {}
    // Takes a new reference: the caller keeps its own.
    explicit ComPtr(T* pointer) noexcept : pointer_(pointer) {
        if (pointer_) pointer_->AddRef();
    }
    ComPtr(const ComPtr& other) noexcept : ComPtr(other.pointer_) {}
    ComPtr(ComPtr&& other) noexcept : pointer_(std::exchange(other.pointer_, nullptr)) {}
    ComPtr& operator=(ComPtr other) noexcept {
        std::swap(pointer_, other.pointer_);
        return *this;
    }
    ~ComPtr() { Reset(); }

    // Adopts a reference that the caller already owns.
    static ComPtr Attach(T* pointer) noexcept {
        ComPtr result;
        result.pointer_ = pointer;
        return result;
    }

    T* Get() const noexcept { return pointer_; }
    T* operator->() const noexcept { return pointer_; }
    explicit operator bool() const noexcept { return pointer_ != nullptr; }
    T* Detach() noexcept { return std::exchange(pointer_, nullptr); }

    // For the out-parameter of a platform call: the old reference goes first.
    T** Put() noexcept {
        Reset();
        return &pointer_;
    }

    void Reset() noexcept {
        if (T* old = std::exchange(pointer_, nullptr)) old->Release();
    }

    template <class U>
    HRESULT As(ComPtr<U>& out) const noexcept;

private:
    T* pointer_ = nullptr;
};

// Asks any object for interface U; out holds the answer, or nothing when the object refuses.
template <class U, class T>
HRESULT QueryAs(T* object, ComPtr<U>& out) noexcept {
    return object->QueryInterface(abi::IidOf<U>, reinterpret_cast<void**>(out.Put()));
}

template <class T>
template <class U>
HRESULT ComPtr<T>::As(ComPtr<U>& out) const noexcept {
    return QueryAs(pointer_, out);
}

// Owns an HSTRING; the empty string is the null handle, as on the platform.
class Hstring {
public:
    Hstring() = default;
    Hstring(const Hstring&) = delete;
    Hstring& operator=(const Hstring&) = delete;
    Hstring(Hstring&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    Hstring& operator=(Hstring&& other) noexcept {
        std::swap(handle_, other.handle_);
        return *this;
    }
    ~Hstring() { WindowsDeleteString(std::exchange(handle_, nullptr)); }

    // Copies the text; raises SetupError when the platform cannot make the string.
    static Hstring Make(std::u16string_view text);

    HSTRING Get() const noexcept { return handle_; }
    HSTRING* Put() noexcept {
        WindowsDeleteString(std::exchange(handle_, nullptr));
        return &handle_;
    }
    std::u16string_view View() const noexcept;

private:
    HSTRING handle_ = nullptr;
};

}  // namespace vellumtide

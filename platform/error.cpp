/*
 * Wraps the platform's failure reporting in SetupError: Check turns a failing result code into a
 * thrown SetupError that carries the platform's message text from DescribeCode, and
 * CodeOfCaughtError turns a caught exception back into a code. FormatCode renders any code as
 * fixed hexadecimal text. Hstring::Make and View cross between UTF-16 text and a Windows Runtime
 * string handle, with failures raised through Check.
 */
#include "platform/error.h"

#include "platform/com.h"

#include <cstdint>
#include <exception>
#include <new>

namespace vellumtide {

std::u16string FormatCode(HRESULT code) {
    static constexpr char16_t kDigits[] = u"0123456789ABCDEF";
    // The cast to unsigned keeps the right shifts from sign-extending failure codes, which are
    // negative. E_FAIL (0x80004005) gives the nibbles 8,0,0,0,4,0,0,5 as shift runs 28, 24, …, 0,
    // so the text is "0x80004005".
    const auto bits = static_cast<std::uint32_t>(code);
    std::u16string text = u"0x";
    for (int shift = 28; shift >= 0; shift -= 4)
        text += kDigits[(bits >> shift) & 0xF];
    return text;
}

std::u16string DescribeCode(HRESULT code) {
    WCHAR* buffer = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the buffer argument receives the address of a block the
    // call allocates, hence &buffer; language 0 lets the system choose. The returned length
    // excludes the terminator.
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr,
        static_cast<DWORD>(code), 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
    if (length == 0 || buffer == nullptr) return {};
    // Frees the block with LocalFree on every way out, including when building the string throws.
    struct Release {
        WCHAR* block;
        ~Release() { LocalFree(block); }
    } release{buffer};
    return std::u16string(Utf16(buffer), length);
}

SetupError SetupError::FromPlatform(HRESULT code) {
    return SetupError(code, DescribeCode(code));
}

HRESULT Check(HRESULT code) {
    if (FAILED(code)) throw SetupError::FromPlatform(code);
    return code;
}

HRESULT CodeOfCaughtError() noexcept {
    try {
        // Rethrows the exception being handled; called outside a catch block, this ends the
        // program through std::terminate.
        throw;
    } catch (const SetupError& error) {
        return error.Code();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_UNEXPECTED;
    }
}

Hstring Hstring::Make(std::u16string_view text) {
    Hstring result;
    // Check throws before result is returned, so a failed creation never yields an Hstring.
    Check(WindowsCreateString(Wide(text.data()), static_cast<UINT32>(text.size()), &result.handle_));
    return result;
}

std::u16string_view Hstring::View() const noexcept {
    UINT32 length = 0;
    const WCHAR* raw = WindowsGetStringRawBuffer(handle_, &length);
    // A null buffer gives an empty view instead of a view over a null pointer.
    return raw ? std::u16string_view(Utf16(raw), length) : std::u16string_view();
}

}  // namespace vellumtide

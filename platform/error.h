// The system's one error type. It carries a 32-bit result code and a UTF-16 text (possibly empty), and is
// turned back into a code at each place where the platform calls into the system.
#pragma once

#include "platform/platform.h"

#include <string>
#include <string_view>

namespace vellumtide {

class SetupError {
public:
    SetupError(HRESULT code, std::u16string text) noexcept : code_(code), text_(std::move(text)) {}

    HRESULT Code() const noexcept { return code_; }
    const std::u16string& Text() const noexcept { return text_; }

    // An error for a failed platform call: its code, with the platform's description of that code.
    static SetupError FromPlatform(HRESULT code);

private:
    HRESULT code_;
    std::u16string text_;
};

// Raises SetupError::FromPlatform(code) when code is a failure; returns a success code unchanged.
HRESULT Check(HRESULT code);

// The platform's own text for a result code (FormatMessageW), or the empty text when it has none.
std::u16string DescribeCode(HRESULT code);

// Inside a catch block: the result code of the error being handled. SetupError gives its own code,
// std::bad_alloc E_OUTOFMEMORY, anything else E_UNEXPECTED. Never raises.
HRESULT CodeOfCaughtError() noexcept;

// "0x" followed by the eight upper-case hexadecimal digits of the code's 32 bits, whatever the locale.
std::u16string FormatCode(HRESULT code);

}  // namespace vellumtide

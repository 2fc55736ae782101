// The one place that decides which Windows the system talks to: the real one (mingw-w64 headers) in the
// Windows build, or the scriptable stand-in of platform/host in the host build. Every other file includes
// this header and uses the Windows names as they are, with no #ifdef of its own.
#pragma once

#ifdef _WIN32
#include "platform/windows/win.h"
#else
#include "platform/host/win.h"
#endif

#include <cstdint>
#include <string_view>

namespace vellumtide {

// The system's text unit is char16_t in both builds; WCHAR is wchar_t on Windows (16 bits) and char16_t in
// the host stand-in, so this cast is the only conversion a text needs at the platform boundary.
inline const WCHAR* Wide(const char16_t* text) noexcept {
    return reinterpret_cast<const WCHAR*>(text);
}
inline const char16_t* Utf16(const WCHAR* text) noexcept {
    return reinterpret_cast<const char16_t*>(text);
}

// Reads a platform pointer-to-function as the type that the caller declared. The detour through void(*)()
// keeps -Wcast-function-type quiet: a FARPROC's declared type never matches the entry's real one.
template <class Fn>
Fn FunctionCast(FARPROC entry) noexcept {
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(entry));
}

}  // namespace vellumtide

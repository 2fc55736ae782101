// Binding a system DLL's entry at its first call, for the functions that the executable must not import when
// it is loaded (comctl32, user32, shell32).
#pragma once

#include "platform/error.h"
#include "platform/platform.h"

namespace vellumtide {

// Returns the entry held in slot, or binds it: loads the library from the system directory only (never a DLL
// of that name beside the downloaded setup program) and looks the entry up by exactly the given name. A
// failed binding raises SetupError with the loader's code and leaves the slot empty, so the next call tries
// again.
template <class Function>
Function BindEntry(Function& slot, const char16_t* library, const char* entry) {
    if (slot) return slot;
    constexpr HRESULT kModuleNotFound = static_cast<HRESULT>(0x8007007E);  // ERROR_MOD_NOT_FOUND
    constexpr HRESULT kEntryNotFound = static_cast<HRESULT>(0x8007007F);   // ERROR_PROC_NOT_FOUND
    const HMODULE module = LoadLibraryExW(Wide(library), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!module) throw SetupError::FromPlatform(kModuleNotFound);
    const FARPROC found = GetProcAddress(module, entry);
    if (!found) throw SetupError::FromPlatform(kEntryNotFound);
    slot = FunctionCast<Function>(found);
    return slot;
}

}  // namespace vellumtide

// The process entry point: the C runtime has split the wide command line; the main thread becomes a
// single-threaded apartment, runs the whole setup, and its result is the exit code.
#include "platform/platform.h"
#include "setup/program.h"

#include <span>
#include <string_view>
#include <vector>

namespace {

// The exit code of a run that could not go on (no apartment, the task dialog failed): none of 0, 1 and 1223,
// so that a caller never takes it for an outcome of the installation.
constexpr int kExitFatal = 2;

}  // namespace

int wmain(int argc, wchar_t** argv) {
    // Run from a downloads folder, the process must not pick up a DLL planted beside it: every DLL it loads
    // by name comes from the system directory (the manifest still selects the common controls 6).
    SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
    try {
        if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return kExitFatal;
        std::vector<std::u16string_view> args;
        args.reserve(argc > 1 ? static_cast<std::size_t>(argc - 1) : 0);
        for (int i = 1; i < argc; ++i)
            args.emplace_back(vellumtide::Utf16(argv[i]));
        // The process ends when this returns: installation work still running on the pool is not waited for.
        return vellumtide::Program::Main(args);
    } catch (...) {
        // Nothing may reach std::terminate, whose abort shows a runtime error box.
        return kExitFatal;
    }
}

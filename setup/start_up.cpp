#include "setup/start_up.h"

#include "setup/program.h"

#include <string_view>
#include <vector>

namespace vellumtide {

std::int32_t StartUp(int argc, WCHAR** argv) noexcept {
    // Run from a downloads folder, the process must not pick up a DLL planted beside it: every DLL it loads
    // by name comes from the system directory (the manifest still selects the common controls 6). First,
    // before anything here can load a DLL.
    SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
    try {
        if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return ExitNotRun;
        std::vector<std::u16string_view> args;
        args.reserve(argc > 1 ? static_cast<std::size_t>(argc - 1) : 0);
        for (int i = 1; i < argc; ++i)
            args.emplace_back(Utf16(argv[i]));
        // The process ends when this returns: installation work still running on the pool is not waited for.
        return Program::Main(args);
    } catch (...) {
        // An error that reaches here (the task dialog itself failed, no memory) ends the run without a page.
        // Nothing may reach std::terminate, whose abort shows a runtime error box.
        return ExitNotRun;
    }
}

}  // namespace vellumtide

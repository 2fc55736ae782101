// The process's start-up around Program::Main. wmain is a thin shell over StartUp, so that the host build
// runs the same code against the stand-in of the Windows functions.
#pragma once

#include "platform/platform.h"

#include <cstdint>

namespace vellumtide {

// The exit code of a run that could not go on (no apartment, the task dialog failed): none of 0, 1 and 1223,
// so that a caller never takes it for an outcome of the installation.
inline constexpr std::int32_t ExitNotRun = 2;

// The whole run of the process's main thread: argv as the C runtime split the wide command line, argv[0]
// the program's own name. Returns the exit code and lets nothing escape.
std::int32_t StartUp(int argc, WCHAR** argv) noexcept;

}  // namespace vellumtide

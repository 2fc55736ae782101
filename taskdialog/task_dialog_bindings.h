// The run-time bindings of comctl32 and user32 that TaskDialog makes at its first calls.
#pragma once

namespace vellumtide {

// Forgets both bindings, so that the next call binds again as in a new process. Tests call it between cases,
// since every case of one test binary shares the process-wide slots.
void ForgetTaskDialogBindings() noexcept;

}  // namespace vellumtide

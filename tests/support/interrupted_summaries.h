// The summaries start-up recovery gives an operation the application left unfinished.
#pragma once

namespace tarnwell::testing {

// Gives three fixed texts chosen by how far the operation had got and where it wrote: before any
// change, during a local destination phase, or during a remote one.
inline constexpr const char* kUnchanged =
    "Interrupted: the application closed before the destination was modified. The destination "
    "is unchanged.";
inline constexpr const char* kLocalPartial =
    "Interrupted: the application closed during the destination phase. The local destination "
    "may contain partially imported data.";
// Unlike the local text, this one also says that nothing was retried or cleaned up.
inline constexpr const char* kRemotePartial =
    "Interrupted: the application closed during the destination phase. The remote destination "
    "may contain partially imported data; it was not retried or cleaned up automatically.";

}  // namespace tarnwell::testing

#pragma once
// `ombrix devices`: the names each device setting accepts, one per line under a heading per list.

namespace ombrix {

// Prints to standard output; returns the process exit code (1 when the sound server cannot be
// reached).
int run_devices_command();

}  // namespace ombrix

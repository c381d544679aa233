#pragma once
// The end of the user's session (SIGTERM, SIGINT, SIGHUP) becomes a quit request that the
// program takes on its own thread, through a self-pipe.
namespace ombrix::signals {

// Installs the handlers once; later calls do nothing. False when the pipe cannot be made.
// Until take_quits_through_pipe, a quit signal ends the process at once, as it would without
// handlers: the program installs them first thing, so a start that hangs can still be ended.
bool install_quit_handlers();
// From now on quit signals only reach the pipe; whoever reads it runs the quit path.
void take_quits_through_pipe();
// A descriptor that becomes readable when a quit signal arrived (-1 before install).
int quit_fd();
// True once a quit signal arrived; clears nothing.
bool quit_requested();

}  // namespace ombrix::signals

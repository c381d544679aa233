#pragma once
// The end of the user's session (SIGTERM, SIGINT, SIGHUP) becomes a quit request that the
// program takes on its own thread, through a self-pipe.
namespace ombrix::signals {

// Installs the handlers once; later calls do nothing. False when the pipe cannot be made.
bool install_quit_handlers();
// A descriptor that becomes readable when a quit signal arrived (-1 before install).
int quit_fd();
// True once a quit signal arrived; clears nothing.
bool quit_requested();

}  // namespace ombrix::signals

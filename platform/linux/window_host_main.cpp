/*
 * Starts the window host process by passing the command line to window_host_main and exiting with
 * the status it returns.
 */
#include "platform/linux/window_host.h"

int main(int argc, char** argv) { return orlavine::platform::linux_backend::window_host_main(argc, argv); }

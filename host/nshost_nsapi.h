// The server's side of the NSAPI dispatch table: the table itself, the threads it starts
// for plug-ins and the functions plug-ins register to run when a process stops.
#pragma once

#include "nsapi/nsapi30.h"

namespace nshost {

// The record conf_getglobals hands out; set before any Init line runs.
void set_globals(conf_global_vars_s *g);

// Runs the registered restart functions once, in registration order (later calls do nothing).
void run_restart_functions();
// Joins the plug-in threads that have finished, so that a fork sees no stray threads.
void join_finished_threads();
// Forgets restart functions already run in the parent, so that a new child runs them anew.
void reset_restart_state_after_fork();

}  // namespace nshost

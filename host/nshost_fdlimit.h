// How many client connections a process can hold within its descriptor limit: a limit set
// above what the process may open would make new clients wait in the listener's queue at
// the limit instead of being served in place of an idle connection.
#pragma once

#include <string>

namespace nshost {

// Raises the soft descriptor limit towards the hard one as far as `configured` connections
// need, and returns how many of them fit: the limit less the descriptors open now and room
// for each request thread's back-end connections, logs and the like. `*warning` says so when
// that is fewer than configured.
unsigned connection_budget(unsigned configured, int threads, std::string *warning);

// Descriptors kept aside beyond those open at the start: per request thread, and in all.
inline constexpr unsigned kReservePerThread = 2;
inline constexpr unsigned kReserveFixed = 16;

}  // namespace nshost

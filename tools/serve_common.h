// What `serve` and `pub` share: the signals that stop them and the look at the socket path
// before anything is made.
#pragma once

#include <signal.h>

#include <string>

namespace zorvan_shm {

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread (and so in every thread it starts
// from now on) and puts them in `stop_signals`. SIGHUP (its terminal gone) stops the server as
// SIGTERM does, unless the process was started with SIGHUP ignored (nohup): it is then left
// out, for a blocked signal is kept even when ignored. False with errno when they cannot be
// blocked.
bool block_stop_signals(sigset_t& stop_signals);

// The name a stopped server's last line gives `number`: "SIGINT", "SIGTERM" or "SIGHUP".
const char* stop_signal_name(int number);

// start_server() refuses these too; checked first so that nothing is made (and no input read)
// for a path that cannot be served. The same look at the path as the server's own: the entry
// in its directory, never following a symlink there. False with `why` set.
bool path_servable(const std::string& path, std::string& why);

}  // namespace zorvan_shm

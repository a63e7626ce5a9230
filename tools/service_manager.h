// Working under a service manager (systemd) or a script: readiness and socket activation, by
// their documented protocols (sd_notify(3), sd_listen_fds(3)), without libsystemd.
#pragma once

#include <string>

namespace zorvan_shm {

// The first descriptor a service manager passes (SD_LISTEN_FDS_START).
constexpr int kFirstPassedFd = 3;

// The listening socket the service manager passed this process (LISTEN_FDS at least 1 and
// LISTEN_PID this process), made close-on-exec; -1 when none was passed. The variables are
// taken out of the environment either way, so that no child takes them for its own.
int passed_listening_socket();

// Sends `state` ("READY=1", "STOPPING=1") to the service manager when $NOTIFY_SOCKET names
// one; does nothing otherwise. A datagram, never waited on; a failure is ignored, as
// sd_notify's callers do.
void notify_service_manager(const std::string& state);

// Writes `line` to descriptor `fd` and closes it: the --ready-fd hand-off to a script. False
// with errno when the write failed.
bool write_ready_line(int fd, const std::string& line);

}  // namespace zorvan_shm

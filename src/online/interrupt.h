#pragma once

// The interrupt signal (SIGINT) as something a task can wait on. Once a running MQTT session takes
// it over, SIGINT ends that session and no longer the process.
namespace brevakt::online {

// Installs, once per process, a handler that turns each SIGINT into a readable byte on the
// returned descriptor (non-blocking). Safe to call from any thread, any number of times.
int takeOverSigint();

// Reads away the bytes of signals that arrived; true when there was at least one.
bool drainSigint(int fd);

}  // namespace brevakt::online

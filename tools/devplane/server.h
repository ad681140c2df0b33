// Wires a Plane into a cpp-httplib server: one catch-all route that records every request,
// applies scripted faults, dispatches to the agent API, the admin API and the file server.
#pragma once

#include <httplib.h>

#include <atomic>
#include <string>

#include "plane.h"

namespace devplane {

struct Serving {
  std::string prefix;     // as in Config
  std::string files_dir;  // empty: /files/ is not served
  bool verbose = false;
  const std::atomic<bool>* stopping = nullptr;  // cuts scripted delays and stalls short
};

void install_routes(httplib::Server& server, Plane& plane, Serving serving);

// Shuts down every open client connection, so that a stopping server need not wait for idle
// keep-alive connections to time out.
void shutdown_connections();

}  // namespace devplane

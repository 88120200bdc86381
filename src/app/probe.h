// Start-up helpers that need no running bridge.
#pragma once

#include <string>

namespace ambrel {

// The user's configuration directory joined with "Orbel Vadod", or the
// temporary-files directory joined with it when there is none.
std::string defaultDir();

// Asks address (host:port) whether a copy of this program answers there:
// GET /status.json within 2 seconds, status 200 and a JSON object with
// non-null "version" and "paired" members.
bool runningAt(const std::string& address);

}  // namespace ambrel

/*
 * Picks the default settings directory and asks an address over HTTP whether this program answers
 * there. main calls defaultDir before it parses the options, and runningAt when the settings
 * address can't be bound and the tray is wanted.
 */
#include "app/probe.h"

#include <chrono>

#include "base/json.h"
#include "platform/http.h"
#include "platform/system.h"

namespace ambrel {

std::string defaultDir() {
  auto dir = userConfigDir();
  std::string base = dir.ok() ? *dir : tempDir();
#ifdef _WIN32
  return base + "\\Orbel Vadod";
#else
  return base + "/Orbel Vadod";
#endif
}

bool runningAt(const std::string& address) {
  HttpClient client(std::chrono::seconds(2));
  HttpRequest req;
  req.url = "http://" + address + "/status.json";
  auto resp = client.send(Context::background(), req);
  // No answer in time counts as "not running", the same as a wrong status.
  if (!resp.ok() || resp->status != 200) return false;
  auto doc = parseFirstJSON(resp->body);
  if (!doc.ok() || !doc->is_object()) return false;
  const Json* version = findMember(*doc, "version");
  const Json* paired = findMember(*doc, "paired");
  // The pointers are tested first, since a member that isn't found must not be dereferenced.
  if (!version || !paired || version->is_null() || paired->is_null()) return false;
  // The record's types must decode: "version" text, "paired" true/false.
  return version->is_string() && paired->is_boolean();
}

}  // namespace ambrel

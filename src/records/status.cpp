#include "records/status.h"

#include <fmt/format.h>

#include <cmath>

#include "base/json.h"

namespace ambrel {

namespace {

Json feedJSON(const FeedStatus& f) {
  Json j = Json::object();
  j["label"] = f.Label;
  j["room"] = f.Room;
  j["live"] = f.Live;
  if (!f.Error.empty()) j["error"] = f.Error;
  auto whole = [](const std::optional<double>& dB) {
    return dB ? Json(std::lround(*dB)) : Json(nullptr);
  };
  j["level"] = whole(f.Level);
  j["peak"] = whole(f.Peak);
  j["silentSeconds"] = f.SilentSeconds;
  j["listeners"] = f.Listeners;
  j["channel"] = f.DanteChannel;
  return j;
}

}  // namespace

std::string statusJSON(const Status& s) {
  Json j = Json::object();
  j["version"] = s.Version;
  j["orbel"] = s.Orbel;
  j["paired"] = s.Paired;
  j["church"] = s.Church;
  j["device"] = s.Device;
  j["channels"] = s.Channels;
  if (!s.DeviceError.empty()) j["deviceError"] = s.DeviceError;
  j["serverRunning"] = s.ServerRunning;
  j["serverUrl"] = s.ServerURL;
  if (!s.ServerError.empty()) j["serverError"] = s.ServerError;
  if (!s.LastHeartbeat.empty()) j["lastHeartbeat"] = s.LastHeartbeat;
  if (!s.LastError.empty()) j["lastError"] = s.LastError;
  Json feeds = Json::array();
  for (const FeedStatus& f : s.Feeds) feeds.push_back(feedJSON(f));
  j["feeds"] = std::move(feeds);
  return compactJSON(j) + "\n";
}

std::string clock12(const std::tm& local) {
  int hour = local.tm_hour % 12;
  if (hour == 0) hour = 12;
  return fmt::format("{}:{:02}:{:02} {}", hour, local.tm_min, local.tm_sec,
                     local.tm_hour < 12 ? "AM" : "PM");
}

}  // namespace ambrel

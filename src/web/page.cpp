#include "web/page.h"

#include <kainjow/mustache.hpp>

#include <cstdlib>

#include <fmt/format.h>

#include "base/log.h"
#include "base/url.h"
#include "platform/firewall.h"
#include "web/qr.h"

namespace ambrel {

namespace {

using kainjow::mustache::data;
using kainjow::mustache::mustache;

// Parsed on first use and kept for the life of the process.
const mustache& pageTemplate() {
  static const mustache* parsed = [] {
    auto* t = new mustache(std::string(kPageTemplate, kPageTemplateSize));
    if (!t->is_valid()) {
      logf("the settings page template is broken: {}", t->error_message());
      std::abort();
    }
    return t;
  }();
  return *parsed;
}

// The phone check's QR code, in pixels: big enough for a phone's camera
// across a desk.
constexpr int kPhoneCheckQrPx = 164;

// Sets name only when text is not empty, so that the template's sections
// treat empty text as absent.
void setText(data& d, const std::string& name, const std::string& text) {
  if (!text.empty()) d.set(name, text);
}

}  // namespace

std::string silenceText(int64_t silentSeconds, int64_t channel) {
  if (silentSeconds <= 0) return "";
  const std::string since = silentSeconds < 60 ? fmt::format("{} s", silentSeconds)
                                               : fmt::format("{} min", silentSeconds / 60);
  return fmt::format("live, but silent for {}: check the Dante routing of channel {}", since,
                     channel);
}

void loadPageTemplate() {
  pageTemplate();
}

std::string renderPage(const PageValues& v) {
  const Status& s = v.S;
  data d;
  setText(d, "msg", v.Msg);
  d.set("paired", s.Paired);
  d.set("church", s.Church);
  setText(d, "lastError", s.LastError);
  setText(d, "lastHeartbeat", s.LastHeartbeat);

  data devices{data::type::list};
  for (const std::string& name : v.Devices) {
    data item;
    item.set("name", name);
    item.set("selected", name == s.Device);
    devices.push_back(item);
  }
  d.set("devices", devices);
  setText(d, "device", s.Device);
  if (s.Channels != 0) d.set("channels", std::to_string(s.Channels));
  setText(d, "deviceError", s.DeviceError);
  setText(d, "deviceListError", v.DeviceListError);

  d.set("serverRunning", s.ServerRunning);
  d.set("serverUrl", s.ServerURL);
  setText(d, "serverError", s.ServerError);
  setText(d, "firewall", s.FirewallText);
  d.set("firewallFix", s.FirewallFix);
  d.set("allowPhonesLabel", std::string(kAllowPhonesLabel));
  setText(d, "phoneCheckUrl", s.PhoneCheckURL);
  // Numbers and fixed words only: inserted as it is.
  if (!s.PhoneCheckURL.empty()) d.set("phoneCheckQr", qrSvg(s.PhoneCheckURL, kPhoneCheckQrPx));
  d.set("feedsNow", !s.Feeds.empty());
  data feeds{data::type::list};
  for (const FeedStatus& f : s.Feeds) {
    data item;
    item.set("label", f.Label);
    item.set("room", f.Room);
    item.set("roomQuery", formEscape(f.Room));
    item.set("channel", std::to_string(f.DanteChannel));
    item.set("live", f.Live);
    setText(item, "silence", silenceText(f.SilentSeconds, f.DanteChannel));
    item.set("listeners", std::to_string(f.Listeners));
    setText(item, "feedError", f.Error);
    feeds.push_back(item);
  }
  d.set("feeds", feeds);

  d.set("orbel", s.Orbel);
  d.set("version", s.Version);

  // Rendering keeps state in the template object: each request renders a copy.
  mustache copy = pageTemplate();
  return copy.render(d);
}

}  // namespace ambrel

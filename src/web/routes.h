// The settings server: the access guard, the ten routes and their handlers.
//
// Start-up makes one Web for the bridge and hands its Handler to the HTTP
// server. Each request then runs on a task of its own; the handlers keep no
// state of their own but the turns of the slow routes (SlowRoutes).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/url.h"
#include "capture/devices.h"
#include "capture/ogg_write.h"
#include "cloud/bridge.h"
#include "platform/log_file.h"
#include "web/guard.h"
#include "web/page.h"
#include "web/server.h"
#include "web/slow_routes.h"

namespace ambrel {

// How long a pairing from the page may take.
inline constexpr auto kPairLimit = std::chrono::seconds(30);
// The answer of "/allow-phones" once nothing keeps phones out any more.
inline constexpr std::string_view kPhonesAllowed =
    "Done: Windows Firewall lets phones reach the audio server now.";
// How many of the log's last lines "/log" shows.
inline constexpr size_t kLogPageLines = 500;

// The handlers, bound to a bridge controller B: Bridge in the program, a
// stand-in with the same operations (Status, levelsShown, Pair, Nudge,
// allowPhones, listen, store) in tests.
// A BasicWeb is a plain value: copy it freely (copies share slow).
template <class B>
struct BasicWeb {
  B& bridge;  // not owned; lives as long as the program
  // The log file that "/log" shows; not owned. Without one it shows nothing.
  const LogFile* logFile = nullptr;
  // The turns of pairings and device listings, and the last listing.
  std::shared_ptr<SlowRoutes> slow = std::make_shared<SlowRoutes>();

  // The guard and the routes with their handlers, for the HTTP server.
  // Each request runs under a context that ends when its client goes away
  // or when requests is cancelled (which cuts short pairings and device
  // listings in progress, such as at shutdown). Call once, before serving;
  // it also parses the page template.
  HttpHandler Handler(ContextPtr requests = Context::background()) const;

  // GET "/": the settings page. Beyond SlowRoutes' listing waits, it shows
  // the last listing instead of waiting for one.
  void page(const ContextPtr& ctx, const Request& req, Response& res) const;
  // GET "/status.json": the status snapshot as JSON. The page asks for it
  // every second while open, to show the feeds' levels among the rest: the
  // feeds measure them in detail while it does (Bridge::levelsShown).
  void status(const ContextPtr& ctx, const Request& req, Response& res) const;
  // GET "/page.js": the page's script, which keeps the feed rows up to date.
  void script(const ContextPtr& ctx, const Request& req, Response& res) const;
  // GET "/listen?room=ROOM": the live feed of ROOM as an Ogg Opus stream
  // (audio/ogg) until the feed stops or the client goes away; 404 when the
  // room has no live feed, 503 beyond kMaxListenTaps at once.
  void listen(const ContextPtr& ctx, const Request& req, Response& res) const;
  // GET "/log": the log's last kLogPageLines lines as plain text.
  void log(const ContextPtr& ctx, const Request& req, Response& res) const;
  // POST "/pair", "/device", "/orbel", "/unpair": the form actions; each
  // answers with back(). A pairing beyond SlowRoutes' turns answers
  // kPairingBusy at once.
  void pair(const ContextPtr& ctx, const Request& req, Response& res) const;
  void device(const ContextPtr& ctx, const Request& req, Response& res) const;
  void orbel(const ContextPtr& ctx, const Request& req, Response& res) const;
  void unpair(const ContextPtr& ctx, const Request& req, Response& res) const;
  // POST "/allow-phones": lets phones through the firewall (a UAC prompt on
  // Windows; the request waits for it) and answers with back(): the
  // outcome, or what still keeps phones out.
  void allowPhones(const ContextPtr& ctx, const Request& req, Response& res) const;
};

using Web = BasicWeb<Bridge>;
extern template struct BasicWeb<Bridge>;

// ---------------------------------------------------------------------------

template <class B>
HttpHandler BasicWeb<B>::Handler(ContextPtr requests) const {
  using Action = void (BasicWeb::*)(const ContextPtr&, const Request&, Response&) const;
  static constexpr Action actions[] = {
      &BasicWeb::page, &BasicWeb::status, &BasicWeb::script, &BasicWeb::listen,
      &BasicWeb::log,  &BasicWeb::pair,   &BasicWeb::device, &BasicWeb::orbel,
      &BasicWeb::unpair, &BasicWeb::allowPhones};
  static constexpr Route routes[] = {{"GET", "/"},        {"GET", "/status.json"},
                                     {"GET", "/page.js"}, {"GET", "/listen"},
                                     {"GET", "/log"},     {"POST", "/pair"},
                                     {"POST", "/device"}, {"POST", "/orbel"},
                                     {"POST", "/unpair"}, {"POST", "/allow-phones"}};
  static_assert(std::size(actions) == std::size(routes));

  loadPageTemplate();
  HttpHandler h;
  h.always = kEveryAnswer;
  h.screen = [](const Request& req, Response& res) { return guard(routes, req, res); };
  h.handle = [web = *this, requests](const ContextPtr& ctx, const Request& req, Response& res) {
    const Route* route = routeFor(routes, req);
    if (!route) return;  // the guard has answered it
    auto [child, cancel] = Context::withCancel(requests);
    Context::Callback link = ctx->onDone(cancel);
    (web.*actions[route - routes])(child, req, res);
    cancel();
  };
  return h;
}

template <class B>
void BasicWeb<B>::page(const ContextPtr& ctx, const Request& req, Response& res) const {
  PageValues v;
  auto devices = slow->devices(ctx);
  if (devices.ok()) {
    v.Devices = std::move(devices.value());
  } else {
    v.DeviceListError = devices.error().message();
  }
  v.S = bridge.Status();
  v.Msg = queryValue(req, "msg");
  res.status = 200;
  res.setContent(renderPage(v), "text/html; charset=utf-8");
}

template <class B>
void BasicWeb<B>::status(const ContextPtr&, const Request&, Response& res) const {
  bridge.levelsShown();
  res.status = 200;
  res.setContent(statusJSON(bridge.Status()), "application/json");
}

template <class B>
void BasicWeb<B>::script(const ContextPtr&, const Request&, Response& res) const {
  res.status = 200;
  res.setContent(std::string(kPageScript, kPageScriptSize), "text/javascript; charset=utf-8");
}

template <class B>
void BasicWeb<B>::listen(const ContextPtr&, const Request& req, Response& res) const {
  auto tap = bridge.listen(queryValue(req, "room"));
  if (!tap.ok()) {
    bool busy = tap.error().is(errTooManyListeners);
    res.status = busy ? 503 : 404;
    res.setContent(busy ? "Four listeners already play feeds here: stop one first.\n"
                        : "No such feed is live.\n",
                   "text/plain; charset=utf-8");
    return;
  }
  res.status = 200;
  res.set("Content-Type", "audio/ogg");
  res.stream = [tap = std::move(tap.value())](const ContextPtr& ctx, BodyWriter& out) {
    OggOpusWriter ogg(1, randomOggSerial());
    if (!out.write(ogg.headers()).ok()) return;
    while (auto pkt = tap->take(ctx)) {
      if (!out.write(ogg.packet(pkt->Data, pkt->Duration)).ok()) return;
    }
    if (!ctx->done()) (void)out.write(ogg.end());
  };
}

template <class B>
void BasicWeb<B>::log(const ContextPtr&, const Request&, Response& res) const {
  res.status = 200;
  res.setContent(logFile ? logFile->tail(kLogPageLines) : std::string(),
                 "text/plain; charset=utf-8");
}

template <class B>
void BasicWeb<B>::pair(const ContextPtr& ctx, const Request& req, Response& res) const {
  Turns::Turn turn = slow->pairings.take();
  if (!turn) {
    back(res, kPairingBusy);
    return;
  }
  auto [limited, cancel] = Context::withTimeout(ctx, kPairLimit);
  std::string code(trimSpace(formValue(req, "code")));
  Error err = bridge.Pair(limited, code);
  cancel();
  back(res, err.ok() ? "Paired." : err.message());
}

template <class B>
void BasicWeb<B>::device(const ContextPtr&, const Request& req, Response& res) const {
  std::string name(trimSpace(formValue(req, "device")));
  Error err = bridge.store().Update([&](Config& c) { c.Device = name; });
  if (!err.ok()) {
    back(res, err.message());
    return;
  }
  bridge.Nudge();
  back(res, "Saved.");
}

template <class B>
void BasicWeb<B>::orbel(const ContextPtr&, const Request& req, Response& res) const {
  auto address = parseOrbelAddress(formValue(req, "orbel"));
  if (!address) {
    back(res, "Enter Orbel's address, starting https://");
    return;
  }
  // A failed save still leaves the address in force until the program stops.
  (void)bridge.store().Update([&](Config& c) { c.Orbel = *address; });
  back(res, "Saved.");
}

template <class B>
void BasicWeb<B>::unpair(const ContextPtr&, const Request&, Response& res) const {
  (void)bridge.store().Update([](Config& c) {
    c.Token.clear();
    c.Church.clear();
  });
  bridge.Nudge();
  back(res, "This computer is no longer the church's comms bridge.");
}

template <class B>
void BasicWeb<B>::allowPhones(const ContextPtr&, const Request&, Response& res) const {
  Error err = bridge.allowPhones();
  if (!err.ok()) {
    back(res, err.message());
    return;
  }
  // The firewall has been asked again: what it still finds, if anything.
  const std::string still = bridge.Status().FirewallText;
  back(res, still.empty() ? kPhonesAllowed : still);
}

}  // namespace ambrel

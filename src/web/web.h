// The settings server: the access guard, the six routes and their handlers.
//
// Start-up makes one Web for the bridge and calls install once on its HTTP
// server, before it listens. Each request then runs on one of the server's
// threads; the handlers keep no state and take no lock of their own.
#pragma once

#include <httplib.h>

#include <array>
#include <chrono>
#include <string>

#include "base/context.h"
#include "capture/devices.h"
#include "cloud/bridge.h"
#include "web/guard.h"
#include "web/page.h"
#include "web/url.h"

namespace ambrel {

// How long a pairing from the page may take.
inline constexpr auto kPairLimit = std::chrono::seconds(30);

// The handlers, bound to a bridge controller B: Bridge in the program, a
// stand-in with the same operations (GetStatus, Pair, Nudge, store) in tests.
// A BasicWeb is a plain value: copy it freely.
template <class B>
struct BasicWeb {
  B& bridge;  // not owned; lives as long as the program

  // Sets the guard, the routes and their handlers on server. Each request
  // runs under a child of requests (cancel it to cut short pairings and
  // device listings in progress, such as at shutdown). Call once, before
  // listening; it also parses the page template.
  void install(httplib::Server& server, ContextPtr requests = Context::background()) const;

  // GET "/": the settings page.
  void page(const ContextPtr& ctx, const httplib::Request& req, httplib::Response& res) const;
  // GET "/status.json": the status snapshot as JSON.
  void status(const ContextPtr& ctx, const httplib::Request& req, httplib::Response& res) const;
  // POST "/pair", "/device", "/orbel", "/unpair": the form actions; each
  // answers with back().
  void pair(const ContextPtr& ctx, const httplib::Request& req, httplib::Response& res) const;
  void device(const ContextPtr& ctx, const httplib::Request& req, httplib::Response& res) const;
  void orbel(const ContextPtr& ctx, const httplib::Request& req, httplib::Response& res) const;
  void unpair(const ContextPtr& ctx, const httplib::Request& req, httplib::Response& res) const;
};

using Web = BasicWeb<Bridge>;
extern template struct BasicWeb<Bridge>;

// ---------------------------------------------------------------------------

template <class B>
void BasicWeb<B>::install(httplib::Server& server, ContextPtr requests) const {
  using Action = void (BasicWeb::*)(const ContextPtr&, const httplib::Request&,
                                    httplib::Response&) const;
  struct Entry {
    Route route;
    Action action;
  };
  static constexpr Entry table[] = {
      {{"GET", "/"}, &BasicWeb::page},        {{"GET", "/status.json"}, &BasicWeb::status},
      {{"POST", "/pair"}, &BasicWeb::pair},   {{"POST", "/device"}, &BasicWeb::device},
      {{"POST", "/orbel"}, &BasicWeb::orbel}, {{"POST", "/unpair"}, &BasicWeb::unpair},
  };
  static constexpr auto routes = [] {
    std::array<Route, std::size(table)> out{};
    for (size_t i = 0; i < out.size(); ++i) out[i] = table[i].route;
    return out;
  }();

  loadPageTemplate();
  server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    return guard(routes, req, res);
  });
  for (const Entry& e : table) {
    // The router matches paths as regular expressions: keep them literal.
    std::string pattern;
    for (char c : e.route.path) {
      if (std::string_view(".[]{}()*+?^$|\\").find(c) != std::string_view::npos) pattern += '\\';
      pattern += c;
    }
    auto handler = [web = *this, action = e.action, requests](const httplib::Request& req,
                                                              httplib::Response& res) {
      auto [ctx, cancel] = Context::withCancel(requests);
      (web.*action)(ctx, req, res);
      cancel();
    };
    if (e.route.method == "GET") {
      server.Get(pattern, handler);
    } else {
      server.Post(pattern, handler);
    }
  }
}

template <class B>
void BasicWeb<B>::page(const ContextPtr& ctx, const httplib::Request& req,
                       httplib::Response& res) const {
  PageValues v;
  auto devices = AudioDevices(ctx);
  if (devices.ok()) {
    v.Devices = std::move(devices.value());
  } else {
    v.DeviceListError = devices.error().message();
  }
  v.S = bridge.GetStatus();
  v.Msg = queryValue(req, "msg");
  res.status = 200;
  res.set_content(renderPage(v), "text/html; charset=utf-8");
}

template <class B>
void BasicWeb<B>::status(const ContextPtr&, const httplib::Request&,
                         httplib::Response& res) const {
  res.status = 200;
  res.set_content(statusJSON(bridge.GetStatus()), "application/json");
}

template <class B>
void BasicWeb<B>::pair(const ContextPtr& ctx, const httplib::Request& req,
                       httplib::Response& res) const {
  auto [limited, cancel] = Context::withTimeout(ctx, kPairLimit);
  std::string code(trimSpace(formValue(req, "code")));
  Error err = bridge.Pair(limited, code);
  cancel();
  back(res, err ? err.message() : "Paired.");
}

template <class B>
void BasicWeb<B>::device(const ContextPtr&, const httplib::Request& req,
                         httplib::Response& res) const {
  std::string name(trimSpace(formValue(req, "device")));
  Error err = bridge.store().Update([&](Config& c) { c.Device = name; });
  if (err) {
    back(res, err.message());
    return;
  }
  bridge.Nudge();
  back(res, "Saved.");
}

template <class B>
void BasicWeb<B>::orbel(const ContextPtr&, const httplib::Request& req,
                        httplib::Response& res) const {
  auto address = orbelAddress(formValue(req, "orbel"));
  if (!address) {
    back(res, "Enter Orbel's address, starting https://");
    return;
  }
  // A failed save still leaves the address in force until the program stops.
  (void)bridge.store().Update([&](Config& c) { c.Orbel = *address; });
  back(res, "Saved.");
}

template <class B>
void BasicWeb<B>::unpair(const ContextPtr&, const httplib::Request&,
                         httplib::Response& res) const {
  (void)bridge.store().Update([](Config& c) {
    c.Token.clear();
    c.Church.clear();
  });
  bridge.Nudge();
  back(res, "This computer is no longer the church's comms bridge.");
}

}  // namespace ambrel

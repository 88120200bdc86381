/*
 * Turns the bridge's pairing and heartbeat calls into JSON POSTs and their answers into records.
 * Pair and Heartbeat each build a URL and a body and hand them to post, which sends them, sorts
 * the answer by status and passes a successful body to the decodeJSON overload for the type
 * wanted. Errors travel back unchanged, so a caller sees the transport's, the decoder's or Orbel's
 * own text. Nothing is kept between calls: the address, token and settings come in with each one.
 */
#include "cloud/orbel.h"

#include <fmt/format.h>

#include <chrono>
#include <limits>

namespace ambrel {

const Error errNotPaired("not paired");

namespace {

using namespace std::chrono_literals;

// Allowed for one whole exchange when the caller gives no client.
constexpr auto kRequestLimit = 20s;

Json channelsJSON(const std::vector<DanteChannel>& channels) {
  // Starts as an array so that an empty channel list is sent as [] and not as null.
  Json list = Json::array();
  for (const auto& ch : channels) {
    Json item = Json::object();
    item["n"] = ch.N;
    item["name"] = ch.Name;
    list.push_back(std::move(item));
  }
  return list;
}

Error notAnObject(const Json& j, const char* record) {
  return Error(fmt::format("json: cannot unmarshal {} into {}", jsonTypeName(j), record));
}

Error decodeFeed(const Json& j, FeedPlan& out) {
  // A null feed is no error: out keeps its defaults, and decodeJSON still adds it to the list.
  if (j.is_null()) return Error();
  if (!j.is_object()) return notAnObject(j, "FeedPlan");
  JsonReader r(j, JsonReader::Strict, "FeedPlan");
  r.text("feedId", out.FeedID);
  // Any integer is taken: one that is no channel fails its feed alone, when
  // the publisher starts it.
  if (const Json* n = r.member("danteChannel");
      n && n->is_number_unsigned() &&
      n->get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) {
    // A number past the int64_t range, such as 9223372036854775808, doesn't fit DanteChannel, so
    // its digits are kept as text; 2 takes the other branch.
    out.DanteChannelBeyond = n->dump();
  } else {
    r.integer("danteChannel", out.DanteChannel);
  }
  r.text("label", out.Label)
      .text("room", out.Room)
      .text("token", out.Token)
      .text("closesAt", out.ClosesAt);
  return r.error();
}

}  // namespace

std::string orbelCallURL(const std::string& base, const std::string& call) {
  auto end = base.find_last_not_of('/');
  // A base of "a//" has its last other character at 0, so one character is kept; an empty or
  // all-slash base leaves just the path.
  std::string trimmed = end == std::string::npos ? "" : base.substr(0, end + 1);
  return trimmed + "/account/api/comms/bridge/" + call;
}

Json reportJSON(const Report& r) {
  Json j = Json::object();
  j["url"] = r.URL;
  j["deviceName"] = r.DeviceName;
  j["channels"] = channelsJSON(r.Channels);
  return j;
}

Json pairRequestJSON(const std::string& code, const Config& settings, const Report& r) {
  Json j = Json::object();
  j["apiKey"] = settings.APIKey;
  j["apiSecret"] = settings.APISecret;
  j["channels"] = channelsJSON(r.Channels);
  j["code"] = code;
  j["deviceName"] = r.DeviceName;
  j["url"] = r.URL;
  return j;
}

Error decodeJSON(const Json& j, Paired& out) {
  if (j.is_null()) return Error();
  if (!j.is_object()) return notAnObject(j, "Paired");
  JsonReader r(j, JsonReader::Strict, "Paired");
  r.text("token", out.Token).text("bridgeId", out.BridgeID).text("church", out.Church);
  if (r.failed()) return r.error();
  // The token goes into the Authorization header of every heartbeat.
  if (!validToken(out.Token))
    return Error("json: cannot unmarshal string into Paired.token: not a valid token");
  return Error();
}

Error decodeJSON(const Json& j, Plan& out) {
  if (j.is_null()) return Error();
  if (!j.is_object()) return notAnObject(j, "Plan");
  JsonReader r(j, JsonReader::Strict, "Plan");
  const Json* feeds = r.member("feeds");
  if (!feeds) return Error();
  if (!feeds->is_array()) {
    r.fail("feeds", *feeds, "[]FeedPlan");
    return r.error();
  }
  // Feeds are gathered aside and moved into out at the end, so one bad feed fails the whole answer
  // and leaves out as it was. An answer without "feeds" succeeds with the list untouched, which
  // Heartbeat returns as an empty one.
  std::vector<FeedPlan> list;
  for (const Json& item : *feeds) {
    FeedPlan f;
    if (Error err = decodeFeed(item, f); !err.ok()) return err;
    list.push_back(std::move(f));
  }
  out.Feeds = std::move(list);
  return Error();
}

Error Orbel::post(const ContextPtr& ctx, const std::string& address, const std::string& token,
                  const Json& body, const std::function<Error(const Json&)>& decode) const {
  HttpRequest req;
  req.method = "POST";
  req.url = address;
  req.body = compactJSON(body);
  req.headers.emplace_back("Content-Type", "application/json");
  if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);

  std::shared_ptr<const HttpClient> client = Client;
  if (!client) client = std::make_shared<const HttpClient>(kRequestLimit);

  auto resp = client->send(ctx, req);
  if (!resp.ok()) return resp.error();

  if (resp->status == 401) return errNotPaired;
  if (resp->status < 300) {
    auto parsed = parseFirstJSON(resp->body);
    if (!parsed.ok()) return parsed.error();
    return decode(*parsed);
  }
  std::string text;
  // A body that can't be parsed is no error of its own here: text stays empty, and a 502 with an
  // empty body becomes "Orbel said 502".
  if (auto parsed = parseFirstJSON(resp->body); parsed.ok()) {
    JsonReader r(*parsed, JsonReader::Keep, "error answer");
    r.text("error", text);
  }
  if (text.empty()) text = fmt::format("Orbel said {}", resp->status);
  return Error(text);
}

Result<Paired> Orbel::Pair(const ContextPtr& ctx, const std::string& base, const std::string& code,
                           const Config& settings, const Report& report) const {
  Paired answer;
  // The empty token leaves out the Authorization header, since this call is what obtains a token.
  if (Error err = post(ctx, orbelCallURL(base, "pair"), "", pairRequestJSON(code, settings, report),
                       answer);
      !err.ok())
    return err;
  return answer;
}

Result<std::vector<FeedPlan>> Orbel::Heartbeat(const ContextPtr& ctx, const std::string& base,
                                               const std::string& token,
                                               const Report& report) const {
  Plan plan;
  if (Error err = post(ctx, orbelCallURL(base, "heartbeat"), token, reportJSON(report), plan);
      !err.ok())
    return err;
  return std::move(plan.Feeds);
}

}  // namespace ambrel

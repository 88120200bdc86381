#include "platform/http.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <mutex>

#include "base/http_status.h"
#include "base/strings.h"

namespace ambrel {

namespace {

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What libcurl hands back while a transfer runs.
struct Collected {
  std::string reason;  // of the latest status line
  HttpHeaders headers;
  std::string body;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  static_cast<Collected*>(user)->body.append(data, size * count);
  return size * count;
}

// Called once per header line, for every answer on the way (an interim
// "100 Continue" or a redirect included); a status line starts a new answer.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* c = static_cast<Collected*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    c->headers.clear();
    c->reason.clear();
    // "HTTP/1.1 404 Not Found": the phrase is what follows the code.
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      auto rest = line.substr(sp + 1);
      auto sp2 = rest.find(' ');
      if (sp2 != std::string_view::npos) c->reason = std::string(trim(rest.substr(sp2 + 1)));
    }
    return size * count;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    c->headers.emplace_back(std::string(trim(line.substr(0, colon))),
                            std::string(trim(line.substr(colon + 1))));
  }
  return size * count;
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// One easy handle inside its own multi handle, so that the wait for network
// events can be woken when the context ends.
class Transfer {
 public:
  Transfer() : easy_(curl_easy_init()), multi_(curl_multi_init()) {}
  ~Transfer() {
    if (added_) curl_multi_remove_handle(multi_.get(), easy_.get());
  }
  bool valid() const { return easy_ && multi_; }
  CURL* easy() const { return easy_.get(); }
  CURLM* multi() const { return multi_.get(); }
  CURLMcode start() {
    CURLMcode mc = curl_multi_add_handle(multi_.get(), easy_.get());
    added_ = mc == CURLM_OK;
    return mc;
  }

 private:
  std::unique_ptr<CURL, EasyDeleter> easy_;
  std::unique_ptr<CURLM, MultiDeleter> multi_;
  bool added_ = false;
};

}  // namespace

std::string HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return v;
  }
  return "";
}

HttpClient::HttpClient(Clock::duration limit) : limit_(limit) {
  initCurlOnce();
}

Result<HttpResponse> HttpClient::send(const ContextPtr& ctx, const HttpRequest& req) const {
  if (ctx->done()) return ctx->err();

  // Everything libcurl points into is declared before the handles, so that
  // it outlives them.
  char errbuf[CURL_ERROR_SIZE] = {};
  Collected got;
  std::unique_ptr<curl_slist, ListDeleter> headerList;
  Transfer t;
  if (!t.valid()) return Error("can't start an HTTP request");
  CURL* h = t.easy();

  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
#if LIBCURL_VERSION_NUM >= 0x075700
  // A transfer dropped while a name lookup is still running leaves the
  // lookup thread behind to finish on its own, instead of waiting for it.
  curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);
#endif
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  // Neither http_proxy, https_proxy nor ALL_PROXY: the empty proxy turns
  // the proxy off, and "*" exempts every host should one still apply.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  if (req.maxRedirects > 0) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(req.maxRedirects));
    // Never from https down to http: plain http only when the start was.
    const bool fromHTTP = req.url.size() >= 7 && equalFold(req.url.substr(0, 7), "http://");
#if LIBCURL_VERSION_NUM >= 0x075500
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, fromHTTP ? "http,https" : "https");
#else
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS,
                     fromHTTP ? CURLPROTO_HTTP | CURLPROTO_HTTPS : CURLPROTO_HTTPS);
#endif
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &got);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &got);

  if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (req.method == "POST" || !req.body.empty()) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  auto addHeader = [&](const std::string& line) {
    curl_slist* l = curl_slist_append(headerList.get(), line.c_str());
    if (l) {
      (void)headerList.release();
      headerList.reset(l);
    }
  };
  bool hasExpect = false;
  for (const auto& [name, value] : req.headers) {
    if (equalFold(name, "Expect")) hasExpect = true;
    // libcurl sends "Name;" as a header with an empty value.
    addHeader(value.empty() ? name + ";" : name + ": " + value);
  }
  // Without this libcurl may hold a larger body back for a second, waiting
  // for a "100 Continue" that many servers never send.
  if (!req.body.empty() && !hasExpect) addHeader("Expect:");
  if (headerList) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headerList.get());

  if (limit_ > Clock::duration::zero()) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit_).count();
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(ms, 1)));
  }

  if (CURLMcode mc = t.start(); mc != CURLM_OK) return Error(curl_multi_strerror(mc));
  // Declared after t so that it is gone before the multi handle is freed.
  auto wake = ctx->onDone([m = t.multi()] { curl_multi_wakeup(m); });

  int running = 1;
  for (;;) {
    CURLMcode mc = curl_multi_perform(t.multi(), &running);
    if (mc != CURLM_OK) return Error(curl_multi_strerror(mc));
    if (running == 0) break;
    if (ctx->done()) return ctx->err();
    // Returns on network activity, at libcurl's next timer, or on a wakeup.
    mc = curl_multi_poll(t.multi(), nullptr, 0, 1000, nullptr);
    if (mc != CURLM_OK) return Error(curl_multi_strerror(mc));
  }

  CURLcode code = CURLE_OK;
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(t.multi(), &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) code = msg->data.result;
  }
  if (code != CURLE_OK) {
    if (ctx->done()) return ctx->err();
    if (code == CURLE_OPERATION_TIMEDOUT && limit_ > Clock::duration::zero())
      return Error("request timed out after " + describeLimit(limit_));
    std::string text(trim(errbuf));
    if (text.empty()) text = curl_easy_strerror(code);
    return Error(text);
  }

  HttpResponse resp;
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  resp.status = static_cast<int>(status);
  std::string reason = got.reason.empty() ? reasonFor(resp.status) : got.reason;
  resp.statusText =
      reason.empty() ? std::to_string(resp.status) : fmt::format("{} {}", resp.status, reason);
  resp.headers = std::move(got.headers);
  resp.body = std::move(got.body);
  return resp;
}

}  // namespace ambrel

// Touches each library once and prints what it saw; exits non-zero at the
// first thing that does not work.
#include <agent.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <gio/gio.h>
#include <glib.h>
#include <google/protobuf/stubs/common.h>
#include <httplib.h>
#include <kainjow/mustache.hpp>
#include <nlohmann/json.hpp>
#include <ogg/ogg.h>
#include <opus.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <re2/re2.h>
#include <srtp2/srtp.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/version.hpp>

#include <cstdio>
#include <cstring>
#include <string>

// Exercises one library after another with a tiny real task, so that a library that links but does
// not work shows up as a FAIL line. Each check boils its outcome down to a bool and passes it to
// report, which prints a line and counts failures here. A failed check does not stop the later
// ones; main turns the count into the exit status at the end. The checks share nothing but this
// counter.
static int failures = 0;

// The detail is built by the caller before the outcome is known, so it has to be printable for a
// failed check too.
static void report(const char* what, bool ok, const std::string& detail) {
  std::printf("%-10s %s %s\n", what, ok ? "ok  " : "FAIL", detail.c_str());
  if (!ok) failures++;
}

int main() {
  // Unbuffered, so that if a library crashes the process, the lines of the checks before it are
  // already out.
  std::setvbuf(stdout, nullptr, _IONBF, 0);

  // OpenSSL: a digest and a TLS context.
  {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // The SHA-256 of "abc" is 32 bytes long and begins with 0xba.
    bool ok =
        EVP_Digest("abc", 3, md, &len, EVP_sha256(), nullptr) == 1 && len == 32 && md[0] == 0xba;
    SSL_CTX* ctx = SSL_CTX_new(DTLS_method());
    ok = ok && ctx != nullptr;
    SSL_CTX_free(ctx);
    report("openssl", ok, OpenSSL_version(OPENSSL_VERSION));
  }

  // GLib: a main context that runs one idle callback.
  {
    GMainContext* context = g_main_context_new();
    int ran = 0;
    GSource* idle = g_idle_source_new();
    g_source_set_callback(
        idle,
        [](gpointer data) -> gboolean {
          ++*static_cast<int*>(data);
          return G_SOURCE_REMOVE;
        },
        &ran, nullptr);
    // Attaching takes a reference of its own, so the creator's can be dropped right after.
    g_source_attach(idle, context);
    g_source_unref(idle);
    // FALSE means do not block: the first pass runs the callback, which removes its source, and
    // the next finds nothing to dispatch and ends the loop with ran at 1.
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_unref(context);
    report("glib", ran == 1,
           fmt::format("{}.{}.{}", glib_major_version, glib_minor_version, glib_micro_version));
  }

  // GIO: an address parsed.
  {
    GInetAddress* address = g_inet_address_new_from_string("127.0.0.1");
    gchar* text = address ? g_inet_address_to_string(address) : nullptr;
    report("gio", text && std::strcmp(text, "127.0.0.1") == 0, text ? text : "no address");
    g_free(text);
    if (address) g_object_unref(address);
  }

  // libnice: an agent with one stream, then freed.
  {
    GMainContext* context = g_main_context_new();
    NiceAgent* agent = nice_agent_new(context, NICE_COMPATIBILITY_RFC5245);
    // Stream ids start at 1, so 0 can stand for both a failed call and a missing agent.
    guint stream = agent ? nice_agent_add_stream(agent, 1) : 0;
    report("libnice", agent && stream > 0, fmt::format("stream {}", stream));
    if (agent) g_object_unref(agent);
    g_main_context_unref(context);
  }

  // libsrtp2.
  {
    srtp_err_status_t status = srtp_init();
    report("libsrtp2", status == srtp_err_status_ok, srtp_get_version_string());
    srtp_shutdown();
  }

  // libcurl: Schannel is its TLS.
  {
    curl_global_init(CURL_GLOBAL_ALL);
    curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    // ssl_version is null in a curl built without TLS, and a std::string must not be made from
    // null.
    std::string tls = info->ssl_version ? info->ssl_version : "none";
    CURL* easy = curl_easy_init();
    report("curl", easy && tls.find("Schannel") != std::string::npos, curl_version());
    curl_easy_cleanup(easy);
    curl_global_cleanup();
  }

  // RE2.
  {
    int channels = 0;
    // The match may start anywhere: 48000 is passed over because " Hz" follows it, and 64 is
    // parsed into channels.
    bool ok = RE2::PartialMatch("Stream #0:0: Audio: pcm_s16le, 48000 Hz, 64 channels",
                                R"((\d+) channels)", &channels);
    report("re2", ok && channels == 64, fmt::format("{} channels", channels));
  }

  // libogg: one page out of one packet.
  {
    ogg_stream_state stream;
    ogg_stream_init(&stream, 1234);
    unsigned char payload[] = "OpusHead";
    ogg_packet packet{};
    packet.packet = payload;
    // The length of the text without the array's closing NUL.
    packet.bytes = 8;
    packet.b_o_s = 1;
    ogg_stream_packetin(&stream, &packet);
    ogg_page page;
    // Flush forces out a page however little it holds: 27 header bytes, one lacing value and 8 of
    // payload make 36.
    bool ok = ogg_stream_flush(&stream, &page) != 0 && ogg_page_serialno(&page) == 1234 &&
              ogg_page_bos(&page);
    report("ogg", ok, fmt::format("page of {} bytes", page.header_len + page.body_len));
    ogg_stream_clear(&stream);
  }

  // libopus: one packet of Opus silence decoded.
  {
    int err = OPUS_OK;
    OpusDecoder* dec = opus_decoder_create(8000, 1, &err);
    float pcm[960];
    const unsigned char silence[] = {0xF8, 0xFF, 0xFE};
    // The packet lasts 20 ms, which is 160 samples at 8000 Hz; 960 leaves room for the 120 ms an
    // Opus packet may last at most.
    const int n = dec ? opus_decode_float(dec, silence, 3, pcm, 960, 0) : -1;
    report("opus", err == OPUS_OK && n == 160, fmt::format("{}, {} samples", opus_get_version_string(), n));
    if (dec) opus_decoder_destroy(dec);
  }

  // protobuf-lite.
  {
    // Aborts the process if headers and library do not match, so reaching the report is itself the
    // pass.
    GOOGLE_PROTOBUF_VERIFY_VERSION;
    report("protobuf", true, google::protobuf::internal::VersionString(GOOGLE_PROTOBUF_VERSION));
    google::protobuf::ShutdownProtobufLibrary();
  }

  // fmt, nlohmann-json, mustache, cpp-httplib, Boost.
  report("fmt", fmt::format("{:>5}|{:.2f}", "ab", 3.14159) == "   ab|3.14",
         fmt::format("{}", FMT_VERSION));
  {
    auto j = nlohmann::json::parse(R"({"channels": [1, 2, 3]})");
    report("json", j["channels"].size() == 3, j.dump());
  }
  {
    kainjow::mustache::mustache page{"Hello {{name}}"};
    std::string out = page.render({"name", "church"});
    report("mustache", out == "Hello church", out);
  }
  {
    httplib::Server server;
    server.Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("ok", "text/plain");
    });
    report("httplib", server.is_valid(), "server made");
  }
  {
    boost::asio::io_context io;
    boost::asio::steady_timer timer(io, std::chrono::milliseconds(1));
    bool fired = false;
    timer.async_wait([&](const boost::system::error_code& ec) { fired = !ec; });
    // Returns once the timer's handler has run, so fired is settled before it is read; the wait
    // must be queued first, or run would return at once.
    io.run();
    boost::beast::http::request<boost::beast::http::string_body> req{boost::beast::http::verb::get,
                                                                     "/", 11};
    report("boost", fired && req.target() == "/", BOOST_LIB_VERSION);
  }

  std::printf("%s\n", failures ? "some checks failed" : "all libraries work");
  return failures ? 1 : 0;
}

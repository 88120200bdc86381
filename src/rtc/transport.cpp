#include "rtc/transport.h"

#include <gio/gio.h>
#include <glib.h>
#include <nice/agent.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/srtp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <srtp2/srtp.h>

#include <fmt/format.h>

#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/task.h"
#include "platform/system.h"
#include "rtc/rtp.h"

namespace ambrel::rtc {

using namespace std::chrono_literals;

namespace {

// The largest datagram DTLS may send, and the largest RTP packet we write.
constexpr int kMtu = 1200;
constexpr size_t kMaxPacket = 1500;
constexpr auto kFirstReport = 1s;
constexpr auto kReportPeriod = 5s;
// How long the signalling connection has to explain a DTLS close.
constexpr std::chrono::milliseconds kCloseGrace = 2s;
// How long our self-signed certificate is used before a new one is made.
constexpr auto kIdentityLifetime = std::chrono::hours(24 * 7);
// Descriptors that must be free before an ICE agent is made: one for its
// stream's event loop, and room to spare.
constexpr int kDescriptorsForAgent = 4;

template <typename T>
T randomValue() {
  T v{};
  RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
  return v;
}

std::string randomToken(size_t n) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string s(n, '\0');
  std::vector<unsigned char> bytes(n);
  RAND_bytes(bytes.data(), int(n));
  for (size_t i = 0; i < n; ++i) s[i] = kAlphabet[bytes[i] % (sizeof kAlphabet - 1)];
  return s;
}

std::string opensslError() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// ---------------------------------------------------------------------------
// The one GLib main-loop thread of every transport.

class GLoop {
 public:
  static GLoop& get() {
    static GLoop loop;
    return loop;
  }
  GMainContext* context() const { return ctx_; }
  bool onLoop() const { return std::this_thread::get_id() == thread_.get_id(); }

  // Runs fn on the loop thread, in the order posted; once the loop has
  // ended (the program is exiting), on this thread at once.
  void post(std::function<void()> fn) {
    std::unique_lock lock(mu_);
    if (stopped_) {
      lock.unlock();
      runTask("media", fn);
      return;
    }
    GSource* src = g_idle_source_new();
    g_source_set_priority(src, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        src,
        [](gpointer data) -> gboolean {
          runTask("media", *static_cast<std::function<void()>*>(data));
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(fn)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    g_source_attach(src, ctx_);
    g_source_unref(src);
  }

  // Runs fn on the loop thread and waits for it (at once when already there).
  void runSync(const std::function<void()>& fn) {
    if (onLoop()) return fn();
    std::promise<void> done;
    post([&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  }

  // At exit: ends the loop thread, then runs what was posted and not yet
  // run, so that no runSync waits for ever.
  ~GLoop() {
    g_main_loop_quit(loop_);
    if (thread_.joinable()) thread_.join();
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    while (g_main_context_iteration(ctx_, FALSE)) {
    }
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
  }

 private:
  GLoop() : ctx_(g_main_context_new()), loop_(g_main_loop_new(ctx_, FALSE)) {
    thread_ = std::thread([this] {
      runTask("media loop", [this] {
        g_main_context_push_thread_default(ctx_);
        g_main_loop_run(loop_);
        g_main_context_pop_thread_default(ctx_);
      });
    });
  }

  std::mutex mu_;
  bool stopped_ = false;  // guarded by mu_: the loop thread has ended
  GMainContext* ctx_;
  GMainLoop* loop_;
  std::thread thread_;
};

// ---------------------------------------------------------------------------
// Our DTLS identity: a self-signed P-256 certificate in a DTLS context that
// offers SRTP_AES128_CM_SHA1_80, shared by every transport for a while.

struct DtlsIdentity {
  SSL_CTX* ctx = nullptr;
  std::string fingerprint;  // sha-256, "AB:CD:..."
  Clock::time_point made;
  ~DtlsIdentity() {
    if (ctx) SSL_CTX_free(ctx);
  }
};

std::string hexFingerprint(const unsigned char* md, unsigned len) {
  std::string s;
  for (unsigned i = 0; i < len; ++i) {
    if (i) s += ':';
    s += fmt::format("{:02X}", md[i]);
  }
  return s;
}

Result<std::shared_ptr<DtlsIdentity>> makeIdentity() {
  auto id = std::make_shared<DtlsIdentity>();
  id->made = Clock::now();
  struct Owned {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    ~Owned() {
      EVP_PKEY_free(key);
      X509_free(cert);
    }
  } o;
  o.key = EVP_EC_gen("P-256");
  o.cert = X509_new();
  if (!o.key || !o.cert) return Error("can't make a media certificate: " + opensslError());
  X509_set_version(o.cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(o.cert), long(randomValue<uint32_t>() >> 1));
  X509_gmtime_adj(X509_getm_notBefore(o.cert), -24 * 3600);
  X509_gmtime_adj(X509_getm_notAfter(o.cert), 30 * 24 * 3600);
  X509_set_pubkey(o.cert, o.key);
  X509_NAME* name = X509_get_subject_name(o.cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("ambrel"), -1, -1, 0);
  X509_set_issuer_name(o.cert, name);
  if (X509_sign(o.cert, o.key, EVP_sha256()) == 0) {
    return Error("can't sign the media certificate: " + opensslError());
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  X509_digest(o.cert, EVP_sha256(), md, &len);
  id->fingerprint = hexFingerprint(md, len);

  id->ctx = SSL_CTX_new(DTLS_method());
  if (!id->ctx) return Error("can't set up DTLS: " + opensslError());
  SSL_CTX_set_min_proto_version(id->ctx, DTLS1_2_VERSION);
  if (SSL_CTX_use_certificate(id->ctx, o.cert) != 1 ||
      SSL_CTX_use_PrivateKey(id->ctx, o.key) != 1 ||
      SSL_CTX_set_tlsext_use_srtp(id->ctx, "SRTP_AES128_CM_SHA1_80") != 0) {
    return Error("can't set up DTLS: " + opensslError());
  }
  // The peer's certificate is self-signed; it is checked against the
  // fingerprint of the answer once the handshake is done.
  SSL_CTX_set_verify(id->ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                     [](int, X509_STORE_CTX*) { return 1; });
  return id;
}

Result<std::shared_ptr<DtlsIdentity>> currentIdentity() {
  static std::mutex mu;
  static std::shared_ptr<DtlsIdentity> current;
  std::lock_guard lock(mu);
  if (!current || Clock::now() - current->made > kIdentityLifetime) {
    auto made = makeIdentity();
    if (!made.ok()) return made.error();
    current = *made;
  }
  return current;
}

// Starts libsrtp once.
Error initSrtp() {
  static Error err = [] {
    srtp_err_status_t s = srtp_init();
    return s == srtp_err_status_ok ? Error()
                                   : Error(fmt::format("can't start SRTP (error {})", int(s)));
  }();
  return err;
}

// A BIO that keeps datagram boundaries: each write of DTLS is one datagram
// to send, and a read returns the one datagram being handled.
struct DatagramBio {
  const uint8_t* in = nullptr;
  size_t inSize = 0;
  std::vector<std::string> out;

  static BIO_METHOD* method() {
    static BIO_METHOD* m = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "datagram");
      BIO_meth_set_write(m, [](BIO* b, const char* data, int len) {
        BIO_clear_retry_flags(b);
        static_cast<DatagramBio*>(BIO_get_data(b))->out.emplace_back(data, size_t(len));
        return len;
      });
      BIO_meth_set_read(m, [](BIO* b, char* buf, int len) {
        BIO_clear_retry_flags(b);
        auto* self = static_cast<DatagramBio*>(BIO_get_data(b));
        if (self->inSize == 0) {
          BIO_set_retry_read(b);
          return -1;
        }
        size_t n = std::min(size_t(len), self->inSize);
        std::memcpy(buf, self->in, n);
        self->in = nullptr;
        self->inSize = 0;
        return int(n);
      });
      BIO_meth_set_ctrl(m, [](BIO* b, int cmd, long, void*) -> long {
        switch (cmd) {
          case BIO_CTRL_FLUSH:
            return 1;
          case BIO_CTRL_DGRAM_QUERY_MTU:
            return kMtu;
          case BIO_CTRL_PENDING:
            return long(static_cast<DatagramBio*>(BIO_get_data(b))->inSize);
          default:
            return 0;
        }
      });
      BIO_meth_set_create(m, [](BIO* b) {
        BIO_set_init(b, 1);
        return 1;
      });
      return m;
    }();
    return m;
  }
};

// The local address the system would send from to reach ip, or "".
std::string routeSource(const std::string& ip) {
  GInetAddress* addr = g_inet_address_new_from_string(ip.c_str());
  if (addr == nullptr) return "";
  std::string out;
  GSocketFamily family = g_inet_address_get_family(addr);
  if (!g_inet_address_get_is_link_local(addr)) {
    GSocket* sock = g_socket_new(family, G_SOCKET_TYPE_DATAGRAM, G_SOCKET_PROTOCOL_UDP, nullptr);
    GSocketAddress* peer = g_inet_socket_address_new(addr, 9);
    if (sock && g_socket_connect(sock, peer, nullptr, nullptr)) {
      if (GSocketAddress* local = g_socket_get_local_address(sock, nullptr)) {
        gchar* text = g_inet_address_to_string(
            g_inet_socket_address_get_address(G_INET_SOCKET_ADDRESS(local)));
        out = text;
        g_free(text);
        g_object_unref(local);
      }
    }
    g_object_unref(peer);
    if (sock) {
      g_socket_close(sock, nullptr);
      g_object_unref(sock);
    }
  }
  g_object_unref(addr);
  return out;
}

const EVP_MD* digestNamed(const std::string& sdpName) {
  if (sdpName == "sha-1") return EVP_sha1();
  if (sdpName == "sha-224") return EVP_sha224();
  if (sdpName == "sha-256") return EVP_sha256();
  if (sdpName == "sha-384") return EVP_sha384();
  if (sdpName == "sha-512") return EVP_sha512();
  return nullptr;
}

bool sameFingerprint(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) ==
                  std::toupper(static_cast<unsigned char>(y));
         });
}

}  // namespace

// ---------------------------------------------------------------------------

struct MediaTransport::Impl : std::enable_shared_from_this<Impl> {
  Events events;
  OfferParams offer;
  std::shared_ptr<DtlsIdentity> identity;
  GLoop& loop = GLoop::get();

  // GLib thread only.
  NiceAgent* agent = nullptr;  // owned
  guint stream = 0;
  bool gathered = false;
  std::vector<std::string> unplaced;  // remote candidates before gathering
  std::optional<Answer> answer;
  SSL* ssl = nullptr;  // owned, with bio
  DatagramBio bio;
  GSource* dtlsTimer = nullptr;   // owned
  GSource* closeGrace = nullptr;  // owned; see peerClosed
  bool handshakeDone = false;
  bool failed = false;
  srtp_t srtpIn = nullptr;  // owned

  // The writer's side, guarded by sendMu (the GLib thread takes it too).
  std::mutex sendMu;
  bool closed = false;
  bool dropping = false;     // the server closed DTLS: packets go nowhere
  Error broken;              // why writes fail, once closed or failed
  srtp_t srtpOut = nullptr;  // owned; set once DTLS is done
  // The selected pair's own UDP socket and the server's address on it, when
  // the pair is UDP: packets go straight there, without libnice's lock,
  // which every agent of the process shares. Owned references.
  GSocket* direct = nullptr;
  GSocketAddress* directTo = nullptr;
  std::optional<RtpStream> rtp;
  std::deque<std::vector<uint8_t>> backlog;
  Clock::time_point nextReport;

  // --- GLib thread ---

  void fail(const Error& err) {
    if (failed) return;
    failed = true;
    {
      std::lock_guard lock(sendMu);
      if (broken.ok()) broken = err;
    }
    if (events.failed) events.failed(err);
  }

  void placeCandidate(const std::string& cand) {
    if (agent == nullptr || failed) return;
    if (!gathered) {
      auto ip = candidateAddress(cand);
      std::string local = ip ? routeSource(*ip) : "";
      if (local.empty()) {
        unplaced.push_back(cand);
        return;
      }
      NiceAddress addr;
      nice_address_init(&addr);
      nice_address_set_from_string(&addr, local.c_str());
      nice_agent_add_local_address(agent, &addr);
      if (!nice_agent_gather_candidates(agent, stream)) {
        return fail(Error(fmt::format("can't open a media socket on {}", local)));
      }
      gathered = true;
      std::vector<std::string> earlier;
      earlier.swap(unplaced);
      for (const auto& c : earlier) setRemote(c);
    }
    setRemote(cand);
  }

  void setRemote(const std::string& cand) {
    std::string line = cand.starts_with("a=") ? cand : "a=" + cand;
    NiceCandidate* c = nice_agent_parse_remote_candidate_sdp(agent, stream, line.c_str());
    if (c == nullptr) return;  // a kind we don't speak (such as mDNS names)
    GSList list{c, nullptr};
    nice_agent_set_remote_candidates(agent, stream, 1, &list);
    nice_candidate_free(c);
  }

  static void onCandidate(NiceAgent* agent, NiceCandidate* cand, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (cand->stream_id != self->stream || !self->events.candidate) return;
    gchar* sdp = nice_agent_generate_local_candidate_sdp(agent, cand);
    if (sdp == nullptr) return;
    std::string text = sdp;
    g_free(sdp);
    if (text.starts_with("a=")) text.erase(0, 2);
    self->events.candidate(text);
  }

  static void onState(NiceAgent*, guint stream, guint, guint state, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (stream != self->stream) return;
    if (state == NICE_COMPONENT_STATE_FAILED) {
      self->fail(Error("the media connection to the media server failed"));
    } else if (state == NICE_COMPONENT_STATE_CONNECTED || state == NICE_COMPONENT_STATE_READY) {
      if (self->answer && self->answer->role == DtlsRole::kClient) self->startDtls();
    }
  }

  static void onSelectedPair(NiceAgent* agent, guint stream, guint component, NiceCandidate* local,
                             NiceCandidate* remote, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (stream != self->stream) return;
    GSocket* sock = nullptr;
    GSocketAddress* to = nullptr;
    if (local->transport == NICE_CANDIDATE_TRANSPORT_UDP &&
        remote->transport == NICE_CANDIDATE_TRANSPORT_UDP) {
      sock = nice_agent_get_selected_socket(agent, stream, component);
      sockaddr_storage sa{};
      nice_address_copy_to_sockaddr(&remote->addr, reinterpret_cast<sockaddr*>(&sa));
      gsize len = sa.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
      if (sock) to = g_socket_address_new_from_native(&sa, len);
    }
    self->setDirect(sock, to);
  }

  // Takes over both references (either may be null: then libnice sends).
  void setDirect(GSocket* sock, GSocketAddress* to) {
    if (!sock || !to) {
      if (sock) g_object_unref(sock);
      if (to) g_object_unref(to);
      sock = nullptr;
      to = nullptr;
    }
    std::lock_guard lock(sendMu);
    if (direct) g_object_unref(direct);
    if (directTo) g_object_unref(directTo);
    direct = sock;
    directTo = to;
  }

  static void onReceive(NiceAgent*, guint, guint, guint len, gchar* buf, gpointer data) {
    static_cast<Impl*>(data)->receive(reinterpret_cast<const uint8_t*>(buf), len);
  }

  void receive(const uint8_t* data, size_t size) {
    switch (classify(data, size)) {
      case PacketKind::kDtls:
        return receiveDtls(data, size);
      case PacketKind::kRtcp:
        return receiveRtcp(data, size);
      default:
        return;  // STUN is libnice's; nothing else is expected
    }
  }

  void startDtls() {
    if (ssl != nullptr || failed || !answer) return;
    ssl = SSL_new(identity->ctx);
    BIO* b = ssl ? BIO_new(DatagramBio::method()) : nullptr;
    if (b == nullptr) return fail(Error("can't set up DTLS: " + opensslError()));
    BIO_set_data(b, &bio);
    SSL_set_bio(ssl, b, b);
    SSL_set_options(ssl, SSL_OP_NO_QUERY_MTU);
    DTLS_set_link_mtu(ssl, kMtu);
    if (answer->role == DtlsRole::kServer) {
      SSL_set_accept_state(ssl);
    } else {
      SSL_set_connect_state(ssl);
      handshake();
    }
  }

  void receiveDtls(const uint8_t* data, size_t size) {
    if (failed) return;
    if (ssl == nullptr) startDtls();  // the peer's hello can beat our ICE news
    if (ssl == nullptr) return;
    bio.in = data;
    bio.inSize = size;
    if (!handshakeDone) {
      handshake();
    } else {
      uint8_t sink[2048];
      int n = SSL_read(ssl, sink, sizeof sink);
      if (n <= 0 && SSL_get_error(ssl, n) == SSL_ERROR_ZERO_RETURN) peerClosed();
      ERR_clear_error();
    }
    bio.in = nullptr;
    bio.inSize = 0;
    flushDtls();
  }

  // The server closed DTLS. It says why on the signalling connection (a
  // participant removed, the server stopping) an instant later, and that
  // reason is the one worth showing: packets are dropped meanwhile, and only
  // if the session is still going after a grace period does the transport
  // fail with its own words.
  void peerClosed() {
    if (closeGrace != nullptr || failed) return;
    {
      std::lock_guard lock(sendMu);
      dropping = true;
    }
    closeGrace = g_timeout_source_new(guint(kCloseGrace.count()));
    g_source_set_callback(
        closeGrace,
        [](gpointer data) -> gboolean {
          static_cast<Impl*>(data)->fail(Error("the media server closed the media connection"));
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(closeGrace, loop.context());
  }

  void flushDtls() {
    for (const auto& d : bio.out) {
      nice_agent_send(agent, stream, 1, guint(d.size()), d.data());
    }
    bio.out.clear();
  }

  void handshake() {
    int r = SSL_do_handshake(ssl);
    flushDtls();
    if (r == 1) {
      handshakeDone = true;
      stopTimer();
      return finishHandshake();
    }
    int e = SSL_get_error(ssl, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return armTimer();
    fail(Error("the DTLS handshake with the media server failed: " + opensslError()));
  }

  void stopTimer() {
    if (dtlsTimer == nullptr) return;
    g_source_destroy(dtlsTimer);
    g_source_unref(dtlsTimer);
    dtlsTimer = nullptr;
  }

  // Retransmissions of the handshake, at the times OpenSSL asks for.
  void armTimer() {
    stopTimer();
    timeval tv{};
    if (!DTLSv1_get_timeout(ssl, &tv)) return;
    guint ms = guint(tv.tv_sec * 1000 + tv.tv_usec / 1000);
    dtlsTimer = g_timeout_source_new(std::max(ms, 1u));
    g_source_set_callback(
        dtlsTimer,
        [](gpointer data) -> gboolean {
          auto* self = static_cast<Impl*>(data);
          if (DTLSv1_handle_timeout(self->ssl) < 0) {
            self->fail(Error("the DTLS handshake with the media server timed out"));
            return G_SOURCE_REMOVE;
          }
          self->flushDtls();
          self->loop.post([weak = self->weak_from_this()] {
            if (auto s = weak.lock(); s && s->ssl && !s->handshakeDone && !s->failed) s->armTimer();
          });
          return G_SOURCE_CONTINUE;
        },
        this, nullptr);
    g_source_attach(dtlsTimer, loop.context());
  }

  void finishHandshake() {
    X509* peer = SSL_get1_peer_certificate(ssl);
    const EVP_MD* md = digestNamed(answer->fingerprintHash);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    bool match = peer && md && X509_digest(peer, md, digest, &len) == 1 &&
                 sameFingerprint(hexFingerprint(digest, len), answer->fingerprint);
    X509_free(peer);
    if (!match) {
      return fail(
          Error("the media server's certificate does not match the fingerprint in its answer"));
    }
    const SRTP_PROTECTION_PROFILE* profile = SSL_get_selected_srtp_profile(ssl);
    if (profile == nullptr || profile->id != SRTP_AES128_CM_SHA1_80) {
      return fail(Error("the media server did not agree on SRTP_AES128_CM_SHA1_80"));
    }
    uint8_t material[60];
    static constexpr char kLabel[] = "EXTRACTOR-dtls_srtp";
    if (SSL_export_keying_material(ssl, material, sizeof material, kLabel, sizeof kLabel - 1,
                                   nullptr, 0, 0) != 1) {
      return fail(Error("can't derive the SRTP keys: " + opensslError()));
    }
    SrtpKeys keys = splitSrtpKeys(material, answer->role == DtlsRole::kServer);
    OPENSSL_cleanse(material, sizeof material);
    srtp_t out = nullptr;
    if (!makeSrtp(&out, keys.local.data(), ssrc_any_outbound) ||
        !makeSrtp(&srtpIn, keys.remote.data(), ssrc_any_inbound)) {
      if (out) srtp_dealloc(out);
      return fail(Error("can't set up SRTP"));
    }
    OPENSSL_cleanse(keys.local.data(), keys.local.size());
    OPENSSL_cleanse(keys.remote.data(), keys.remote.size());
    {
      std::lock_guard lock(sendMu);
      if (closed) {
        srtp_dealloc(out);
        return;
      }
      srtpOut = out;
      nextReport = Clock::now() + kFirstReport;
    }
    if (events.connected) events.connected();
  }

  static bool makeSrtp(srtp_t* s, uint8_t* key, srtp_ssrc_type_t direction) {
    srtp_policy_t policy{};
    srtp_crypto_policy_set_rtp_default(&policy.rtp);
    srtp_crypto_policy_set_rtcp_default(&policy.rtcp);
    policy.ssrc.type = direction;
    policy.key = key;
    policy.window_size = 1024;
    return srtp_create(s, &policy) == srtp_err_status_ok;
  }

  void receiveRtcp(const uint8_t* data, size_t size) {
    if (srtpIn == nullptr || size > kMaxPacket) return;
    uint8_t buf[kMaxPacket];
    std::memcpy(buf, data, size);
    int len = int(size);
    if (srtp_unprotect_rtcp(srtpIn, buf, &len) != srtp_err_status_ok) return;
    // Receiver reports and extended reports: nothing we act on, but a
    // malformed one is dropped here rather than read further.
    (void)countRtcpPackets(buf, size_t(len));
  }

  void teardown() {
    stopTimer();
    if (closeGrace != nullptr) {
      g_source_destroy(closeGrace);
      g_source_unref(closeGrace);
      closeGrace = nullptr;
    }
    setDirect(nullptr, nullptr);
    if (agent != nullptr) {
      nice_agent_attach_recv(agent, stream, 1, loop.context(), nullptr, nullptr);
      g_signal_handlers_disconnect_by_data(agent, this);
      nice_agent_remove_stream(agent, stream);
      g_object_unref(agent);
      agent = nullptr;
    }
    if (ssl != nullptr) {
      SSL_free(ssl);
      ssl = nullptr;
    }
    if (srtpIn != nullptr) {
      srtp_dealloc(srtpIn);
      srtpIn = nullptr;
    }
    std::lock_guard lock(sendMu);
    if (srtpOut != nullptr) {
      srtp_dealloc(srtpOut);
      srtpOut = nullptr;
    }
    backlog.clear();
  }

  // --- writer thread, sendMu held ---

  void protectAndSend(uint8_t* buf, size_t size, bool rtcp) {
    int len = int(size);
    srtp_err_status_t s =
        rtcp ? srtp_protect_rtcp(srtpOut, buf, &len) : srtp_protect(srtpOut, buf, &len);
    // A packet the network won't take now is lost like any other.
    if (s != srtp_err_status_ok) return;
    if (direct) {
      g_socket_send_to(direct, directTo, reinterpret_cast<gchar*>(buf), gsize(len), nullptr,
                       nullptr);
    } else {
      nice_agent_send(agent, stream, 1, guint(len), reinterpret_cast<gchar*>(buf));
    }
  }

  void sendReport(Clock::time_point now) {
    uint8_t buf[256 + kSrtpMaxTrailer];
    size_t n = writeSenderReport(buf, 256, rtp->ssrc(), ntpNow(), rtp->nextTimestamp(),
                                 rtp->packetsSent(), rtp->octetsSent(), offer.cname);
    if (n > 0) protectAndSend(buf, n, true);
    nextReport = now + kReportPeriod;
  }
};

// ---------------------------------------------------------------------------

void startMediaLoop() {
  GLoop::get();
  (void)initSrtp();
}

MediaTransport::MediaTransport(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

MediaTransport::~MediaTransport() {
  close();
}

Result<std::shared_ptr<MediaTransport>> MediaTransport::create(Events events) {
  if (Error err = initSrtp(); !err.ok()) return err;
  auto identity = currentIdentity();
  if (!identity.ok()) return identity.error();
  auto t = std::shared_ptr<MediaTransport>(new MediaTransport(std::make_shared<Impl>()));
  Impl& im = *t->impl_;
  im.events = std::move(events);
  im.identity = *identity;
  im.offer.sessionId = randomValue<uint64_t>() >> 2;
  im.offer.fingerprint = im.identity->fingerprint;
  im.offer.streamId = randomToken(16);
  im.offer.trackId = randomToken(16);
  im.offer.cname = randomToken(16);
  while (im.offer.ssrc == 0) im.offer.ssrc = randomValue<uint32_t>();
  im.rtp.emplace(im.offer.ssrc, kOpusPayloadType, randomValue<uint16_t>(), randomValue<uint32_t>());

  Error err;
  im.loop.runSync([&] {
    // Adding the stream gives libnice's component an event loop of its own,
    // and GLib ends the process when that loop finds no descriptor.
    if (Error spare = spareDescriptors(kDescriptorsForAgent); !spare.ok()) {
      err = Error(fmt::format("can't set up ICE: {}", spare.message()));
      return;
    }
    im.agent = nice_agent_new_full(im.loop.context(), NICE_COMPATIBILITY_RFC5245,
                                   NICE_AGENT_OPTION_ICE_TRICKLE);
    if (im.agent == nullptr) {
      err = Error("can't set up ICE");
      return;
    }
    g_object_set(im.agent, "controlling-mode", TRUE, "ice-udp", TRUE, "ice-tcp", TRUE, "upnp",
                 FALSE, nullptr);
    im.stream = nice_agent_add_stream(im.agent, 1);
    gchar *ufrag = nullptr, *pwd = nullptr;
    if (im.stream == 0 || !nice_agent_get_local_credentials(im.agent, im.stream, &ufrag, &pwd)) {
      err = Error("can't set up ICE");
      return;
    }
    im.offer.iceUfrag = ufrag;
    im.offer.icePwd = pwd;
    g_free(ufrag);
    g_free(pwd);
    g_signal_connect(im.agent, "new-candidate-full", G_CALLBACK(&Impl::onCandidate), &im);
    g_signal_connect(im.agent, "component-state-changed", G_CALLBACK(&Impl::onState), &im);
    g_signal_connect(im.agent, "new-selected-pair-full", G_CALLBACK(&Impl::onSelectedPair), &im);
    nice_agent_attach_recv(im.agent, im.stream, 1, im.loop.context(), &Impl::onReceive, &im);
  });
  if (!err.ok()) return err;  // the destructor frees what was made
  return t;
}

const OfferParams& MediaTransport::offer() const {
  return impl_->offer;
}

void MediaTransport::setAnswer(const Answer& answer) {
  impl_->loop.post([weak = std::weak_ptr<Impl>(impl_), answer] {
    auto im = weak.lock();
    if (!im || im->agent == nullptr || im->answer) return;
    im->answer = answer;
    nice_agent_set_remote_credentials(im->agent, im->stream, answer.iceUfrag.c_str(),
                                      answer.icePwd.c_str());
  });
}

void MediaTransport::addRemoteCandidate(const std::string& candidate) {
  impl_->loop.post([weak = std::weak_ptr<Impl>(impl_), candidate] {
    if (auto im = weak.lock()) im->placeCandidate(candidate);
  });
}

Error MediaTransport::writeOpus(const uint8_t* data, size_t size, uint32_t samples) {
  Impl& im = *impl_;
  uint8_t buf[kMaxPacket + kSrtpMaxTrailer];
  if (size + kRtpHeaderSize > kMaxPacket) {
    return Error(fmt::format("an audio packet of {} bytes is too large to send", size));
  }
  std::lock_guard lock(im.sendMu);
  if (im.closed || !im.broken.ok()) {
    return im.broken.ok() ? Error("the media connection is closed") : im.broken;
  }
  if (im.dropping) return {};
  size_t n = im.rtp->writeHeader(buf, samples);
  std::memcpy(buf + n, data, size);
  n += size;
  im.rtp->countPayload(size);
  if (im.srtpOut == nullptr) {
    // Not connected yet: keep the newest packets only.
    im.backlog.emplace_back(buf, buf + n);
    if (im.backlog.size() > kBacklogPackets) im.backlog.pop_front();
    return {};
  }
  while (!im.backlog.empty()) {
    auto& old = im.backlog.front();
    uint8_t b[kMaxPacket + kSrtpMaxTrailer];
    std::memcpy(b, old.data(), old.size());
    im.protectAndSend(b, old.size(), false);
    im.backlog.pop_front();
  }
  im.protectAndSend(buf, n, false);
  auto now = Clock::now();
  if (now >= im.nextReport) im.sendReport(now);
  return {};
}

void MediaTransport::close() {
  if (!impl_) return;
  {
    std::lock_guard lock(impl_->sendMu);
    if (impl_->closed) return;
    impl_->closed = true;
  }
  impl_->loop.runSync([im = impl_.get()] { im->teardown(); });
}

}  // namespace ambrel::rtc

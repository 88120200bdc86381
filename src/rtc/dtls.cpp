/*
 * Runs one DTLS handshake over datagrams that the caller carries, and ends it with SRTP keys.
 * start() puts an SSL on bio_; receive() feeds it one datagram, lets OpenSSL work and sends what
 * it wrote. While the handshake is unfinished, handshake() arms a timer for retransmission; once
 * it is complete, finish() checks certificate and profile before it gives out keys.
 */
#include "rtc/dtls.h"

#include <openssl/err.h>
#include <openssl/srtp.h>

#include <algorithm>

namespace ambrel::rtc {

DtlsSession::DtlsSession(std::shared_ptr<DtlsIdentity> identity, MediaLoop& loop, Events events)
    : identity_(std::move(identity)), loop_(loop), events_(std::move(events)) {}

std::shared_ptr<DtlsSession> DtlsSession::NewDtlsSession(std::shared_ptr<DtlsIdentity> identity,
                                                 MediaLoop& loop, Events events) {
  return std::shared_ptr<DtlsSession>(
      new DtlsSession(std::move(identity), loop, std::move(events)));
}

DtlsSession::~DtlsSession() = default;

// The flag is set before the callback, so a failure raised from inside it isn't reported again.
// halt() sets the same flag, so nothing is reported after it either.
void DtlsSession::fail(const Error& err) {
  if (failed_) return;
  failed_ = true;
  if (events_.failed) events_.failed(err);
}

void DtlsSession::start(DtlsRole role, const std::string& hash, const std::string& fingerprint) {
  if (ssl_ || failed_) return;
  role_ = role;
  hash_ = hash;
  fingerprint_ = fingerprint;
  SslHandle ssl(SSL_new(identity_->ctx.get()));
  BioHandle b = ssl ? bio_.NewBio() : BioHandle();
  if (!b) return fail(Error("can't set up DTLS: " + opensslError()));
  // SSL_set_bio() takes a single reference when both directions get the same BIO, so the handle
  // must let go of it or it would be freed twice.
  BIO* raw = b.release();  // the SSL owns it now
  SSL_set_bio(ssl.get(), raw, raw);
  SSL_set_options(ssl.get(), SSL_OP_NO_QUERY_MTU);
  DTLS_set_link_mtu(ssl.get(), DatagramBio::kMtu);
  ssl_ = std::move(ssl);
  if (role == DtlsRole::kServer) {
    SSL_set_accept_state(ssl_.get());
  } else {
    SSL_set_connect_state(ssl_.get());
    handshake();
  }
}

void DtlsSession::receive(const uint8_t* data, size_t size) {
  if (!ssl_ || failed_) return;
  // The bytes are borrowed, not copied, so clearInput() has to run before this method returns.
  bio_.feed(data, size);
  if (!done_) {
    handshake();
  } else {
    // Application data is read only to be thrown away; the read is what makes OpenSSL process a
    // close alert, which shows as SSL_ERROR_ZERO_RETURN.
    uint8_t sink[2048];
    int n = SSL_read(ssl_.get(), sink, sizeof sink);
    if (n <= 0 && SSL_get_error(ssl_.get(), n) == SSL_ERROR_ZERO_RETURN && events_.peerClosed) {
      events_.peerClosed();
    }
    // Errors left in the thread's queue would mislead a later SSL_get_error().
    ERR_clear_error();
  }
  bio_.clearInput();
  flush();
}

void DtlsSession::flush() {
  for (const auto& d : bio_.takeOutput()) {
    if (events_.send) events_.send(reinterpret_cast<const uint8_t*>(d.data()), d.size());
  }
}

void DtlsSession::handshake() {
  int r = SSL_do_handshake(ssl_.get());
  // Sent before the result is looked at, because OpenSSL may have written a flight or an alert
  // whether the handshake finished, waits or failed.
  flush();
  if (r == 1) {
    done_ = true;
    timer_.reset();
    return finish();
  }
  int e = SSL_get_error(ssl_.get(), r);
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return armTimer();
  fail(Error("the DTLS handshake with the media server failed: " + opensslError()));
}

// Retransmissions of the handshake, at the times OpenSSL asks for.
void DtlsSession::armTimer() {
  timer_.reset();
  timeval tv{};
  if (!DTLSv1_get_timeout(ssl_.get(), &tv)) return;
  // Fractions of a millisecond are cut off: 1 s and 500 µs give 1000, and 400 µs give 0, which is
  // raised to 1 below.
  guint ms = guint(tv.tv_sec * 1000 + tv.tv_usec / 1000);
  timer_.reset(g_timeout_source_new(std::max(ms, 1u)));
  g_source_set_callback(
      timer_.get(),
      [](gpointer data) -> gboolean {
        auto* self = static_cast<DtlsSession*>(data);
        if (DTLSv1_handle_timeout(self->ssl_.get()) < 0) {
          self->fail(Error("the DTLS handshake with the media server timed out"));
          return G_SOURCE_REMOVE;
        }
        self->flush();
        // Posted instead of called, because armTimer() destroys the source whose callback is still
        // running here. The weak pointer covers a session that is gone by the time the task runs.
        self->loop_.post([weak = self->weak_from_this()] {
          if (auto s = weak.lock(); s && s->ssl_ && !s->done_ && !s->failed_) s->armTimer();
        });
        return G_SOURCE_CONTINUE;
      },
      this, nullptr);
  g_source_attach(timer_.get(), loop_.context());
}

void DtlsSession::finish() {
  X509Handle peer(SSL_get1_peer_certificate(ssl_.get()));
  if (!certificateMatches(peer.get(), hash_, fingerprint_)) {
    return fail(
        Error("the media server's certificate does not match the fingerprint in its answer"));
  }
  const SRTP_PROTECTION_PROFILE* profile = SSL_get_selected_srtp_profile(ssl_.get());
  if (profile == nullptr || profile->id != SRTP_AES128_CM_SHA1_80) {
    return fail(Error("the media server did not agree on SRTP_AES128_CM_SHA1_80"));
  }
  // Two 16-byte master keys and two 14-byte salts, one pair for each direction: 2 * (16 + 14) =
  // 60.
  uint8_t material[60];
  static constexpr char kLabel[] = "EXTRACTOR-dtls_srtp";
  // The label goes in without its terminating zero, 19 bytes of the array's 20; with it the two
  // ends would derive different keys.
  if (SSL_export_keying_material(ssl_.get(), material, sizeof material, kLabel, sizeof kLabel - 1,
                                 nullptr, 0, 0) != 1) {
    return fail(Error("can't derive the SRTP keys: " + opensslError()));
  }
  SrtpKeys keys = splitSrtpKeys(material, role_ == DtlsRole::kServer);
  OPENSSL_cleanse(material, sizeof material);
  // The receiver must copy the keys it wants to keep, as both are wiped right after the call.
  if (events_.done) events_.done(keys);
  OPENSSL_cleanse(keys.local.data(), keys.local.size());
  OPENSSL_cleanse(keys.remote.data(), keys.remote.size());
}

}  // namespace ambrel::rtc

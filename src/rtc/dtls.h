// One DTLS handshake over ICE, for DTLS-SRTP: it checks the peer's
// certificate against the fingerprint of the server's answer, insists on
// SRTP_AES128_CM_SHA1_80 and hands over the SRTP keys. OpenSSL's
// retransmissions run on timers of the media loop. After the handshake it
// only watches for the peer's close.
//
// Everything runs on the media loop, events included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "rtc/datagram_bio.h"
#include "rtc/dtls_identity.h"
#include "rtc/handles.h"
#include "rtc/media_loop.h"
#include "rtc/rtp.h"
#include "rtc/sdp.h"

namespace ambrel::rtc {

class DtlsSession : public std::enable_shared_from_this<DtlsSession> {
 public:
  struct Events {
    // One datagram for the peer.
    std::function<void(const uint8_t*, size_t)> send;
    // The handshake is done and checked: the SRTP master keys, wiped once
    // done returns.
    std::function<void(SrtpKeys&)> done;
    // The handshake failed or timed out; called at most once.
    std::function<void(const Error&)> failed;
    // The peer closed DTLS after the handshake.
    std::function<void()> peerClosed;
  };

  static std::shared_ptr<DtlsSession> NewDtlsSession(std::shared_ptr<DtlsIdentity> identity,
                                             MediaLoop& loop, Events events);
  ~DtlsSession();

  // Begins the handshake as role (a client sends its hello at once); the
  // peer's certificate must have the digest fingerprint under hash. Once.
  void start(DtlsRole role, const std::string& hash, const std::string& fingerprint);
  bool started() const { return ssl_ != nullptr; }
  // A DTLS datagram from the peer; ignored before start().
  void receive(const uint8_t* data, size_t size);
  // Ignores what arrives and retransmits no more: the connection failed.
  void halt() { failed_ = true; }

  DtlsSession(const DtlsSession&) = delete;
  DtlsSession& operator=(const DtlsSession&) = delete;

 private:
  DtlsSession(std::shared_ptr<DtlsIdentity> identity, MediaLoop& loop, Events events);
  void fail(const Error& err);
  void flush();
  void handshake();
  void armTimer();
  void finish();

  std::shared_ptr<DtlsIdentity> identity_;
  MediaLoop& loop_;
  Events events_;
  DtlsRole role_ = DtlsRole::kServer;
  std::string hash_, fingerprint_;
  DatagramBio bio_;
  SslHandle ssl_;  // with a BIO on bio_
  AttachedSource timer_;
  bool done_ = false;
  bool failed_ = false;
};

}  // namespace ambrel::rtc

// The sending half of an SRTP session for one Opus stream: RTP packets and,
// every few seconds, an RTCP sender report, protected with the session's
// outbound key and handed to the socket on the writer's own thread.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "rtc/handles.h"
#include "rtc/red.h"
#include "rtc/rtp.h"

namespace ambrel::rtc {

// The largest RTP packet written.
inline constexpr size_t kMaxPacket = 1500;

// Starts libsrtp, once; later calls give the first one's result.
Error initSrtp();

// A libsrtp session of the default AES-CM/HMAC-SHA1-80 policy for every
// SSRC in direction (ssrc_any_outbound or ssrc_any_inbound), keyed with a
// 16-byte master key then a 14-byte salt. Null when libsrtp refuses.
SrtpHandle NewSrtpSession(const std::array<uint8_t, 30>& key, srtp_ssrc_type_t direction);

class SrtpSender {
 public:
  // How a protected packet goes out when there is no direct socket.
  using Send = std::function<void(const uint8_t*, size_t)>;

  static constexpr auto kFirstReport = std::chrono::seconds(1);
  static constexpr auto kReportPeriod = std::chrono::seconds(5);

  // Packets of rtp, with cname in the reports. Until start(), writes wait
  // in a backlog of the newest `backlog` packets.
  SrtpSender(RtpStream rtp, std::string cname, size_t backlog, Send send);

  // Sends one Opus packet of `samples` at 48 kHz (after the backlog, first
  // time through). Fails for a packet too large for kMaxPacket and once the
  // sender is closed or failed. One writer thread.
  Error writeOpus(const uint8_t* data, size_t size, uint32_t samples) EXCLUDES(mu_);

  // From the next packet on: the RTP payload type pt and, when red is set,
  // each Opus frame sent inside a RED payload that it builds (rtc/red.h).
  // Until then: plain Opus under the stream's own payload type.
  void setPayload(uint8_t pt, std::optional<RedEncoder> red) EXCLUDES(mu_);

  // Sends from now on with the outbound session out; the first report goes
  // kFirstReport later. False (and out is freed) when already closed.
  bool start(SrtpHandle out) EXCLUDES(mu_);
  // Sends straight to `to` on sock from now on; both null: through Send.
  void setDirect(GSocketHandle sock, GSocketAddressHandle to) EXCLUDES(mu_);
  // The peer is going: writes succeed and go nowhere.
  void drop() EXCLUDES(mu_);
  // Writes fail with err from now on (the first error given is kept).
  void fail(const Error& err) EXCLUDES(mu_);
  // Writes fail as closed from now on. True on the first call only.
  bool close() EXCLUDES(mu_);
  // Frees the key, the backlog and the direct socket.
  void release() EXCLUDES(mu_);

  SrtpSender(const SrtpSender&) = delete;
  SrtpSender& operator=(const SrtpSender&) = delete;

 private:
  void protectAndSend(uint8_t* buf, size_t size, bool rtcp) REQUIRES(mu_);
  void sendReport(Clock::time_point now) REQUIRES(mu_);

  const std::string cname_;
  const size_t backlogLimit_;
  const Send send_;
  Mutex mu_;
  RtpStream rtp_ GUARDED_BY(mu_);
  std::optional<RedEncoder> red_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  bool dropping_ GUARDED_BY(mu_) = false;  // the server closed DTLS
  Error broken_ GUARDED_BY(mu_);           // why writes fail, once failed
  SrtpHandle out_ GUARDED_BY(mu_);         // set by start()
  // The selected pair's own UDP socket and the server's address on it, when
  // the pair is UDP: packets go straight there, without libnice's lock,
  // which every agent of the process shares.
  GSocketHandle direct_ GUARDED_BY(mu_);
  GSocketAddressHandle directTo_ GUARDED_BY(mu_);
  std::deque<std::vector<uint8_t>> backlog_ GUARDED_BY(mu_);
  Clock::time_point nextReport_ GUARDED_BY(mu_);
};

}  // namespace ambrel::rtc

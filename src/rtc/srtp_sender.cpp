/*
 * Turns encoded audio frames into SRTP packets. writeOpus builds each RTP packet on its stack,
 * then queues it unprotected while there is no session, or protects it in place and sends it. The
 * first write after start() drains the queue before its own packet, so sequence numbers leave in
 * order. mu_ guards the changing state and is held through the send itself, so the Send callback
 * must not call back into the sender.
 */
#include "rtc/srtp_sender.h"

#include <fmt/format.h>

#include <cstring>

namespace ambrel::rtc {

Error initSrtp() {
  // A function-local static runs its initialiser once even with concurrent callers; a failure is
  // kept too, and not retried.
  static Error err = [] {
    srtp_err_status_t s = srtp_init();
    return s == srtp_err_status_ok ? Error()
                                   : Error(fmt::format("can't start SRTP (error {})", int(s)));
  }();
  return err;
}

SrtpHandle NewSrtpSession(const std::array<uint8_t, 30>& key, srtp_ssrc_type_t direction) {
  std::array<uint8_t, 30> copy = key;  // libsrtp takes a mutable key
  srtp_policy_t policy{};
  srtp_crypto_policy_set_rtp_default(&policy.rtp);
  srtp_crypto_policy_set_rtcp_default(&policy.rtcp);
  policy.ssrc.type = direction;
  policy.key = copy.data();
  policy.window_size = 1024;
  srtp_t s = nullptr;
  srtp_err_status_t status = srtp_create(&s, &policy);
  SrtpHandle out(s);
  // srtp_create has derived its own keys by now, so the copy of the master key is wiped from the
  // stack.
  copy.fill(0);
  if (status != srtp_err_status_ok) out.reset();
  return out;
}

SrtpSender::SrtpSender(RtpStream rtp, std::string cname, size_t backlog, Send send)
    : cname_(std::move(cname)), backlogLimit_(backlog), send_(std::move(send)), rtp_(rtp) {}

Error SrtpSender::writeOpus(const uint8_t* data, size_t size, uint32_t samples) {
  uint8_t buf[kMaxPacket + kSrtpMaxTrailer];
  if (size + kRtpHeaderSize > kMaxPacket) {
    return Error(fmt::format("an audio packet of {} bytes is too large to send", size));
  }
  MutexLock lock(mu_);
  // Checked before dropping_, so a failure after drop() still ends the writes; an error kept by
  // fail() outranks the closed message.
  if (closed_ || !broken_.ok()) {
    return broken_.ok() ? Error("the media connection is closed") : broken_;
  }
  if (dropping_) return {};
  size_t payload = size;
  if (red_) {
    // Must run before writeHeader, which moves the timestamp on: the encoder needs this frame's
    // own.
    payload = red_->encode(rtp_.nextTimestamp(), data, size, buf + kRtpHeaderSize,
                           kMaxPacket - kRtpHeaderSize);
    if (payload == 0) {
      return Error(fmt::format("an audio packet of {} bytes is too large to send", size));
    }
  } else {
    std::memcpy(buf + kRtpHeaderSize, data, size);
  }
  size_t n = rtp_.writeHeader(buf, samples) + payload;
  rtp_.countPayload(payload);
  if (!out_) {
    // Not connected yet: keep the newest packets only.
    backlog_.emplace_back(buf, buf + n);
    if (backlog_.size() > backlogLimit_) backlog_.pop_front();
    return {};
  }
  while (!backlog_.empty()) {
    auto& old = backlog_.front();
    // A queued packet has no spare room, and protection appends its trailer in place.
    uint8_t b[kMaxPacket + kSrtpMaxTrailer];
    std::memcpy(b, old.data(), old.size());
    protectAndSend(b, old.size(), false);
    backlog_.pop_front();
  }
  protectAndSend(buf, n, false);
  auto now = Clock::now();
  // Reports ride on writes: with no audio written, none goes out.
  if (now >= nextReport_) sendReport(now);
  return {};
}

void SrtpSender::setPayload(uint8_t pt, std::optional<RedEncoder> red) {
  MutexLock lock(mu_);
  rtp_.setPayloadType(pt);
  red_ = std::move(red);
}

bool SrtpSender::start(SrtpHandle out) {
  MutexLock lock(mu_);
  if (closed_) return false;
  out_ = std::move(out);
  nextReport_ = Clock::now() + kFirstReport;
  return true;
}

void SrtpSender::setDirect(GSocketHandle sock, GSocketAddressHandle to) {
  // One without the other counts as neither, so protectAndSend need test only direct_.
  if (!sock || !to) {
    sock.reset();
    to.reset();
  }
  MutexLock lock(mu_);
  direct_ = std::move(sock);
  directTo_ = std::move(to);
}

void SrtpSender::drop() {
  MutexLock lock(mu_);
  dropping_ = true;
}

void SrtpSender::fail(const Error& err) {
  MutexLock lock(mu_);
  if (broken_.ok()) broken_ = err;
}

// Taking mu_ waits out a write in progress; once this returns, no write reaches send_, and what it
// uses can be freed.
bool SrtpSender::close() {
  MutexLock lock(mu_);
  if (closed_) return false;
  closed_ = true;
  return true;
}

void SrtpSender::release() {
  MutexLock lock(mu_);
  out_.reset();
  backlog_.clear();
  direct_.reset();
  directTo_.reset();
}

void SrtpSender::protectAndSend(uint8_t* buf, size_t size, bool rtcp) {
  int len = int(size);
  srtp_err_status_t s =
      rtcp ? srtp_protect_rtcp(out_.get(), buf, &len) : srtp_protect(out_.get(), buf, &len);
  // srtp_protect refuses a packet only when it can't be protected (a replayed
  // or overlong packet, or a session past its key's limit): it is dropped,
  // and the sender goes on with the next.
  if (s != srtp_err_status_ok) return;
  if (direct_) {
    g_socket_send_to(direct_.get(), directTo_.get(), reinterpret_cast<gchar*>(buf), gsize(len),
                     nullptr, nullptr);
  } else if (send_) {
    send_(buf, size_t(len));
  }
}

void SrtpSender::sendReport(Clock::time_point now) {
  uint8_t buf[256 + kSrtpMaxTrailer];
  size_t n = writeSenderReport(buf, 256, rtp_.ssrc(), ntpNow(), rtp_.nextTimestamp(),
                               rtp_.packetsSent(), rtp_.octetsSent(), cname_);
  if (n > 0) protectAndSend(buf, n, true);
  // Counted from now, not from the missed deadline, so a long pause brings one report and not a
  // burst.
  nextReport_ = now + kReportPeriod;
}

}  // namespace ambrel::rtc

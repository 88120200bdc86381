#include "rtc/transport.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "rtc/dtls.h"
#include "rtc/dtls_identity.h"
#include "rtc/handles.h"
#include "rtc/ice.h"
#include "rtc/media_loop.h"
#include "rtc/red.h"
#include "rtc/rtp.h"
#include "rtc/srtp_sender.h"

// After the libnice headers (through rtc/handles.h): on Windows they bring in
// <windows.h>, whose wincrypt names OpenSSL's first header then takes back.

namespace ambrel::rtc {

using namespace std::chrono_literals;

namespace {

// How long the signalling connection has to explain a DTLS close.
constexpr std::chrono::milliseconds kCloseGrace = 2s;

// Every random value of one session, drawn at once.
struct SessionRandoms {
  uint64_t sessionId;
  uint32_t ssrc;
  uint16_t sequence;  // the first RTP sequence number
  uint32_t timestamp; // the first RTP timestamp
  unsigned char streamId[16], trackId[16], cname[16];
};

std::string tokenFrom(const unsigned char (&bytes)[16]) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string s(sizeof bytes, '\0');
  for (size_t i = 0; i < sizeof bytes; ++i) s[i] = kAlphabet[bytes[i] % (sizeof kAlphabet - 1)];
  return s;
}

}  // namespace

// ---------------------------------------------------------------------------

struct MediaTransport::Impl {
  Impl(Events ev, OfferParams params, std::shared_ptr<DtlsIdentity> id, uint16_t sequence,
       uint32_t timestamp)
      : events(std::move(ev)),
        offer(std::move(params)),
        identity(std::move(id)),
        sender(RtpStream(offer.ssrc, kOpusPayloadType, sequence, timestamp),
               offer.cname, kBacklogPackets,
               // Only while the sender is open, and so before teardown().
               [this](const uint8_t* data, size_t size) { ice->send(data, size); }) {}

  Events events;
  OfferParams offer;  // complete, with the ICE credentials, once NewMediaTransport() returns
  int redundancy = 0;  // earlier frames per packet, should the answer take RED
  std::shared_ptr<DtlsIdentity> identity;
  MediaLoop& loop = MediaLoop::get();

  // Media loop only.
  std::unique_ptr<IceAgent> ice;
  std::shared_ptr<DtlsSession> dtls;
  std::optional<Answer> answer;
  AttachedSource closeGrace;  // see peerClosed
  bool failed = false;

  // The writer's side; the media loop starts, fails and closes it.
  SrtpSender sender;

  void fail(const Error& err) {
    if (failed) return;
    failed = true;
    if (dtls) dtls->halt();
    sender.fail(err);
    if (events.failed) events.failed(err);
  }

  Error startIce() {
    IceAgent::Events ev;
    ev.candidate = [this](const std::string& c) {
      if (events.candidate) events.candidate(c);
    };
    ev.connected = [this] {
      if (answer && answer->role == DtlsRole::kClient) startDtls();
    };
    ev.failed = [this](const Error& err) { fail(err); };
    ev.selected = [this](GSocketHandle sock, GSocketAddressHandle to) {
      sender.setDirect(std::move(sock), std::move(to));
    };
    ev.received = [this](const uint8_t* data, size_t size) { receive(data, size); };
    auto made = IceAgent::NewIceAgent(loop.context(), std::move(ev));
    if (!made.ok()) return made.error();
    ice = std::move(*made);
    offer.iceUfrag = ice->localUfrag();
    offer.icePwd = ice->localPwd();
    return {};
  }

  void placeCandidate(const std::string& cand) {
    if (!ice || failed) return;
    ice->addRemoteCandidate(cand);
  }

  // Only DTLS is read. STUN is libnice's; the server's RTCP (receiver
  // reports) is not decrypted, as nothing here would act on it.
  void receive(const uint8_t* data, size_t size) {
    if (classify(data, size) == PacketKind::kDtls) receiveDtls(data, size);
  }

  void startDtls() {
    if ((dtls && dtls->started()) || failed || !answer) return;
    if (!dtls) {
      DtlsSession::Events ev;
      ev.send = [this](const uint8_t* data, size_t size) { ice->send(data, size); };
      ev.done = [this](SrtpKeys& keys) { startSrtp(keys); };
      ev.failed = [this](const Error& err) { fail(err); };
      ev.peerClosed = [this] { peerClosed(); };
      dtls = DtlsSession::NewDtlsSession(identity, loop, std::move(ev));
    }
    dtls->start(answer->role, answer->fingerprintHash, answer->fingerprint);
  }

  void receiveDtls(const uint8_t* data, size_t size) {
    if (failed) return;
    if (!dtls || !dtls->started()) startDtls();  // the peer's hello can beat our ICE news
    if (dtls) dtls->receive(data, size);
  }

  void startSrtp(SrtpKeys& keys) {
    SrtpHandle out = NewSrtpSession(keys.local, ssrc_any_outbound);
    if (!out) return fail(Error("can't set up SRTP"));
    if (!sender.start(std::move(out))) return;
    if (events.connected) events.connected();
  }

  // The server closed DTLS. It says why on the signalling connection (a
  // participant removed, the server stopping) an instant later, and that
  // reason is the one worth showing: packets are dropped meanwhile, and only
  // if the session is still going after a grace period does the transport
  // fail with its own words.
  void peerClosed() {
    if (closeGrace || failed) return;
    sender.drop();
    closeGrace.reset(g_timeout_source_new(guint(kCloseGrace.count())));
    g_source_set_callback(
        closeGrace.get(),
        [](gpointer data) -> gboolean {
          static_cast<Impl*>(data)->fail(Error("the media server closed the media connection"));
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(closeGrace.get(), loop.context());
  }

  void teardown() {
    dtls.reset();  // its timer first
    closeGrace.reset();
    sender.setDirect({}, {});
    ice.reset();
    sender.release();
  }
};

// ---------------------------------------------------------------------------

void startMediaLoop() {
  MediaLoop::get();
  (void)initSrtp();
}

MediaTransport::MediaTransport(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

MediaTransport::~MediaTransport() {
  close();
}

Result<std::shared_ptr<MediaTransport>> MediaTransport::NewMediaTransport(Events events, int redundancy) {
  if (Error err = initSrtp(); !err.ok()) return err;
  auto identity = currentDtlsIdentity();
  if (!identity.ok()) return identity.error();
  SessionRandoms draw{};
  if (Error err = sessionRandomBytes(&draw, sizeof draw); !err.ok()) return err;
  OfferParams offer;
  offer.sessionId = draw.sessionId >> 2;
  offer.fingerprint = (*identity)->fingerprint;
  offer.streamId = tokenFrom(draw.streamId);
  offer.trackId = tokenFrom(draw.trackId);
  offer.cname = tokenFrom(draw.cname);
  // 0 is no SSRC; any other value serves, so 0 becomes 1.
  offer.ssrc = draw.ssrc == 0 ? 1 : draw.ssrc;
  redundancy = std::clamp(redundancy, 0, kMaxRedundantFrames);
  if (redundancy > 0) offer.redPayloadType = kRedPayloadType;

  auto impl = std::make_shared<Impl>(std::move(events), std::move(offer), *identity,
                                     draw.sequence, draw.timestamp);
  impl->redundancy = redundancy;
  auto t = std::shared_ptr<MediaTransport>(new MediaTransport(impl));
  Error err;
  impl->loop.runSync([&] { err = impl->startIce(); });
  if (!err.ok()) return err;  // the destructor frees what was made
  return t;
}

const OfferParams& MediaTransport::offer() const {
  return impl_->offer;
}

void MediaTransport::setAnswer(const Answer& answer) {
  const OfferParams& offer = impl_->offer;
  if (offer.redPayloadType != 0 && answer.payloadType == offer.redPayloadType) {
    impl_->sender.setPayload(uint8_t(offer.redPayloadType),
                             RedEncoder(kOpusPayloadType, impl_->redundancy));
  }
  impl_->loop.post([weak = std::weak_ptr<Impl>(impl_), answer] {
    auto im = weak.lock();
    if (!im || !im->ice || im->answer) return;
    im->answer = answer;
    im->ice->setRemoteCredentials(answer.iceUfrag, answer.icePwd);
  });
}

void MediaTransport::addRemoteCandidate(const std::string& candidate) {
  impl_->loop.post([weak = std::weak_ptr<Impl>(impl_), candidate] {
    if (auto im = weak.lock()) im->placeCandidate(candidate);
  });
}

Error MediaTransport::writeOpus(const uint8_t* data, size_t size, uint32_t samples) {
  return impl_->sender.writeOpus(data, size, samples);
}

void MediaTransport::close() {
  if (!impl_ || !impl_->sender.close()) return;
  impl_->loop.runSync([im = impl_.get()] { im->teardown(); });
}

}  // namespace ambrel::rtc

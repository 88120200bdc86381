/*
 * Drives one libnice agent from the server's candidates to a selected pair. Remote candidates come
 * in through addRemoteCandidate, which holds them until one has a route from this computer; that
 * route's source address is then the one libnice gathers on, and the held candidates and later
 * ones go on through setRemote. What libnice finds comes back through static callbacks that get
 * the IceAgent as their data pointer and hand the news to whichever of events_ are set. The object
 * must therefore outlive its handlers, which the destructor sees to.
 */
#include "rtc/ice.h"

#include <fmt/format.h>

#include "platform/system.h"
#include "rtc/sdp.h"

namespace ambrel::rtc {

namespace {

// Descriptors that must be free before an ICE agent is made: one for its
// stream's event loop, and room to spare.
constexpr int kDescriptorsForAgent = 4;

}  // namespace

std::string routeSource(const std::string& ip) {
  GInetAddressHandle addr(g_inet_address_new_from_string(ip.c_str()));
  if (!addr || g_inet_address_get_is_link_local(addr.get())) return "";
  std::string out;
  GSocketFamily family = g_inet_address_get_family(addr.get());
  GSocketHandle sock(
      g_socket_new(family, G_SOCKET_TYPE_DATAGRAM, G_SOCKET_PROTOCOL_UDP, nullptr));
  GSocketAddressHandle peer(g_inet_socket_address_new(addr.get(), 9));
  if (sock && g_socket_connect(sock.get(), peer.get(), nullptr, nullptr)) {
    if (GSocketAddressHandle local{g_socket_get_local_address(sock.get(), nullptr)}) {
      GCharHandle text(g_inet_address_to_string(
          g_inet_socket_address_get_address(G_INET_SOCKET_ADDRESS(local.get()))));
      out = text.get();
    }
  }
  if (sock) g_socket_close(sock.get(), nullptr);
  return out;
}

IceAgent::IceAgent(GMainContext* ctx, Events events) : ctx_(ctx), events_(std::move(events)) {}

Result<std::unique_ptr<IceAgent>> IceAgent::NewIceAgent(GMainContext* ctx, Events events) {
  // Adding the stream gives libnice's component an event loop of its own,
  // and GLib ends the process when that loop finds no descriptor.
  if (Error spare = spareDescriptors(kDescriptorsForAgent); !spare.ok()) {
    return Error(fmt::format("can't set up ICE: {}", spare.message()));
  }
  // Owned from here on, so each early return below runs the destructor, which copes with an agent_
  // that is null and a stream_ that is still 0.
  std::unique_ptr<IceAgent> ice(new IceAgent(ctx, std::move(events)));
  ice->agent_.reset(nice_agent_new_full(ctx, NICE_COMPATIBILITY_RFC5245,
                                        NICE_AGENT_OPTION_ICE_TRICKLE));
  if (!ice->agent_) return Error("can't set up ICE");
  NiceAgent* agent = ice->agent_.get();
  g_object_set(agent, "controlling-mode", TRUE, "ice-udp", TRUE, "ice-tcp", TRUE, "upnp", FALSE,
               nullptr);
  ice->stream_ = nice_agent_add_stream(agent, 1);
  gchar *ufrag = nullptr, *pwd = nullptr;
  // nice_agent_add_stream returns 0 when it fails, so 0 can stand for "no stream" in stream_.
  if (ice->stream_ == 0 || !nice_agent_get_local_credentials(agent, ice->stream_, &ufrag, &pwd)) {
    return Error("can't set up ICE");
  }
  // The two strings are the caller's to free; the handles do that after the copies into ufrag_ and
  // pwd_.
  GCharHandle ownUfrag(ufrag), ownPwd(pwd);
  ice->ufrag_ = ufrag;
  ice->pwd_ = pwd;
  // The handlers keep this raw pointer. It stays good when the unique_ptr is returned, since
  // moving that does not move the object.
  IceAgent* self = ice.get();
  g_signal_connect(agent, "new-candidate-full", G_CALLBACK(&IceAgent::onCandidate), self);
  g_signal_connect(agent, "component-state-changed", G_CALLBACK(&IceAgent::onState), self);
  g_signal_connect(agent, "new-selected-pair-full", G_CALLBACK(&IceAgent::onSelectedPair), self);
  nice_agent_attach_recv(agent, ice->stream_, 1, ctx, &IceAgent::onReceive, self);
  return ice;
}

IceAgent::~IceAgent() {
  if (!agent_) return;
  // Reception and signals are cut off before the stream is removed, so nothing that removal sets
  // off can call into an object half destroyed. A null callback detaches the receiver.
  if (stream_ != 0) nice_agent_attach_recv(agent_.get(), stream_, 1, ctx_, nullptr, nullptr);
  g_signal_handlers_disconnect_by_data(agent_.get(), this);
  if (stream_ != 0) nice_agent_remove_stream(agent_.get(), stream_);
}

void IceAgent::setRemoteCredentials(const std::string& ufrag, const std::string& pwd) {
  nice_agent_set_remote_credentials(agent_.get(), stream_, ufrag.c_str(), pwd.c_str());
}

void IceAgent::addRemoteCandidate(const std::string& cand) {
  // Until gathering has started, each candidate is tried for a route. One whose address can't be
  // read or reached is held, not reported as a failure, since a later one may do.
  if (!gathered_) {
    auto ip = candidateAddress(cand);
    std::string local = ip ? routeSource(*ip) : "";
    if (local.empty()) {
      unplaced_.push_back(cand);
      return;
    }
    NiceAddress addr;
    nice_address_init(&addr);
    nice_address_set_from_string(&addr, local.c_str());
    // With an address given, libnice gathers on it alone instead of on all the interfaces it
    // finds.
    nice_agent_add_local_address(agent_.get(), &addr);
    if (!nice_agent_gather_candidates(agent_.get(), stream_)) {
      if (events_.failed) {
        events_.failed(Error(fmt::format("can't open a media socket on {}", local)));
      }
      return;
    }
    gathered_ = true;
    std::vector<std::string> earlier;
    earlier.swap(unplaced_);
    // The held candidates go in first, in the order they came, then the one that opened the way.
    for (const auto& c : earlier) setRemote(c);
  }
  setRemote(cand);
}

void IceAgent::setRemote(const std::string& cand) {
  // The parser takes a whole SDP line, so "candidate:..." becomes "a=candidate:...".
  std::string line = cand.starts_with("a=") ? cand : "a=" + cand;
  NiceCandidateHandle c(nice_agent_parse_remote_candidate_sdp(agent_.get(), stream_, line.c_str()));
  if (!c) return;  // a kind we don't speak (such as mDNS names)
  // A one-element list on the stack; its candidate still belongs to c, so there is no list to
  // free.
  GSList list{c.get(), nullptr};
  nice_agent_set_remote_candidates(agent_.get(), stream_, 1, &list);
}

void IceAgent::send(const uint8_t* data, size_t size) {
  nice_agent_send(agent_.get(), stream_, 1, guint(size), reinterpret_cast<const gchar*>(data));
}

void IceAgent::onCandidate(NiceAgent* agent, NiceCandidate* cand, gpointer data) {
  auto* self = static_cast<IceAgent*>(data);
  if (cand->stream_id != self->stream_ || !self->events_.candidate) return;
  GCharHandle sdp(nice_agent_generate_local_candidate_sdp(agent, cand));
  if (!sdp) return;
  std::string text = sdp.get();
  // "a=candidate:1 ..." becomes "candidate:1 ...", the form Events promises.
  if (text.starts_with("a=")) text.erase(0, 2);
  self->events_.candidate(text);
}

void IceAgent::onState(NiceAgent*, guint stream, guint, guint state, gpointer data) {
  auto* self = static_cast<IceAgent*>(data);
  if (stream != self->stream_) return;
  if (state == NICE_COMPONENT_STATE_FAILED) {
    if (self->events_.failed) {
      self->events_.failed(Error("the media connection to the media server failed"));
    }
  } else if (state == NICE_COMPONENT_STATE_CONNECTED || state == NICE_COMPONENT_STATE_READY) {
    if (self->events_.connected) self->events_.connected();
  }
}

void IceAgent::onSelectedPair(NiceAgent* agent, guint stream, guint component,
                              NiceCandidate* local, NiceCandidate* remote, gpointer data) {
  auto* self = static_cast<IceAgent*>(data);
  if (stream != self->stream_) return;
  GSocketHandle sock;
  GSocketAddressHandle to;
  // A TCP end leaves both handles null, which tells the receiver there is no plain UDP socket to
  // use.
  if (local->transport == NICE_CANDIDATE_TRANSPORT_UDP &&
      remote->transport == NICE_CANDIDATE_TRANSPORT_UDP) {
    sock.reset(nice_agent_get_selected_socket(agent, stream, component));
    sockaddr_storage sa{};
    nice_address_copy_to_sockaddr(&remote->addr, reinterpret_cast<sockaddr*>(&sa));
    // sa has room for either family, so the length passed on must be that of the family actually
    // stored.
    gsize len = sa.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (sock) to.reset(g_socket_address_new_from_native(&sa, len));
  }
  // The receiver gets both or neither: a socket without a peer address is dropped too.
  if (!sock || !to) {
    sock.reset();
    to.reset();
  }
  if (self->events_.selected) self->events_.selected(std::move(sock), std::move(to));
}

void IceAgent::onReceive(NiceAgent*, guint, guint, guint len, gchar* buf, gpointer data) {
  auto* self = static_cast<IceAgent*>(data);
  if (self->events_.received) self->events_.received(reinterpret_cast<const uint8_t*>(buf), len);
}

}  // namespace ambrel::rtc

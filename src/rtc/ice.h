// The ICE half of a media connection: one libnice agent (controlling,
// RFC 5245 with trickle, UDP and TCP, no UPnP) with one stream of one
// component, gathering host candidates on the one local address that reaches
// the server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "rtc/handles.h"

namespace ambrel::rtc {

// The local address the system would send from to reach ip, or "" (also for
// a link-local ip, and for text that is no address).
std::string routeSource(const std::string& ip);

class IceAgent {
 public:
  // Run on the media loop; they must not block.
  struct Events {
    // A local candidate, "candidate:..." (no "a=").
    std::function<void(const std::string&)> candidate;
    // The component is connected (or ready).
    std::function<void()> connected;
    // The connection failed, or no socket could be opened.
    std::function<void(const Error&)> failed;
    // The selected pair, when both its ends are UDP: the pair's own socket
    // and the peer's address on it. Both null otherwise.
    std::function<void(GSocketHandle, GSocketAddressHandle)> selected;
    // A datagram that is not STUN.
    std::function<void(const uint8_t*, size_t)> received;
  };

  // An agent on ctx with fresh local credentials. Fails softly, before
  // GLib would end the process, when too few descriptors are free for the
  // stream's own event loop. On the media loop.
  static Result<std::unique_ptr<IceAgent>> NewIceAgent(GMainContext* ctx, Events events);
  // Detaches from the loop and frees the stream and its sockets. On the media loop.
  ~IceAgent();

  const std::string& localUfrag() const { return ufrag_; }
  const std::string& localPwd() const { return pwd_; }

  // The server's credentials. On the media loop.
  void setRemoteCredentials(const std::string& ufrag, const std::string& pwd);
  // A server candidate, with or without "a=". The first one whose address
  // this computer can reach picks the local address to gather on; earlier
  // ones wait for it. On the media loop.
  void addRemoteCandidate(const std::string& candidate);
  // Sends one datagram on the selected pair. Any thread.
  void send(const uint8_t* data, size_t size);

  IceAgent(const IceAgent&) = delete;
  IceAgent& operator=(const IceAgent&) = delete;

 private:
  IceAgent(GMainContext* ctx, Events events);
  void setRemote(const std::string& candidate);

  static void onCandidate(NiceAgent* agent, NiceCandidate* cand, gpointer data);
  static void onState(NiceAgent*, guint stream, guint, guint state, gpointer data);
  static void onSelectedPair(NiceAgent* agent, guint stream, guint component,
                             NiceCandidate* local, NiceCandidate* remote, gpointer data);
  static void onReceive(NiceAgent*, guint, guint, guint len, gchar* buf, gpointer data);

  GMainContext* ctx_;
  Events events_;
  NiceAgentHandle agent_;
  guint stream_ = 0;
  std::string ufrag_, pwd_;
  bool gathered_ = false;
  std::vector<std::string> unplaced_;  // remote candidates before gathering
};

}  // namespace ambrel::rtc

// The signalling half of a room session: a WebSocket to the server's
// "/rtc/v1" endpoint carrying LiveKit's protobuf messages, with its keep-alive
// pings and the closing handshake of a leave.
//
// Every client runs on one shared Asio thread; its events arrive there.
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "rtc/livekit_signal.pb.h"

namespace ambrel::rtc {

// The one event loop of every signalling connection (started on first use).
boost::asio::io_context& signalLoop();

class SignalClient {
 public:
  struct Events {
    // Each message from the server, in order, except keep-alive answers and
    // the acknowledgement of our own leave.
    std::function<void(const livekit::SignalResponse&)> message;
    // The connection ended, and why; called once, after which no message
    // arrives.
    std::function<void(const Error&)> ended;
  };

  // Connects to url ("ws://host:port[/path]") with target (the path and
  // query of the upgrade) and the bearer token, within limit. The token must
  // be a valid header value (validToken in base/token.h). Events run
  // on the loop.
  static std::shared_ptr<SignalClient> NewSignalClient(const std::string& url, const std::string& token,
                                             const std::string& target, Events events,
                                             std::chrono::steady_clock::duration limit);

  // Queues a message. Any thread; dropped once the connection has ended.
  virtual void send(livekit::SignalRequest req) = 0;
  // Sends our leave with reason CLIENT_INITIATED, waits at most leaveWait for
  // the server's acknowledgement, then closes; ended() then reports why.
  // Any thread; later calls and calls after the end do nothing.
  virtual void leave(Error why, std::chrono::milliseconds leaveWait) = 0;
  // Closes at once; ended() reports why. Any thread.
  virtual void close(Error why) = 0;

  virtual ~SignalClient() = default;
};

}  // namespace ambrel::rtc

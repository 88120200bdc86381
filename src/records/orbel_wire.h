// The records that travel between this bridge and Orbel, as plain values.
// The encoders and decoders, and the client that sends them, are in
// cloud/orbel.h; the publisher takes FeedPlan from here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/token.h"  // validToken and kMaxTokenSize: what a token from Orbel may be

namespace ambrel {

// One channel of the chosen audio input.
struct DanteChannel {
  int64_t N = 0;     // "n": counted from 1
  std::string Name;  // "name": always sent, "" from the bridge
};

// The heartbeat's body: where phones reach the media server and what this
// computer can capture.
struct Report {
  std::string URL;                     // "url": "ws://" + LAN address + ":7880"
  std::string DeviceName;              // "deviceName": the host name
  std::vector<DanteChannel> Channels;  // "channels": ascending; [] when none
};

// The answer to pairing.
struct Paired {
  std::string Token;     // "token": bearer token for heartbeats
  std::string BridgeID;  // "bridgeId"
  std::string Church;    // "church"
};

// One feed that should be live now.
struct FeedPlan {
  std::string FeedID;        // "feedId"
  int64_t DanteChannel = 0;  // "danteChannel": channel to capture, from 1
  std::string Label;         // "label": the track's name
  std::string Room;          // "room": media-server room to publish into
  std::string Token;         // "token": access token for that room
  std::string ClosesAt;      // "closesAt": as Orbel writes it
  // "danteChannel" as Orbel wrote it when that integer is too large for
  // DanteChannel, which then stays 0; "" otherwise.
  std::string DanteChannelBeyond;
};

// The answer to a heartbeat.
struct Plan {
  std::vector<FeedPlan> Feeds;  // "feeds": missing or null means none
};

// The channels a plan may name: 1 to 128.
inline constexpr int64_t kMaxDanteChannel = 128;
}  // namespace ambrel

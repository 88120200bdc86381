// A copy of one feed's Opus packets for a listener on this computer (the
// settings page's "Listen"): the feed puts each packet it sends into a
// bounded queue without ever waiting; the listener takes them at its pace,
// and when it falls behind the oldest packets are dropped.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "capture/capture.h"

namespace ambrel {

// How many packets a listener may fall behind: 10 s of 20 ms packets.
inline constexpr std::size_t kListenBacklog = 500;

class ListenTap {
 public:
  explicit ListenTap(std::size_t capacity = kListenBacklog) : capacity_(capacity) {}

  // Queues a copy of pkt, dropping the oldest queued packet when full.
  // Never blocks for longer than a lock held for a queue operation. Any thread.
  void put(const OpusPacket& pkt);
  // Marks the end of the feed: take() returns what is queued, then nothing.
  void close();
  // The next packet, waiting for one; nullopt once closed and empty, or when
  // ctx ends.
  std::optional<OpusPacket> take(const ContextPtr& ctx);
  // Packets dropped so far because the listener fell behind.
  std::size_t dropped() const;

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<OpusPacket> queue_;  // guarded by mu_
  bool closed_ = false;           // guarded by mu_
  std::size_t dropped_ = 0;       // guarded by mu_
};

}  // namespace ambrel

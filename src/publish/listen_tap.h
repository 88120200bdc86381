// A copy of one feed's Opus packets for a listener on this computer (the
// settings page's "Listen"): the feed puts each packet it sends into a
// bounded queue without ever waiting; the listener takes them at its pace,
// and when it falls behind the oldest packets are dropped.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>

#include "base/context.h"
#include "base/mutex.h"
#include "capture/capture.h"

namespace ambrel {

// How many packets a listener may fall behind: 10 s of 20 ms packets.
inline constexpr std::size_t kListenBacklog = 500;

class ListenTap {
 public:
  explicit ListenTap(std::size_t capacity = kListenBacklog) : capacity_(capacity) {}

  // Queues a copy of pkt, dropping the oldest queued packet when full.
  // Never blocks for longer than a lock held for a queue operation. Any thread.
  void put(const OpusPacket& pkt) EXCLUDES(mu_);
  // Marks the end of the feed: take() returns what is queued, then nothing.
  void close() EXCLUDES(mu_);
  // The next packet, waiting for one; nullopt once closed and empty, or when
  // ctx ends.
  std::optional<OpusPacket> take(const ContextPtr& ctx) EXCLUDES(mu_);
  // Packets dropped so far because the listener fell behind.
  std::size_t dropped() const EXCLUDES(mu_);

 private:
  const std::size_t capacity_;
  mutable Mutex mu_;
  CondVar cv_;
  std::deque<OpusPacket> queue_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  std::size_t dropped_ GUARDED_BY(mu_) = 0;
};

}  // namespace ambrel

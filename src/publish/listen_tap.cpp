/*
 * One mutex guards the queue, the closed flag and the drop count; writers change them under it and
 * signal the waiting take() after releasing it.
 */
#include "publish/listen_tap.h"

namespace ambrel {

void ListenTap::put(const OpusPacket& pkt) {
  {
    MutexLock lock(mu_);
    if (closed_) return;
    if (queue_.size() >= capacity_) {
      queue_.pop_front();
      ++dropped_;
    }
    queue_.push_back(pkt);
  }
  cv_.notifyOne();
}

void ListenTap::close() {
  {
    MutexLock lock(mu_);
    closed_ = true;
  }
  cv_.notifyAll();
}

std::optional<OpusPacket> ListenTap::take(const ContextPtr& ctx) {
  // Nothing else signals cv_ when ctx ends, so take() would sleep on.
  Context::Callback wake = ctx->onDone([this] {
    MutexLock lock(mu_);  // so that the waiter is either before its check or waiting
    cv_.notifyAll();
  });
  MutexLock lock(mu_);
  while (queue_.empty() && !closed_ && !ctx->done()) cv_.wait(lock);
  // An ended ctx wins even over queued packets, which stay queued; a closed tap is still drained
  // first.
  if (ctx->done() || queue_.empty()) return std::nullopt;
  OpusPacket pkt = std::move(queue_.front());
  queue_.pop_front();
  return pkt;
}

std::size_t ListenTap::dropped() const {
  MutexLock lock(mu_);
  return dropped_;
}

}  // namespace ambrel

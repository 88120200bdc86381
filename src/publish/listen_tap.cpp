#include "publish/listen_tap.h"

namespace ambrel {

void ListenTap::put(const OpusPacket& pkt) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    if (queue_.size() >= capacity_) {
      queue_.pop_front();
      ++dropped_;
    }
    queue_.push_back(pkt);
  }
  cv_.notify_one();
}

void ListenTap::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

std::optional<OpusPacket> ListenTap::take(const ContextPtr& ctx) {
  Context::Callback wake = ctx->onDone([this] {
    std::lock_guard lock(mu_);  // so that the waiter is either before its check or waiting
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !queue_.empty() || closed_ || ctx->done(); });
  if (ctx->done() || queue_.empty()) return std::nullopt;
  OpusPacket pkt = std::move(queue_.front());
  queue_.pop_front();
  return pkt;
}

std::size_t ListenTap::dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

}  // namespace ambrel

/*
 * Holds its taps by weak pointer, so a listener leaves by releasing its tap; add() and put() sweep
 * out expired entries, while count() just skips them.
 */
#include "publish/listener_set.h"

#include <algorithm>

namespace ambrel {

std::shared_ptr<ListenTap> ListenerSet::add() {
  auto made = std::make_shared<ListenTap>();
  MutexLock lock(mu_);
  std::erase_if(taps_, [](const auto& t) { return t.expired(); });
  taps_.push_back(made);
  return made;
}

int ListenerSet::count() const {
  MutexLock lock(mu_);
  return static_cast<int>(
      std::count_if(taps_.begin(), taps_.end(), [](const auto& t) { return !t.expired(); }));
}

void ListenerSet::put(const OpusPacket& pkt) {
  MutexLock lock(mu_);
  for (auto it = taps_.begin(); it != taps_.end();) {
    // Keeps the tap alive through the put, even if its holder lets go meanwhile.
    if (auto t = it->lock()) {
      t->put(pkt);
      ++it;
    } else {
      it = taps_.erase(it);
    }
  }
}

void ListenerSet::close() {
  std::vector<std::weak_ptr<ListenTap>> taps;
  {
    MutexLock lock(mu_);
    // Emptied under the lock, so the taps are closed without holding mu_.
    taps.swap(taps_);
  }
  for (auto& w : taps) {
    if (auto t = w.lock()) t->close();
  }
}

}  // namespace ambrel

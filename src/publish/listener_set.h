// The listeners on this computer of one feed (the settings page's "Listen"):
// a ListenTap each, handed every packet the feed sends, and counted while
// their holders keep them.
#pragma once

#include <memory>
#include <vector>

#include "base/mutex.h"
#include "capture/capture.h"
#include "publish/listen_tap.h"

namespace ambrel {

class ListenerSet {
 public:
  // A new listener: a tap that gets every packet put from now on, until
  // close() or until its holder drops it. Any thread.
  std::shared_ptr<ListenTap> add() EXCLUDES(mu_);
  // The listeners whose holders still keep their taps. Any thread.
  int count() const EXCLUDES(mu_);
  // Hands pkt to every listener, forgetting the ones that are gone. Never
  // waits on a listener (ListenTap::put). The feed's thread.
  void put(const OpusPacket& pkt) EXCLUDES(mu_);
  // Closes every listener's tap and forgets them all: the feed's session has
  // ended. Any thread.
  void close() EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  std::vector<std::weak_ptr<ListenTap>> taps_ GUARDED_BY(mu_);
};

}  // namespace ambrel

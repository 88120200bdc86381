// The settings server's routes that can wait long (a pairing up to 30 s, a
// page view up to the 10 s of a device listing) take turns, a few at a
// time, so that they never hold every handler thread of the server: the
// status document, the script, the log, the form actions and the page
// itself keep answering while Orbel or ffmpeg keeps the slow ones waiting.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"

namespace ambrel {

// Up to most turns out at once. Any thread.
class Turns {
 public:
  explicit Turns(std::size_t most) : most_(most) {}
  Turns(const Turns&) = delete;
  Turns& operator=(const Turns&) = delete;

  // A turn while it lives; false when none was free.
  class Turn {
   public:
    Turn() = default;
    Turn(Turn&& other) noexcept : of_(std::exchange(other.of_, nullptr)) {}
    Turn& operator=(Turn&&) = delete;
    ~Turn();
    explicit operator bool() const { return of_ != nullptr; }

   private:
    friend class Turns;
    explicit Turn(Turns* of) : of_(of) {}
    Turns* of_ = nullptr;
  };

  // Takes a turn if one is free; never waits.
  Turn take() EXCLUDES(mu_);

 private:
  const std::size_t most_;
  Mutex mu_;
  std::size_t out_ GUARDED_BY(mu_) = 0;
};

// What the page shows in place of the audio inputs when it could not wait
// for a listing and none has finished yet.
inline constexpr std::string_view kStillListing =
    "The audio inputs are still being listed: reload the page in a moment.";
// The answer to a pairing beyond SlowRoutes::Limits::pairings.
inline constexpr std::string_view kPairingBusy = "A pairing is already in progress.";

// The turns of the slow routes, and the last device listing. Made once
// for the server's handlers and shared by them. Any thread.
class SlowRoutes {
 public:
  struct Limits {
    // Pairings at once; one more is answered kPairingBusy.
    std::size_t pairings = 2;
    // Page views that wait for the device listing at once; one more shows
    // the last listing's outcome instead (or kStillListing before the first).
    std::size_t listingWaits = 4;
  };
  using Listing = Result<std::vector<std::string>>;

  explicit SlowRoutes(Limits limits);
  SlowRoutes() : SlowRoutes(Limits{}) {}

  Turns pairings;

  // The audio inputs for a page view: a listing waited for (and kept) while
  // a turn is free, otherwise the last one kept, without waiting.
  Listing devices(const ContextPtr& ctx) EXCLUDES(mu_);

  // Lists the audio inputs: AudioDevices, or a stand-in in tests. Set before
  // the first devices().
  std::function<Listing(const ContextPtr&)> list;

 private:
  Turns listingWaits_;
  Mutex mu_;
  std::optional<Listing> last_ GUARDED_BY(mu_);
};

}  // namespace ambrel

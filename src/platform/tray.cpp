// The parts of the tray that every platform shares: click hand-over, the
// once-only quit and the ICO directory.
#include "platform/tray.h"

#include <algorithm>

#include "base/log.h"

namespace ambrel {

// Lends items to click() through waiting_, so the vector must stay alive and unchanged until this
// returns. Gives null when until passes or the tray quits first; a click already stored wins over
// both. There is one waiting_ slot, so only one thread may wait at a time.
TrayItem* Tray::waitClick(const std::vector<TrayItem*>& items, Clock::time_point until) {
  MutexLock lock(mu_);
  waiting_ = &items;
  clicked_ = nullptr;
  waits_++;
  while (clicked_ == nullptr && !quitting_ && cv_.waitUntil(lock, until)) {
  }
  TrayItem* got = clicked_;
  waiting_ = nullptr;
  clicked_ = nullptr;
  return got;
}

bool Tray::quitting() const {
  MutexLock lock(mu_);
  return quitting_;
}

void Tray::click(TrayItem* item) {
  MutexLock lock(mu_);
  if (!waiting_ || clicked_) return;  // nobody waits, or a click is already on its way
  // Drops a click on an item that the current wait didn't list.
  if (std::find(waiting_->begin(), waiting_->end(), item) == waiting_->end()) return;
  clicked_ = item;
  cv_.notifyAll();
}

uint64_t Tray::TEST_clickWaits(bool& waiting) {
  MutexLock lock(mu_);
  waiting = waiting_ != nullptr && clicked_ == nullptr;
  return waits_;
}

// Returns false when quit() came first. exit is stored even then, so that finish() can still run
// it.
bool Tray::begin(std::function<void()> exit) {
  MutexLock lock(mu_);
  exit_ = std::move(exit);
  started_ = true;
  return !early_;
}

bool Tray::startReady(TaskGroup& start, std::function<void()> ready) {
  Error err = start.spawn("tray start", std::move(ready));
  if (err.ok()) return true;
  logf("the tray icon couldn't be shown: {}", err.message());
  // Marks the quit as asked, so a later quit() returns at once.
  quitAsked_ = true;
  finish();
  return false;
}

void Tray::quit() {
  if (quitAsked_.exchange(true)) return;
  {
    // begin() takes the same lock, so either this sees started_ or begin() sees early_; a quit
    // can't fall between them.
    MutexLock lock(mu_);
    if (!started_) {
      // run() hasn't begun: it finishes at once when it does.
      early_ = true;
      return;
    }
  }
  finish();
  endLoop();
}

// finishMu_ is held to the end, so a second caller returns only after the icon is removed and exit
// has run. exit is copied out to run without mu_.
void Tray::finish() {
  MutexLock once(finishMu_);
  if (finished_) return;
  finished_ = true;
  std::function<void()> exit;
  {
    MutexLock lock(mu_);
    quitting_ = true;
    cv_.notifyAll();  // a click reader returns
    exit = exit_;
  }
  removeIcon();
  if (exit) exit();
}

namespace {

uint32_t le16(std::string_view b, size_t at) {
  return static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8;
}

uint32_t le32(std::string_view b, size_t at) {
  return le16(b, at) | le16(b, at + 2) << 16;
}

}  // namespace

// The images' data are views into ico, which must outlive them. One entry out of range rejects the
// whole file.
std::vector<IcoImage> icoImages(std::string_view ico) {
  // ICONDIR: reserved 0, type 1 (icon), count; then 16-byte entries.
  if (ico.size() < 6 || le16(ico, 0) != 0 || le16(ico, 2) != 1) return {};
  size_t count = le16(ico, 4);
  if (ico.size() < 6 + count * 16) return {};
  std::vector<IcoImage> images;
  for (size_t i = 0; i < count; i++) {
    size_t e = 6 + i * 16;
    uint32_t size = le32(ico, e + 8), offset = le32(ico, e + 12);
    // Subtracting avoids a 32-bit wrap: offset 0xFFFFFFF0 plus size 0x20 would come to 0x10 and
    // pass.
    if (offset > ico.size() || size > ico.size() - offset) return {};
    IcoImage img;
    // A size byte of 0 means 256, which doesn't fit in a byte.
    img.width = static_cast<uint8_t>(ico[e]) ? static_cast<uint8_t>(ico[e]) : 256;
    img.height = static_cast<uint8_t>(ico[e + 1]) ? static_cast<uint8_t>(ico[e + 1]) : 256;
    img.data = ico.substr(offset, size);
    img.png = img.data.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8);
    images.push_back(img);
  }
  return images;
}

}  // namespace ambrel

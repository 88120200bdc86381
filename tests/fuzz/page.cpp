// The settings page with any text in every inserted place: the markup never
// gains a "<", ">" or quote from what was inserted.
#include <algorithm>

#include "fuzz.h"
#include "web/page.h"

using namespace ambrel;

namespace {

PageValues filled(const std::vector<std::string>& t) {
  PageValues v;
  v.S.Version = "1.0.1";
  v.S.Orbel = t[0];
  v.S.Paired = !t[1].empty();
  v.S.Church = t[1];
  v.S.Device = t[2];
  v.S.DeviceError = t[3];
  v.S.ServerURL = t[4];
  v.S.ServerError = t[5];
  v.S.LastError = t[6];
  v.S.Feeds = {FeedStatus{t[7], t[8], false, t[9]}};
  v.Devices = {t[2], t[10]};
  v.DeviceListError = t[11];
  v.Msg = t[12];
  return v;
}

size_t count(const std::string& s, char c) {
  return size_t(std::count(s.begin(), s.end(), c));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool loaded = (loadPageTemplate(), true);
  (void)loaded;
  auto t = fuzz::pieces(data, size, 13);
  // The same page with a plain word of the same emptiness in each place.
  std::vector<std::string> plain(t.size());
  for (size_t i = 0; i < t.size(); ++i) plain[i] = t[i].empty() ? "" : "x";
  std::string page = renderPage(filled(t));
  std::string base = renderPage(filled(plain));
  for (char c : {'<', '>', '"', '\''}) {
    fuzz::check(count(page, c) == count(base, c), "inserted text adds no markup characters");
  }
  return 0;
}

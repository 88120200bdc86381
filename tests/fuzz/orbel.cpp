// Orbel's answers: any text read as JSON by the shared reader and decoded as
// a pairing answer and as a plan. What decodes keeps the rules the rest of
// the program relies on.
#include "base/json.h"
#include "cloud/orbel.h"
#include "fuzz.h"

using namespace ambrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = parseFirstJSON(text);
  if (!parsed.ok()) return 0;
  Paired paired;
  if (decodeJSON(*parsed, paired).ok()) {
    fuzz::check(validToken(paired.Token), "a pairing token that decodes fits in a header");
  }
  Plan plan;
  if (decodeJSON(*parsed, plan).ok()) {
    for (const auto& f : plan.Feeds) {
      // 0 is a plan without the member: the publisher fails that feed.
      fuzz::check(f.DanteChannel >= 0 && f.DanteChannel <= kMaxDanteChannel,
                  "a planned channel is none or one of the input's possible channels");
    }
  }
  return 0;
}

// Orbel's answers: any text read as JSON by the shared reader and decoded as
// a pairing answer and as a plan.
#include "base/json.h"
#include "cloud/orbel.h"
#include "fuzz.h"

using namespace ambrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = parseFirstJSON(text);
  if (!parsed.ok()) return 0;
  Paired paired;
  (void)decodeJSON(*parsed, paired);
  Plan plan;
  (void)decodeJSON(*parsed, plan);
  return 0;
}

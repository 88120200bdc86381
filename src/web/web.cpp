#include "web/web.h"

namespace ambrel {

template struct BasicWeb<Bridge>;

}  // namespace ambrel

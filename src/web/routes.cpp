#include "web/routes.h"

namespace ambrel {

template struct BasicWeb<Bridge>;

}  // namespace ambrel

// The options that the program entry builds App with. The service's own build takes the
// defaults (main_options.cpp); a test build of the service may link its own definition.
#pragma once

#include "app/app.h"

namespace trevolo {

AppOptions MainAppOptions();

}  // namespace trevolo

/*
 * Hands back a value-initialised AppOptions, so its members keep their defaults.
 */
#include "app/main_options.h"

namespace trevolo {

AppOptions MainAppOptions() { return AppOptions{}; }

}  // namespace trevolo

// trevolo-unscheduled: the service exactly as built, except that no hourly sync is registered,
// so that a test comparing the console line for line is not disturbed when a full hour comes
// round while it runs. Built for the tests only; no setting of the service does this.
#include "app/main_options.h"

namespace trevolo {

AppOptions MainAppOptions() {
  AppOptions options;
  options.hourly_sync = false;
  return options;
}

}  // namespace trevolo

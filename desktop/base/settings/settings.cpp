#include "desktop/base/settings/settings.h"

namespace orlavine::desktop {

Settings settings_default() { return Settings{}; }

Settings settings_clone(const Settings& record) { return record; }

}  // namespace orlavine::desktop

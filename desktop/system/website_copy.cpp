/*
 * Only in a packaged run, runs the website copy's uninstaller with "/S" and waits for it. It then
 * checks the lookup up to `timing.checks` times, pausing between checks, until the uninstall entry
 * is gone.
 */
#include "desktop/system/website_copy.h"

#include "core/lib/diag.h"

namespace orlavine::desktop {

void remove_website_copy(platform::WindowsGlue& windows, const UninstallerLookup& lookup, Clock& clock,
                         RemovalTiming timing) {
    if (!windows.package_full_name()) return;
    auto uninstaller = lookup();
    if (!uninstaller) return;
    diag_line("removing the website copy: " + uninstaller->string());
    auto ran = windows.run_and_wait(*uninstaller, {"/S"});
    if (!ran) {
        diag_line("website copy not removed: " + ran.error());
        return;
    }
    for (int check = 0; check < timing.checks; ++check) {
        if (!lookup()) {
            diag_line("website copy removed");
            return;
        }
        clock.sleep_for(timing.pause);
    }
    // With the default timing, 60 checks of 500 ms make the 30 s this text names.
    diag_line("website copy still there after 30 s");
}

}  // namespace orlavine::desktop

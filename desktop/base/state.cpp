/*
 * Keeps the one process-wide AppHandle behind an atomic pointer, and keeps settings changes on a
 * single locked path that saves before the lock is released and emits any event after it.
 */
#include "desktop/base/state.h"

#include "core/lib/diag.h"
#include "core/lib/fatal.h"
#include "desktop/base/events.h"
#include "desktop/base/settings/settings_store.h"

namespace orlavine::desktop {

namespace {
std::atomic<const AppHandle*> stored_handle{nullptr};
}  // namespace

void set_app_handle(AppHandle handle) {
    auto* fresh = new AppHandle(handle);  // lives for the whole run
    const AppHandle* expected = nullptr;
    // The exchange succeeds only while the pointer is still null, so any second call stops the
    // program.
    if (!stored_handle.compare_exchange_strong(expected, fresh)) fatal("app handle set twice");
}

// Only the copied handle is freed, and deleting null does nothing when none was stored.
void reset_app_handle_for_tests() { delete stored_handle.exchange(nullptr); }

const AppHandle* app_handle() { return stored_handle.load(); }

State& app_state() {
    const AppHandle* handle = stored_handle.load();
    if (!handle || !handle->state) fatal("app handle");
    return *handle->state;
}

bool sounds_enabled() { return app_state().current_settings.lock()->sounds; }

bool update_settings(const std::function<bool(Settings&)>& change, SettingsEvent event) {
    {
        auto settings = app_state().current_settings.lock();
        // When the change reports nothing changed, there is no save, no event, and the result is
        // false.
        if (!change(*settings)) return false;
        if (auto saved = save_settings(*settings); !saved) diag("settings", saved.error());
    }
    if (event == SettingsEvent::Announce) emit_event(kEventSettingsChanged);
    return true;
}

}  // namespace orlavine::desktop

/*
 * Sets the dictation's look for every viewer in one place: the stored value and a generation
 * counter in the dictation values, the look event, and the tray hook once it is installed. Setting
 * done schedules a return to idle, which the generation cancels when a newer look comes first.
 */
#include "desktop/dictation/look.h"

#include <atomic>
#include <string>

#include "desktop/base/events.h"
#include "desktop/dictation/dictation_values.h"

namespace orlavine::desktop {

namespace {
// Null until install_tray_hooks runs; each use loads the pointer once and calls it only when it is
// set.
std::atomic<TrayLookHook> tray_show_look{nullptr};
std::atomic<TrayMenuHook> tray_refresh_menu{nullptr};
}  // namespace

std::string_view look_name(Look look) {
    switch (look) {
        case Look::Idle: return "idle";
        case Look::Recording: return "recording";
        case Look::Sending: return "sending";
        case Look::Done: return "done";
    }
    // Reached only for a value that names none of the four looks.
    return "idle";
}

void set_look(Look look) {
    auto& values = dictation_values();
    values.current_look.store(static_cast<std::uint8_t>(look));
    // fetch_add returns the old count, so adding 1 gives this setting's own: with 4 before, this
    // call gets 5, and idle_after_done(5) turns the look idle only if no set_look came in the 750
    // ms since.
    std::uint64_t generation = values.look_generation.fetch_add(1) + 1;
    emit_look(look_name(look));
    if (look == Look::Done) values.spawn([generation] { idle_after_done(generation); });
    if (auto show = tray_show_look.load()) show(look);
}

Look current_look() { return static_cast<Look>(dictation_values().current_look.load()); }

std::uint64_t look_generation() { return dictation_values().look_generation.load(); }

void idle_after_done(std::uint64_t generation) {
    dictation_values().clock->sleep_for(kDoneShownFor);
    if (look_generation() == generation) set_look(Look::Idle);
}

void emit_look(std::string_view name) { emit_event(kEventLook, std::string(name)); }

void install_tray_hooks(TrayLookHook show_look, TrayMenuHook refresh_menu) {
    tray_show_look.store(show_look);
    tray_refresh_menu.store(refresh_menu);
}

void refresh_tray_menu_hook() {
    if (auto refresh = tray_refresh_menu.load()) refresh();
}

}  // namespace orlavine::desktop

#include "desktop/dictation/dictation_values.h"

#include "core/lib/keep_until_exit.h"
#include "core/lib/spawn.h"

namespace orlavine::desktop {

namespace {

DictationValues* make_values() {
    auto* values = keep_until_exit(new DictationValues());
    values->spawn = [](std::function<void()> body) { spawn_detached("return to idle", std::move(body)); };
    return values;
}

std::atomic<DictationValues*>& current_values() {
    static std::atomic<DictationValues*> values{make_values()};
    return values;
}

}  // namespace

DictationValues& dictation_values() { return *current_values().load(); }

DictationValues& reset_dictation_values_for_tests() {
    auto* fresh = make_values();
    current_values().store(fresh);
    return *fresh;
}

}  // namespace orlavine::desktop

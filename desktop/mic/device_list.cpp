/*
 * Builds the microphone list the program offers, resolves a stored choice against it, and opens
 * capture from that choice. list_input_devices asks the platform audio layer for the default input
 * and all inputs, drops output monitors, unreadable ids and repeated ids, and moves the default to
 * the front. find_mic matches a stored choice by id, then by label. start_capture_with_choice
 * combines both with chosen_mic: it opens by id only for a non-default entry, and otherwise, or
 * after a failure, it opens the default input without an id.
 */
#include "desktop/mic/device_list.h"

#include <algorithm>

#include "core/lib/diag.h"
#include "desktop/base/state.h"
#include "platform/platform.h"

namespace orlavine::desktop {

std::vector<MicEntry> list_input_devices() {
    platform::Audio& audio = platform::audio();
    auto default_device = audio.default_input();
    // A default that is an output monitor counts as no default, so no entry is marked default and
    // none is appended for it.
    if (default_device && is_output_monitor(*default_device)) default_device.reset();
    const std::optional<std::string> default_id =
        default_device ? std::optional(device_id_text(*default_device)) : std::nullopt;

    std::vector<MicEntry> entries;
    if (auto devices = audio.input_devices()) {
        for (const auto& device : *devices) {
            if (is_output_monitor(device)) continue;
            std::string id = device_id_text(device);
            if (id.empty()) continue;
            // The first device with a given id is kept, and later ones with the same id are
            // dropped whatever their names.
            if (std::ranges::any_of(entries, [&](const MicEntry& e) { return e.id == id; })) continue;
            const bool is_default = default_id && *default_id == id;
            entries.push_back({std::move(id), device.name, is_default});
        }
    }
    // The default is appended when enumeration failed or the default was not listed, which
    // includes a default with an empty id; this is the only way an entry gets an empty id.
    if (default_device && std::ranges::none_of(entries, [&](const MicEntry& e) { return e.id == *default_id; }))
        entries.push_back({*default_id, default_device->name, true});

    // Sorting with `>` on the bool moves true entries first and keeps enumeration order otherwise,
    // e.g. [A, B(default), C] becomes [B, A, C].
    std::ranges::stable_sort(entries, [](const MicEntry& a, const MicEntry& b) { return a.is_default > b.is_default; });
    return entries;
}

std::optional<MicEntry> find_mic(const MicChoice& choice, const std::vector<MicEntry>& entries) {
    for (const auto& e : entries)
        if (e.id == choice.id) return e;
    // A label match is tried only after no id matched, and an empty label never matches.
    if (!choice.label.empty())
        for (const auto& e : entries)
            if (e.label == choice.label) return e;
    return std::nullopt;
}

std::optional<MicChoice> chosen_mic() {
    const AppHandle* handle = app_handle();
    if (!handle || !handle->state) return std::nullopt;
    return handle->state->current_settings.lock()->mic;
}

std::expected<CaptureHandle, std::string> start_capture_with_choice(BlockSender blocks, CaptureLost on_lost) {
    if (auto choice = chosen_mic()) {
        auto entry = find_mic(*choice, list_input_devices());
        if (entry && !entry->is_default) {
            auto handle = open_capture_thread(blocks, entry->id, on_lost);
            if (handle) return handle;
            // `blocks` was copied into the first attempt, so it is still usable for the default.
            diag_line("chosen microphone: " + handle.error() + "; using the default");
        }
    }
    return open_capture_thread(std::move(blocks), std::nullopt, std::move(on_lost));
}

}  // namespace orlavine::desktop

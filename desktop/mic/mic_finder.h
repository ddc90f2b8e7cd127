#pragma once
// The microphone finder: listens to every microphone at once while the person
// talks and reports whether the one in use hears them ("same"), another one
// does ("found", with its id), or nothing was heard in time ("none"). Nothing
// is kept. A newer start or a stop makes a running finder stale: it releases
// its microphones and sends nothing more. The same listening runs as a console
// test of the program that prints its findings.

#include <cstdint>
#include <expected>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/audio/audio_processor.h"
#include "core/lib/clock.h"
#include "desktop/base/settings/settings.h"
#include "desktop/mic/capture.h"
#include "desktop/mic/device_list.h"

namespace orlavine::desktop {

inline constexpr std::uint64_t kDefaultFindTimeoutMs = 15000;

struct FinderPorts {
    Clock* clock = &steady_clock();
    std::function<std::vector<MicEntry>()> list;
    // The saved choice; none in the console test, which loads no settings.
    std::function<std::optional<MicChoice>()> chosen;
    // Opens one microphone by id; called from several threads at once.
    std::function<std::expected<CaptureHandle, std::string>(BlockSender, std::string id)> open;
    std::function<core::AudioProcessor()> make_processor;
    std::function<void(std::string_view event, const nlohmann::json& payload)> emit;
    // One pause between passes (the clock's sleep).
    std::function<void(Clock::duration)> sleep;
    // Whether the candidates' figures go to standard error at the end.
    bool debug = false;
};

// The program's own; `debug` from ORL_MICFIND_DEBUG being set at all.
FinderPorts finder_ports();

// How a search ended.
struct FinderOutcome {
    std::string status;  // "same", "found" or "none"
    std::string id;      // empty for "none"
    std::uint64_t waves = 0;
    bool operator==(const FinderOutcome&) const = default;
};

// The id of the microphone in use: the given id when an entry has it, else
// the saved choice when present, else the first default entry, else the first
// entry, else the empty text.
std::string resolve_finder_mic(const std::vector<MicEntry>& entries, const std::optional<std::string>& current,
                               const std::optional<MicChoice>& choice);

// A value bumped by each start and each stop; a finder whose value is no
// longer the counter's is stale.
std::uint64_t mic_find_generation_now();

// Whether a finder thread is going; there is never more than one.
bool mic_find_running();

// The finder thread's body. The limit is clamped to 2..120 s.
void mic_finder(std::optional<std::string> current, std::uint64_t generation, std::uint64_t timeout_ms,
                FinderPorts& ports);

// The commands. A start makes the running search stale and begins once it
// has ended; starts that come meanwhile replace one another.
void mic_find_start(std::optional<std::string> current, std::uint64_t timeout_ms);
void mic_find_stop();
// `mic_find_start` on other ports (tests).
void mic_find_start_with(std::shared_ptr<FinderPorts> ports, std::optional<std::string> current,
                         std::uint64_t timeout_ms);

// The console test: listens up to `seconds`, printing the microphones first
// and the finding last, one compact JSON line each.
FinderOutcome mic_find_console(std::uint64_t seconds, FinderPorts& ports, std::ostream& out);

}  // namespace orlavine::desktop

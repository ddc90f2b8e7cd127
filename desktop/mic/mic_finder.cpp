/*
 * Opens every listed microphone at once, runs each one's blocks through resampling and the
 * program's audio processing, and measures loudness in whole steps against a slowly rising noise
 * floor. One loop polls all candidates each pass and sends the shown microphone's trace. It stops
 * when the shown one has heard enough speech, another has while the shown one stayed quiet, time
 * is up, or a newer generation makes the run stale. The desktop command and the console test share
 * this loop and differ in staleness check, time limit and output.
 */
#include "desktop/mic/mic_finder.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ostream>

#include "core/audio/resampler.h"
#include "core/lib/diag.h"
#include "core/lib/spawn.h"
#include "desktop/base/events.h"
#include "desktop/mic/mic_commands.h"
#include "desktop/mic/mic_state.h"
#include "desktop/mic/serial_runs.h"
#include "desktop/mic/wave_frame.h"

namespace orlavine::desktop {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kStep = 1584;  // 33 ms at 48 kHz
constexpr std::size_t kWindow = 2048;
constexpr std::uint64_t kStepMs = 33;
constexpr float kVoiceRms = 0.012F;
constexpr float kVoiceOverFloor = 3.5F;
constexpr float kFloorRise = 0.002F;
// In 33 ms steps, voice below 150 ms means at most four voiced steps, above 499 ms needs sixteen
// (528 ms), and from 700 ms needs twenty-two (726 ms).
constexpr std::uint64_t kQuietBelowMs = 150;
constexpr std::uint64_t kSameAboveMs = 499;
constexpr std::uint64_t kFoundFromMs = 700;
constexpr Clock::duration kPass = 33ms;

std::atomic<std::uint64_t> mic_find_generation{0};

// Allocated once and never freed, because SerialRuns must outlive its detached thread.
SerialRuns& finder_runs() {
    static auto* runs = new SerialRuns("microphone search");
    return *runs;
}

// One opened microphone with its own resampler and processor; processed holds output not yet cut
// into steps, window the newest samples up to 2048, floor the running noise estimate starting at
// 1.0, and received and peak only feed the debug line.
struct FinderCandidate {
    std::string id;
    CaptureHandle capture;
    BlockReceiver blocks;
    std::uint32_t rate = 0;
    core::Resampler resampler;
    core::AudioProcessor processor;
    std::vector<float> processed;
    std::vector<float> window;
    std::uint64_t voice_ms = 0;
    float floor = 1.0F;
    std::uint64_t received = 0;
    float peak = 0.0F;
};

struct Opened {
    CaptureHandle capture;
    BlockReceiver blocks;
};

// Everything one search needs besides its candidates.
struct Listening {
    FinderPorts& ports;
    std::function<bool()> current;                       // the search is not stale
    std::function<bool(Clock::duration elapsed)> time_up;
    Clock::time_point t0;
    bool send_events = true;
};

// Opens all entries in parallel on joinable threads; each thread writes only its own slot and all
// are joined before the slots are read, so no lock is needed. An entry that fails to open is
// logged and left out, and the rest keep list order.
std::vector<FinderCandidate> open_candidates(const std::vector<MicEntry>& entries, FinderPorts& ports) {
    std::vector<std::optional<Opened>> opened(entries.size());
    {
        std::vector<JoinableThread> openers;
        for (std::size_t i = 0; i < entries.size(); ++i)
            openers.push_back(spawn_joinable("microphone search opener", [&, i] {
                auto [sender, receiver] = make_channel<CaptureBlock>();
                auto handle = ports.open(std::move(sender), entries[i].id);
                if (!handle) {
                    diag("microphone search", entries[i].id + ": " + handle.error());
                    return;
                }
                opened[i] = Opened{std::move(*handle), std::move(receiver)};
            }));
        for (auto& t : openers) t.join();
    }
    std::vector<FinderCandidate> candidates;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!opened[i]) continue;
        FinderCandidate c;
        c.id = entries[i].id;
        c.rate = opened[i]->capture.sample_rate;
        c.capture = std::move(opened[i]->capture);
        c.blocks = std::move(opened[i]->blocks);
        c.resampler = core::resampler_new(c.rate);
        c.processor = ports.make_processor();
        c.processed.reserve(6336);
        c.window.reserve(3072);
        candidates.push_back(std::move(c));
    }
    return candidates;
}

// Takes what the candidate's microphone delivered through its processing.
void drain(FinderCandidate& c) {
    // One buffer is reused across blocks; the loop ends as soon as the receiver has no block to
    // give.
    std::vector<float> resampled;
    while (auto block = c.blocks.try_recv()) {
        c.received += block->size();
        resampled.clear();
        core::resample_push(c.resampler, *block, resampled);
        auto out = core::audio_processor_process(c.processor, resampled, false);
        c.processed.insert(c.processed.end(), out.begin(), out.end());
    }
}

// Measures every whole step waiting; true when at least one was measured.
bool measure(FinderCandidate& c) {
    bool measured = false;
    std::size_t used = 0;
    // Each whole step goes into the window, which is trimmed to its newest 2048 samples; a
    // leftover shorter than a step stays in processed for the next pass.
    while (c.processed.size() - used >= kStep) {
        c.window.insert(c.window.end(), c.processed.begin() + used, c.processed.begin() + used + kStep);
        used += kStep;
        if (c.window.size() > kWindow) c.window.erase(c.window.begin(), c.window.end() - kWindow);
        measured = true;
        if (c.window.size() < kWaveSamples) continue;
        float sum = 0.0F;
        for (auto it = c.window.end() - kWaveSamples; it != c.window.end(); ++it) sum += *it * *it;
        const float rms = std::sqrt(sum * (1.0F / 1024.0F));
        if (rms > c.peak) c.peak = rms;
        // The floor drops at once to a quieter level but climbs only 0.2% of the gap per step:
        // from 0.010 with an rms of 0.050 it becomes 0.01008. A step is voice when its rms is at
        // least 0.012 and 3.5 times the floor, here 0.0353, adding 33 ms. The first measurement
        // sets the floor to its own rms, so it cannot count unless above 1.0.
        c.floor = rms < c.floor ? rms : c.floor + (rms - c.floor) * kFloorRise;
        if (rms >= kVoiceRms && rms >= kVoiceOverFloor * c.floor) c.voice_ms += kStepMs;
    }
    c.processed.erase(c.processed.begin(), c.processed.begin() + used);
    return measured;
}

FinderOutcome listen(std::vector<FinderCandidate>& candidates, std::size_t shown, Listening& l) {
    FinderOutcome outcome{"none", "", 0};
    if (!l.current()) return outcome;
    Clock& clock = *l.ports.clock;
    while (true) {
        // The limit is checked before each pause, so a run whose time has already passed returns
        // none without measuring.
        if (l.time_up(clock.now() - l.t0)) return outcome;
        l.ports.sleep(kPass);
        // Taken before this pass's measurements, so a found result is judged against the shown
        // microphone's state after the previous pass.
        const bool shown_quiet = candidates[shown].voice_ms < kQuietBelowMs;
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            auto& c = candidates[i];
            drain(c);
            if (!measure(c)) continue;
            // Frames are counted only while the run is current, but the same test runs regardless;
            // a stale run's finding is dropped later by the caller's own check.
            if (i == shown) {
                if (l.current()) {
                    ++outcome.waves;
                    if (l.send_events) l.ports.emit(kEventMicfindWave, wave_json(wave_frame(c.window)));
                }
                if (c.voice_ms > kSameAboveMs) return {"same", c.id, outcome.waves};
            } else if (c.voice_ms >= kFoundFromMs && shown_quiet) {
                return {"found", c.id, outcome.waves};
            }
        }
        if (!l.current()) return outcome;
    }
}

// Prints each candidate's figures when asked, cut to 512 bytes, then closes every capture and
// empties the list so no microphone stays open.
void wind_up(std::vector<FinderCandidate>& candidates, bool debug) {
    for (auto& c : candidates) {
        if (debug) {
            char line[512];
            std::snprintf(line, sizeof line, "\n[micfind] %s rate=%u got=%llu peak_rms=%.4f speech_ms=%llu floor=%.4f\n",
                          c.id.c_str(), c.rate, static_cast<unsigned long long>(c.received),
                          static_cast<double>(c.peak), static_cast<unsigned long long>(c.voice_ms),
                          static_cast<double>(c.floor));
            write_stderr(line);
        }
        close_capture(std::move(c.capture));
    }
    candidates.clear();
}

// Falls back to the first candidate when the resolved id did not open, so that candidate takes the
// shown role.
std::size_t shown_candidate(const std::vector<FinderCandidate>& candidates, const std::string& resolved) {
    for (std::size_t i = 0; i < candidates.size(); ++i)
        if (candidates[i].id == resolved) return i;
    return 0;
}

}  // namespace

std::string resolve_finder_mic(const std::vector<MicEntry>& entries, const std::optional<std::string>& current,
                               const std::optional<MicChoice>& choice) {
    if (current)
        for (const auto& e : entries)
            if (e.id == *current) return e.id;
    if (choice)
        if (auto found = find_mic(*choice, entries)) return found->id;
    for (const auto& e : entries)
        if (e.is_default) return e.id;
    return entries.empty() ? std::string() : entries.front().id;
}

std::uint64_t mic_find_generation_now() { return mic_find_generation.load(); }

bool mic_find_running() { return finder_runs().running(); }

void mic_finder(std::optional<std::string> current, std::uint64_t generation, std::uint64_t timeout_ms,
                FinderPorts& ports) {
    // A request of 0 ms becomes 2 s and one of 500000 ms becomes 120 s.
    const auto limit = std::chrono::milliseconds(std::clamp<std::uint64_t>(timeout_ms, 2000, 120000));
    auto still_current = [generation] { return mic_find_generation.load() == generation; };
    if (!still_current()) return;  // replaced or stopped before it began

    const auto entries = ports.list();
    const std::string resolved = resolve_finder_mic(entries, current, ports.chosen());
    // Checked again after listing, so a run replaced meanwhile sends no microphone list.
    if (!still_current()) return;
    ports.emit(kEventMicfindMics, {{"current", resolved}, {"mics", mic_list_json(entries)}});

    auto candidates = open_candidates(entries, ports);
    FinderOutcome outcome{"none", "", 0};
    if (!candidates.empty()) {
        Listening l{.ports = ports,
                    .current = still_current,
                    .time_up = [limit](Clock::duration elapsed) { return elapsed >= limit; },
                    .t0 = ports.clock->now()};
        outcome = listen(candidates, shown_candidate(candidates, resolved), l);
        wind_up(candidates, ports.debug);
    }
    // A stale run sends no result, not even none.
    if (!still_current()) return;
    if (outcome.status == "none") {
        ports.emit(kEventMicfindResult, {{"status", "none"}});
        return;
    }
    // A microphone that hears the person clears an old problem note, and the
    // pages hear of it at once: the settings menu drops its problem dot
    // without waiting for the Microphone section to be opened.
    store_reported_mic(std::nullopt);
    // The note is cleared for same as well as for found.
    ports.emit(kEventMicProblem, nullptr);
    ports.emit(kEventMicfindResult, {{"id", outcome.id}, {"status", outcome.status}});
}

FinderPorts finder_ports() {
    FinderPorts ports;
    ports.list = list_input_devices;
    ports.chosen = chosen_mic;
    ports.open = [](BlockSender blocks, std::string id) { return open_capture_thread(std::move(blocks), std::move(id)); };
    ports.make_processor = [] { return core::audio_processor_new(); };
    ports.emit = [](std::string_view event, const nlohmann::json& payload) { emit_event(event, payload); };
    ports.sleep = [](Clock::duration d) { steady_clock().sleep_for(d); };
    ports.debug = std::getenv("ORL_MICFIND_DEBUG") != nullptr;
    return ports;
}

void mic_find_start_with(std::shared_ptr<FinderPorts> ports, std::optional<std::string> current,
                         std::uint64_t timeout_ms) {
    // The newer generation tells a running search to stop; this one begins
    // once that search has released its microphones.
    const std::uint64_t generation = mic_find_generation.fetch_add(1) + 1;
    // The shared ports travel in the lambda and live as long as the run; a start replaced by a
    // newer one while waiting frees its ports without running.
    finder_runs().start([ports = std::move(ports), current = std::move(current), generation,
                                         timeout_ms]() mutable {
        mic_finder(std::move(current), generation, timeout_ms, *ports);
    });
}

void mic_find_start(std::optional<std::string> current, std::uint64_t timeout_ms) {
    mic_find_start_with(std::make_shared<FinderPorts>(finder_ports()), std::move(current), timeout_ms);
}

// Only bumps the counter: the running search notices at its next check, and a waiting start, once
// run, finds itself stale and returns at once.
void mic_find_stop() { mic_find_generation.fetch_add(1); }

// Runs the same listening with no staleness check, saved choice or events, so the resolved
// microphone is the first default entry or else the first entry.
FinderOutcome mic_find_console(std::uint64_t seconds, FinderPorts& ports, std::ostream& out) {
    Clock& clock = *ports.clock;
    const auto t0 = clock.now();
    const auto entries = ports.list();
    const std::string resolved = resolve_finder_mic(entries, std::nullopt, std::nullopt);
    out << nlohmann::json{{"current", resolved}, {"mics", mic_list_json(entries)}}.dump() << '\n' << std::flush;

    auto candidates = open_candidates(entries, ports);
    FinderOutcome outcome{"none", "", 0};
    if (!candidates.empty()) {
        Listening l{.ports = ports,
                    .current = [] { return true; },
                    .time_up =
                        [seconds](Clock::duration elapsed) {
                            // Elapsed time counts in whole seconds, truncated, and below zero
                            // counts as zero: with seconds 3, 2.9 s listens on while 3.0 s stops;
                            // seconds 0 stops at the first check.
                            const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
                            return static_cast<std::uint64_t>(std::max<decltype(whole)>(whole, 0)) >= seconds;
                        },
                    .t0 = t0,
                    .send_events = false};
        outcome = listen(candidates, shown_candidate(candidates, resolved), l);
        wind_up(candidates, ports.debug);
    }
    // Measured from before listing, so the reported time includes opening the microphones.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - t0).count();
    out << nlohmann::json{{"id", outcome.id}, {"ms", ms}, {"status", outcome.status}, {"waves", outcome.waves}}.dump()
        << '\n'
        << std::flush;
    return outcome;
}

}  // namespace orlavine::desktop

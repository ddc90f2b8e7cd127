// Dictations on the headless desktop with the fake service answering as soon
// as the stream ends, timed twice each:
//   - press to recording: from the first press of the shortcut (sent through
//     XTest) until the program shows that it records (its tray's cancel item
//     enabled, which comes once the cancel key is in place);
//   - stop to words: from the second press to the words in our text field.
// Prints every dictation, then the median and 90th percentile of each.
//
//   scripts/headless-desktop build/bench/e2e_dictation/e2e_dictation_bench [count]

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/desktop/e2e/e2e_desktop.h"

using namespace std::chrono_literals;

namespace {

double ms_between(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// The value below which `share` of the times lie (nearest rank).
double percentile(std::vector<double> times, double share) {
    std::sort(times.begin(), times.end());
    const auto rank = static_cast<std::size_t>(std::ceil(share * static_cast<double>(times.size())));
    return times[std::clamp<std::size_t>(rank, 1, times.size()) - 1];
}

void summary(const char* what, const std::vector<double>& times) {
    std::printf("%s, %zu dictations: median %.1f ms, p90 %.1f ms, min %.1f ms, max %.1f ms\n", what, times.size(),
                percentile(times, 0.5), percentile(times, 0.9), *std::min_element(times.begin(), times.end()),
                *std::max_element(times.begin(), times.end()));
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    const std::string words = "Short note for the benchmark.";
    try {
        orlavine::e2e::E2eDesktop desktop(ORLAVINE_E2E_PROGRAM);
        orlavine::service_fake::StreamScript script;
        script.result = nlohmann::json{{"body", nlohmann::json{{"text", words}}.dump()},
                                       {"status", 200},
                                       {"type", "result"}}.dump();
        desktop.stream().default_script(script);
        auto wav = desktop.speak_to_file("Short note for the benchmark.", "speech");
        if (!wav) {
            std::fprintf(stderr, "%s\n", wav.error().c_str());
            return 1;
        }
        if (auto started = desktop.start_program(); !started) {
            std::fprintf(stderr, "%s\n", started.error().c_str());
            return 1;
        }
        if (!desktop.copy_to_clipboard("bench clipboard")) {
            std::fprintf(stderr, "xclip did not take the clipboard\n");
            return 1;
        }
        if (!desktop.focus_field()) return std::fprintf(stderr, "no focus\n"), 1;
        // The program grabs its shortcut a little after it starts: presses
        // until it records, then the recording is cancelled, untimed.
        if (!desktop.begin_recording() || !desktop.wait_until_recording_shown(10s)) {
            std::fprintf(stderr, "no recording:\n%s\n", desktop.program_log().c_str());
            return 1;
        }
        desktop.press_cancel();
        if (!desktop.pump_until([&] { return !desktop.recording(); }, 10s)) {
            std::fprintf(stderr, "the cancel key did not end the first recording\n");
            return 1;
        }

        std::vector<double> starts, stops;
        for (int i = 0; i < count; ++i) {
            desktop.clear_field();
            if (!desktop.focus_field()) return std::fprintf(stderr, "no focus\n"), 1;
            auto speaking = desktop.play_in_background(*wav);
            const auto first = desktop.press_shortcut();
            const auto shown = desktop.wait_until_recording_shown(10s);
            if (!shown) {
                std::fprintf(stderr, "the press showed no recording:\n%s\n", desktop.program_log().c_str());
                return 1;
            }
            desktop.pump_until([&] { return speaking.wait_for(0s) == std::future_status::ready; }, 30s);
            const auto pressed = desktop.press_shortcut();
            std::chrono::steady_clock::time_point arrived;
            if (!desktop.pump_until([&] {
                    if (desktop.field_text() != words + " ") return false;
                    arrived = std::chrono::steady_clock::now();
                    return true;
                }, 30s)) {
                std::fprintf(stderr, "no words (field \"%s\"):\n%s\n", desktop.field_text().c_str(),
                             desktop.program_log().c_str());
                return 1;
            }
            starts.push_back(ms_between(first, *shown));
            stops.push_back(ms_between(pressed, arrived));
            std::printf("dictation %2d: press to recording %6.1f ms, stop to words %6.1f ms\n", i + 1, starts.back(),
                        stops.back());
            // The clipboard is put back before the next dictation begins.
            desktop.pump_until([&] { return desktop.clipboard() == "bench clipboard"; }, 10s);
            desktop.pump_until([&] { return !desktop.recording(); }, 10s);
        }
        summary("press to recording shown", starts);
        summary("second press to words in the field", stops);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "e2e_dictation_bench: %s\n", e.what());
        return 1;
    }
}

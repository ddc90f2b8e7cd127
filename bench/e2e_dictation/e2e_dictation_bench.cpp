// Dictations on the headless desktop, timed from the second press of the
// shortcut (sent through XTest) to the words in our text field, with the fake
// service answering as soon as the stream ends. Prints every dictation and the
// median of them.
//
//   scripts/headless-desktop build/bench/e2e_dictation/e2e_dictation_bench [count]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/desktop/e2e/e2e_desktop.h"

using namespace std::chrono_literals;

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 20;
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
        std::vector<double> times;
        for (int i = 0; i < count; ++i) {
            desktop.clear_field();
            if (!desktop.focus_field()) return std::fprintf(stderr, "no focus\n"), 1;
            if (!desktop.begin_recording()) {
                std::fprintf(stderr, "no recording:\n%s\n", desktop.program_log().c_str());
                return 1;
            }
            desktop.play(*wav);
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
            const double ms = std::chrono::duration<double, std::milli>(arrived - pressed).count();
            times.push_back(ms);
            std::printf("dictation %2d: %6.1f ms\n", i + 1, ms);
            // The clipboard is put back before the next dictation begins.
            desktop.pump_until([&] { return desktop.clipboard() == "bench clipboard"; }, 10s);
            desktop.pump_until([&] { return !desktop.recording(); }, 10s);
        }
        std::sort(times.begin(), times.end());
        const std::size_t n = times.size();
        const double median = n % 2 ? times[n / 2] : (times[n / 2 - 1] + times[n / 2]) / 2;
        std::printf("second press to words in the field, %d dictations: median %.1f ms, min %.1f ms, max %.1f ms\n",
                    count, median, times.front(), times.back());
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "e2e_dictation_bench: %s\n", e.what());
        return 1;
    }
}

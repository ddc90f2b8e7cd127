// How soon a capture on the sound server delivers its first block: opens the
// microphone (the default source, or the device id given) again and again and
// prints, over the runs, the time from asking for the microphone to its first
// block, and from the stream's start (the capture thread's report) to it.
// Run it where a sound server is, for example under scripts/headless-desktop:
//
//   scripts/headless-desktop build/bench/mic_capture/mic_capture_bench [runs] [device id]

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "desktop/mic/capture.h"
#include "platform/linux/audio_pulse.h"
#include "platform/platform.h"

namespace {

using namespace orlavine;
using SteadyClock = std::chrono::steady_clock;

double ms(SteadyClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void print_row(const char* what, std::vector<double> values) {
    std::ranges::sort(values);
    const auto at = [&](double q) { return values[static_cast<std::size_t>(q * static_cast<double>(values.size() - 1))]; };
    std::printf("%-28s min %6.1f  median %6.1f  p90 %6.1f  max %6.1f ms\n", what, values.front(), at(0.5), at(0.9),
                values.back());
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
    const std::optional<std::string> id = argc > 2 ? std::optional<std::string>(argv[2]) : std::nullopt;
    ::setenv("ORLAVINE_LANG", "en", 0);
    platform::Backend backend;
    backend.audio = std::make_shared<platform::linux_backend::PulseAudioHost>();
    platform::install(std::move(backend));

    std::vector<double> open_to_first, start_to_first, first_block_ms;
    for (int i = 0; i < runs; ++i) {
        auto [tx, rx] = make_channel<desktop::CaptureBlock>();
        const auto asked = SteadyClock::now();
        auto handle = desktop::open_capture_thread(std::move(tx), id);
        const auto started = SteadyClock::now();
        if (!handle) {
            std::fprintf(stderr, "cannot open the microphone: %s\n", handle.error().c_str());
            return 1;
        }
        auto block = rx.recv_timeout(std::chrono::seconds(5));
        const auto first = SteadyClock::now();
        if (!block) {
            std::fprintf(stderr, "no block within 5 s\n");
            return 1;
        }
        open_to_first.push_back(ms(first - asked));
        start_to_first.push_back(ms(first - started));
        first_block_ms.push_back(1000.0 * static_cast<double>(block->size()) / handle->sample_rate);
        desktop::close_capture(std::move(*handle));
    }
    std::printf("first block of a capture, %d runs (%s)\n", runs, id ? id->c_str() : "default source");
    print_row("open -> first block", open_to_first);
    print_row("stream start -> first block", start_to_first);
    print_row("first block length", first_block_ms);
    return 0;
}

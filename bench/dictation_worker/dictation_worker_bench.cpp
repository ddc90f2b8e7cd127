// The recording worker against the fake service on 127.0.0.1, with the real
// chain and the built-in voice model, over several recordings:
//   stop → "end"      from the stop instant to the "end" message's arrival
//                     at the service (the tail encoded, the stream ended);
//   "end" → outcome   from "end" at the service to the outcome reaching the
//                     result handler (the service answers "end" at once, so
//                     this is the result's way back plus the worker's part);
//   CPU per second    the worker thread's CPU time per second of audio.
// The service never answers our Close, so a worker that waited for the
// closing handshake would show it in "end" → outcome.
//
//   dictation_worker_bench [recordings] [seconds]

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "core/api/api_client.h"
#include "core/audio/recording_chain.h"
#include "desktop/dictation/recording_worker.h"
#include "desktop/mic/mic_state.h"
#include "tests/fake_service/fake_service.h"
#include "tests/fake_service/stream_service.h"

namespace {

using namespace orlavine;
using namespace orlavine::desktop;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

double ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Voiced buzz with syllable-rate loudness at 48 kHz, in 10 ms blocks.
std::vector<std::vector<float>> speech_blocks(double seconds) {
    const std::size_t block = 480;
    const auto n = static_cast<std::size_t>(seconds * 48000);
    std::vector<std::vector<float>> out;
    double phase = 0;
    for (std::size_t at = 0; at < n; at += block) {
        std::vector<float> b(block);
        for (std::size_t i = 0; i < block; ++i) {
            const double t = static_cast<double>(at + i) / 48000;
            phase += (120.0 + 30.0 * std::sin(2 * std::numbers::pi * 0.5 * t)) / 48000;
            const double loud = std::max(0.0, std::sin(2 * std::numbers::pi * 2.0 * t));
            b[i] = static_cast<float>(0.3 * loud * std::sin(2 * std::numbers::pi * phase) *
                                      (1 + 0.5 * std::sin(2 * std::numbers::pi * 3 * phase)));
        }
        out.push_back(std::move(b));
    }
    return out;
}

struct Sample {
    double stop_to_end = 0;
    double end_to_outcome = 0;
    double cpu_per_audio_second = 0;
};

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
    const int recordings = argc > 1 ? std::atoi(argv[1]) : 20;
    const double seconds = argc > 2 ? std::atof(argv[2]) : 5.0;
    const auto blocks = speech_blocks(seconds);

    service_fake::FakeService service;
    service_fake::StreamService stream(service);
    service_fake::StreamScript script;
    script.hold_after_result = true;
    stream.default_script(script);

    core::ApiClient client;
    client.base_url = service.base_url();
    client.ext_version = "bench";
    client.device_id = "0b6f1a8e-3c2d-4f5a-9e7b-1c2d3e4f5a6b";
    client.ui_lang = "en";

    std::vector<Sample> samples;
    for (int r = 0; r < recordings; ++r) {
        Steady::time_point outcome_at{};
        bool answered = false;
        auto ports = default_worker_ports([&](UploadResult outcome, std::vector<std::uint8_t>, std::string, StopInstant) {
            outcome_at = Steady::now();
            answered = outcome.has_value();
        });
        ports.upload = [client] { return service_upload_side([client] { return client; }, steady_clock()); };
        ports.options = [] { return DictationOptions{.language = "en"}; };
        ports.stored_gain = [](const std::string&) { return 0.0F; };
        ports.store_gain = [](const std::string&, float) {};
        ports.setup_done = [] { return true; };
        ports.input_state = [] { return InputState{}; };
        ports.notify = [](const std::string&, const std::string&) {};
        ports.emit = [](std::string_view, const nlohmann::json&) {};
        ports.translate = [](std::string_view key) { return std::string(key); };
        ports.send_command = [](DictationCommand) {};
        ports.timing_log = [](std::string_view) {};

        auto [block_tx, block_rx] = make_channel<std::vector<float>>();
        auto [stop_tx, stop_rx] = make_channel<StopSignal>();
        double cpu = 0;
        std::thread worker([&, blocks_in = std::move(block_rx), stop_in = std::move(stop_rx)]() mutable {
            const double before = thread_cpu_seconds();
            dictation_worker(WorkerInputs{.blocks = std::move(blocks_in), .stop = std::move(stop_in),
                                          .device_name = "bench", .sample_rate = 48000, .is_default_device = false},
                             ports);
            cpu = thread_cpu_seconds() - before;
        });
        for (const auto& b : blocks) block_tx.send(b);
        // Let the worker catch up with the audio, as it does while the person
        // speaks; then the controller's stop: blocks closed, stop instant sent.
        std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(seconds * 100) + 200));
        { auto closed = std::move(block_tx); }
        const auto stop_at = Steady::now();
        stop_tx.send(stop_at);
        worker.join();
        if (!answered) {
            std::fprintf(stderr, "recording %d: no transcript\n", r);
            return 1;
        }
        auto connections = stream.connections();
        const auto& frames = connections.back().frames;
        auto end = std::find_if(frames.begin(), frames.end(),
                                [](const service_fake::StreamFrame& f) { return f.text && f.data.find("\"end\"") != std::string::npos; });
        if (end == frames.end()) {
            std::fprintf(stderr, "recording %d: no end message\n", r);
            return 1;
        }
        samples.push_back(Sample{ms(end->at - stop_at), ms(outcome_at - end->at), cpu / seconds});
    }

    std::vector<double> stop_end, end_outcome, cpu;
    for (const auto& s : samples) {
        stop_end.push_back(s.stop_to_end);
        end_outcome.push_back(s.end_to_outcome);
        cpu.push_back(s.cpu_per_audio_second);
    }
    std::printf("%d recordings of %.1f s\n", recordings, seconds);
    std::printf("stop -> \"end\" at the service: median %.2f ms, p90 %.2f ms\n",
                percentile(stop_end, 0.5), percentile(stop_end, 0.9));
    std::printf("\"end\" at the service -> outcome: median %.2f ms, p90 %.2f ms\n", percentile(end_outcome, 0.5),
                percentile(end_outcome, 0.9));
    std::printf("worker CPU per second of audio: median %.2f ms (%.0fx real time)\n",
                percentile(cpu, 0.5) * 1000, 1.0 / percentile(cpu, 0.5));
    service.stop();
    return 0;
}

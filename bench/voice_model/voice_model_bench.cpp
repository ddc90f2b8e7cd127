// Time per 32 ms window of the voice model on our engine, and, in the same
// run, of the reference runtime (onnxruntime-node, one thread) on the same
// model file and audio, when tools/voice_model/node_modules is installed.
//
//   voice_model_bench [WINDOWS]
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/voice/onnx/embedded_model.h"
#include "core/voice/onnx/onnx_speech_model.h"

namespace {

using orlavine::core::speech_context_samples;
using orlavine::core::speech_input_samples;
using orlavine::core::speech_window_samples;

// Reads the file as raw 16-bit signed samples in host byte order, with no header parsing, and
// scales them into [-1, 1). An odd trailing byte is dropped, and a missing file gives an empty
// vector, which main rejects.
std::vector<float> read_speech() {
    std::ifstream in(ORLAVINE_BENCH_SPEECH, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<float> samples(bytes.size() / 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        std::int16_t s = 0;
        std::memcpy(&s, bytes.data() + 2 * i, 2);
        samples[i] = static_cast<float>(s) / 32768.0F;
    }
    return samples;
}

double ours_us_per_window(const orlavine::core::SpeechModel& model, const std::vector<float>& speech,
                          std::size_t windows) {
    auto scratch = model.new_scratch();
    // Only whole windows count; trailing samples are never used.
    const std::size_t per_pass = speech.size() / speech_window_samples;
    // Each pass starts from a fresh state with a zeroed input. Only the part after
    // speech_context_samples is overwritten, so the context stays zero throughout.
    auto pass = [&](std::size_t count) {
        orlavine::core::SpeechState state;
        std::array<float, speech_input_samples> input{};
        float sum = 0;
        for (std::size_t w = 0; w < count; ++w) {
            // Windows wrap around the speech: with 100 windows per pass, window 250 reads window
            // 50.
            const auto at = static_cast<std::ptrdiff_t>((w % per_pass) * speech_window_samples);
            std::copy_n(speech.begin() + at, speech_window_samples, input.begin() + speech_context_samples);
            auto step = model.run(scratch.get(), input, state);
            if (!step) {
                std::fprintf(stderr, "run failed: %s\n", step.error().c_str());
                std::exit(1);
            }
            // Each step's state feeds the next window, as in streaming use.
            state = step->next;
            sum += step->probability;
        }
        return sum;
    };
    // The sum goes into a volatile, so the compiler cannot drop the runs. 200 windows warm up
    // untimed.
    volatile float sink = pass(200);  // warm-up
    const auto start = std::chrono::steady_clock::now();
    sink = pass(windows);
    (void)sink;
    const std::chrono::duration<double, std::micro> elapsed = std::chrono::steady_clock::now() - start;
    // Mean microseconds per timed window.
    return elapsed.count() / static_cast<double>(windows);
}

// The reference script prints "reference_us_per_window <value>"; 0 when it cannot run.
double reference_us_per_window(std::size_t windows) {
    // The path macros are string literals joined at compile time. Stderr is merged into the
    // output, so a failure message is printed below.
    const std::string command = "node " ORLAVINE_BENCH_TOOLS "/bench_reference.mjs " ORLAVINE_BENCH_SPEECH " " +
                                std::to_string(windows) + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return 0;
    std::string output;
    std::array<char, 256> buffer{};
    while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) output += buffer.data();
    pclose(pipe);
    const std::string key = "reference_us_per_window ";
    // The key may appear anywhere in the output, and stod parses the number right after it.
    const auto at = output.find(key);
    if (at == std::string::npos) {
        std::fprintf(stderr, "reference runtime did not run:\n%s", output.c_str());
        return 0;
    }
    return std::stod(output.substr(at + key.size()));
}

}  // namespace

int main(int argc, char** argv) {
    // std::stoul throws on a non-numeric argument.
    const std::size_t windows = argc > 1 ? std::stoul(argv[1]) : 3000;
    const auto speech = read_speech();
    if (speech.size() < speech_window_samples) {
        std::fprintf(stderr, "cannot read %s\n", ORLAVINE_BENCH_SPEECH);
        return 1;
    }
    const auto load_start = std::chrono::steady_clock::now();
    auto model = orlavine::core::onnx::load_onnx_speech_model(orlavine::core::onnx::embedded_voice_model());
    const std::chrono::duration<double, std::milli> load_ms = std::chrono::steady_clock::now() - load_start;
    if (!model) {
        std::fprintf(stderr, "load failed: %s\n", model.error().c_str());
        return 1;
    }
    const double ours = ours_us_per_window(**model, speech, windows);
    std::printf("voice model load: %.1f ms\n", load_ms.count());
    std::printf("ours:      %8.2f us per window (%zu windows, real-time factor %.4f)\n", ours, windows,
                ours / 32000.0);
    const double reference = reference_us_per_window(windows);
    if (reference > 0) {
        std::printf("reference: %8.2f us per window (onnxruntime-node, one thread, including its binding)\n",
                    reference);
        // Above 1 means our engine is faster.
        std::printf("ratio reference/ours: %.2f\n", reference / ours);
    } else {
        std::printf("reference: not run (cd tools/voice_model && npm ci --ignore-scripts)\n");
    }
    return 0;
}

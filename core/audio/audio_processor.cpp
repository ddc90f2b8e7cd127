/*
 * Wraps the webrtc audio-processing module as a ProcessingUnit and drives it frame by frame.
 * WebrtcUnit configures the module once, at construction, and ends the process if any setting is
 * refused. audio_processor_process buffers incoming samples in the processor's pending vector and
 * feeds each whole 480-sample frame through the unit. Samples short of a frame are kept for the
 * next call. While an input level is followed, each frame is preceded by applying that level and
 * followed by reading back the unit's recommendation.
 */
#include "core/audio/audio_processor.h"

#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <algorithm>
#include <string>

#include "core/lib/fatal.h"

namespace orlavine::core {

namespace {

constexpr int capture_rate = 48000;
constexpr int reverse_rate = 16000;
constexpr int level_min = 0;
constexpr int level_max = 255;

// Any code other than kNoError during setup ends the process, with the step's name and the code in
// the message.
void require(int code, const char* step) {
    if (code != webrtc::AudioProcessing::kNoError) {
        fatal(std::string("audio processing unit: ") + step + " failed with code " + std::to_string(code));
    }
}

class WebrtcUnit final : public ProcessingUnit {
public:
    WebrtcUnit() {
        webrtc::Config config;
        // Without the level manager, adaptive analog mode rejects every frame
        // for which no level was given, and nothing would recommend a level.
        config.Set<webrtc::ExperimentalAgc>(new webrtc::ExperimentalAgc(true));
        apm_.reset(webrtc::AudioProcessing::Create(config));
        if (!apm_) fatal("audio processing unit: could not be created");

        webrtc::ProcessingConfig formats;
        formats.input_stream() = input_;
        formats.output_stream() = output_;
        formats.reverse_input_stream() = webrtc::StreamConfig(reverse_rate, 1);
        formats.reverse_output_stream() = webrtc::StreamConfig(reverse_rate, 1);
        require(apm_->Initialize(formats), "Initialize");

        require(apm_->echo_cancellation()->Enable(false), "echo canceller off");
        require(apm_->echo_control_mobile()->Enable(false), "mobile echo control off");
        require(apm_->high_pass_filter()->Enable(true), "high-pass filter");
        require(apm_->noise_suppression()->set_level(webrtc::NoiseSuppression::kHigh), "noise suppression level");
        require(apm_->noise_suppression()->Enable(true), "noise suppression");
        webrtc::GainControl* agc = apm_->gain_control();
        require(agc->set_analog_level_limits(level_min, level_max), "level limits");
        require(agc->set_mode(webrtc::GainControl::kAdaptiveAnalog), "gain mode");
        require(agc->Enable(true), "gain control");
    }

    void set_applied_input_volume(int level) override {
        // Within the limits by construction; the unit notes level changes itself.
        apm_->gain_control()->set_stream_analog_level(std::clamp(level, level_min, level_max));
    }

    bool process_frame(std::span<const float, processing_frame_samples> in,
                       std::span<float, processing_frame_samples> out) override {
        // The library takes arrays of per-channel pointers; with one channel, each array holds a
        // single pointer into the span.
        const float* src[] = {in.data()};
        float* dest[] = {out.data()};
        return apm_->ProcessStream(src, input_, output_, dest) == webrtc::AudioProcessing::kNoError;
    }

    std::optional<int> recommended_input_volume() override {
        return apm_->gain_control()->stream_analog_level();
    }

private:
    std::unique_ptr<webrtc::AudioProcessing> apm_;
    webrtc::StreamConfig input_{capture_rate, 1};
    webrtc::StreamConfig output_{capture_rate, 1};
};

}  // namespace

std::unique_ptr<ProcessingUnit> make_webrtc_processing_unit() { return std::make_unique<WebrtcUnit>(); }

AudioProcessor audio_processor_new() { return audio_processor_new(make_webrtc_processing_unit()); }

AudioProcessor audio_processor_new(std::unique_ptr<ProcessingUnit> unit) {
    AudioProcessor processor;
    processor.unit = std::move(unit);
    processor.pending.reserve(4 * processing_frame_samples);
    return processor;
}

std::vector<float> audio_processor_process(AudioProcessor& p, std::span<const float> samples, bool flush) {
    constexpr std::size_t frame = processing_frame_samples;
    p.pending.insert(p.pending.end(), samples.begin(), samples.end());
    std::size_t pad = 0;
    // Example: with 700 samples pending and flush set, 700 % 480 = 220, so pad is 260 and 960
    // samples make two frames.
    if (flush && p.pending.size() % frame != 0) {
        pad = frame - p.pending.size() % frame;
        p.pending.resize(p.pending.size() + pad, 0.0F);
    }

    const std::size_t frames = p.pending.size() / frame;
    std::vector<float> result;
    result.reserve(frames * frame);
    for (std::size_t k = 0; k < frames; ++k) {
        const std::span<const float, frame> in(p.pending.data() + k * frame, frame);
        // The level is applied before every frame, not once, because the recommendation read after
        // the previous frame may have changed it.
        if (p.input_level) p.unit->set_applied_input_volume(*p.input_level);
        if (!p.unit->process_frame(in, p.frame_out)) {
            // The output buffer still holds an earlier frame; the raw frame is
            // the only sound that belongs here.
            std::copy(in.begin(), in.end(), p.frame_out.begin());
        }
        result.insert(result.end(), p.frame_out.begin(), p.frame_out.end());
        if (p.input_level) {
            // A unit with no recommendation leaves the level unchanged, and the clamp keeps
            // whatever a unit returns within 0..255.
            const int recommended = p.unit->recommended_input_volume().value_or(*p.input_level);
            p.input_level = std::clamp(recommended, level_min, level_max);
        }
    }
    // Only the consumed frames are removed: fewer than 480 leftover samples stay pending for the
    // next call, and none remain after a flush.
    p.pending.erase(p.pending.begin(), p.pending.begin() + static_cast<std::ptrdiff_t>(frames * frame));

    // The padding zeros come out as the last pad samples of the last frame, so dropping them gives
    // back as many samples as were pending. In the example, 960 − 260 = 700.
    if (pad > 0 && result.size() >= pad) result.resize(result.size() - pad);
    return result;
}

}  // namespace orlavine::core

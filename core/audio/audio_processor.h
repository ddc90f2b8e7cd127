#pragma once
// The audio-processing unit (noise suppression, high-pass filter, automatic
// gain with a microphone-level recommendation) run over 10 ms frames of the
// 48 kHz mono signal. One per recording, microphone test or finder candidate,
// owned by the thread that feeds it.
//
// The unit is webrtc-audio-processing 0.3, configured as:
//   capture stream in and out      48000 Hz, 1 channel
//   reverse (render) stream        16000 Hz, 1 channel, never fed
//   echo canceller                 off
//   high-pass filter               on
//   noise suppression              on, High (over-subtraction 1.1, minimum
//                                  gain 0.125, attenuation adjustment on)
//   gain control                   adaptive analog, level limits 0..255, with
//                                  the analog level manager (experimental AGC)
//                                  on; it recommends the microphone level
// The 0.3 release cannot express these, and what stands in for them:
//   - maximum internal rate 32 kHz: 0.3 picks its own rate and runs a 48 kHz
//     stream at 48 kHz internally (three 16 kHz bands).
//   - high-pass filter and the other steps over the full band: 0.3 filters and
//     suppresses the lowest 16 kHz band and applies the resulting gains to
//     the upper bands.
//   - gain controller 2 (input volume controller; adaptive digital gain with
//     5 dB headroom, 50 dB maximum gain, 15 dB initial gain, 6 dB/s maximum
//     change, -50 dBFS maximum output noise; fixed digital gain 0 dB): the
//     first-generation controller stands in. Its analog level manager
//     recommends the level and drives the digital compression stage itself
//     (target -3 dBFS, limiter on); none of the second-generation figures
//     can be set.
//   - pre-amplifier and capture level adjustment: absent in 0.3, so off.

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace orlavine::core {

inline constexpr std::size_t processing_frame_samples = 480;  // 10 ms at 48 kHz

// What the processor needs of the unit; the real one wraps the library, tests
// substitute a recording fake.
class ProcessingUnit {
public:
    virtual ~ProcessingUnit() = default;
    // The microphone level applied before the next frame, 0..255.
    virtual void set_applied_input_volume(int level) = 0;
    // Processes one capture frame; false when the unit reports a failure.
    virtual bool process_frame(std::span<const float, processing_frame_samples> in,
                               std::span<float, processing_frame_samples> out) = 0;
    // The level the unit recommends after the last frame, if it has one.
    virtual std::optional<int> recommended_input_volume() = 0;
};

// The library's unit with the configuration above. A unit that refuses that
// configuration is a broken build and ends the process.
std::unique_ptr<ProcessingUnit> make_webrtc_processing_unit();

struct AudioProcessor {
    std::unique_ptr<ProcessingUnit> unit;
    std::vector<float> pending;  // samples waiting for a whole frame
    std::array<float, processing_frame_samples> frame_out{};
    std::optional<int> input_level;  // microphone level as the unit sees it, 0..255
};

AudioProcessor audio_processor_new();
// The same around a given unit.
AudioProcessor audio_processor_new(std::unique_ptr<ProcessingUnit> unit);

// Processes whole 10 ms frames of `samples` (after what was pending) and
// returns them. With `flush`, the remainder is padded to a frame, processed,
// and the result trimmed back to the length that was pending. While
// `input_level` is set it is applied before each frame and replaced by the
// unit's recommendation after it.
std::vector<float> audio_processor_process(AudioProcessor& processor, std::span<const float> samples,
                                           bool flush);

}  // namespace orlavine::core

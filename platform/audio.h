#pragma once
// Audio as the program needs it: the input devices with their ids and
// display names, the default one, capture streams that call back on a thread
// of the device layer, the default input's level and mute, and playback
// streams on the default output.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace orlavine::platform {

// Sample formats a device layer may deliver. The capture accepts only some of
// them; the others exist so that a refusal can name what the device offered.
enum class SampleFormat { I8, I16, I24, I32, I64, U8, U16, U24, U32, U64, F32, F64, DsdU8, DsdU16, DsdU32 };

struct AudioDevice {
    // The endpoint id within this audio host; none when it cannot be read.
    std::optional<std::string> id;
    // The display name.
    std::string name;
    bool is_input = true;
    bool operator==(const AudioDevice&) const = default;
};

struct StreamFormat {
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
    SampleFormat format = SampleFormat::F32;
    bool operator==(const StreamFormat&) const = default;
};

// One interleaved buffer in the stream's sample format, native byte order.
using CaptureDataCallback = std::function<void(std::span<const std::byte> data)>;
// A stream error of the device layer, as text. After it the stream delivers
// nothing more (its device went away or failed).
using CaptureErrorCallback = std::function<void(const std::string& error)>;

// A built capture stream. Destroying it stops the capture; when the
// destructor returns, neither callback runs any more and both have been
// destroyed with everything they own.
class CaptureStream {
public:
    virtual ~CaptureStream() = default;
    virtual std::expected<void, std::string> start() = 0;
};

// Fills one interleaved buffer of whole frames in the stream's sample format,
// native byte order.
using PlaybackDataCallback = std::function<void(std::span<std::byte> data)>;

// A built playback stream. Destroying it lets what was already handed over
// play out (within a short bound), then stops the stream; when the destructor
// returns, neither callback runs any more and both have been destroyed.
class PlaybackStream {
public:
    virtual ~PlaybackStream() = default;
    virtual std::expected<void, std::string> start() = 0;
};

// The default input's master level (0..1) and mute state.
struct SourceVolume {
    std::optional<float> level;
    std::optional<bool> muted;
};

class Audio {
public:
    virtual ~Audio() = default;

    // The host part of device ids written by the program, such as "pulse".
    virtual std::string host_name() const = 0;

    // The system's default input device, or none. A source that only repeats
    // what an output plays (a monitor) is never an input: when the system
    // names one as its default, the first real input stands in, or none.
    virtual std::optional<AudioDevice> default_input() = 0;
    // The input devices in the system's order, monitors of outputs left out;
    // an error when they cannot be listed.
    virtual std::expected<std::vector<AudioDevice>, std::string> input_devices() = 0;
    // The format the device offers to a shared stream.
    virtual std::expected<StreamFormat, std::string> default_input_format(const AudioDevice& device) = 0;
    // Builds a stopped capture stream on the device. The callbacks run one
    // call at a time on the device layer's own thread, except that buffers
    // still held when the stream is destroyed are handed over by the
    // destroying thread.
    virtual std::expected<std::unique_ptr<CaptureStream>, std::string> build_input_stream(
        const AudioDevice& device, const StreamFormat& format, CaptureDataCallback on_data,
        CaptureErrorCallback on_error) = 0;

    // Level and mute of the default input (as `default_input` names it); an
    // error when there is no default input or the sound server cannot be reached.
    virtual std::expected<SourceVolume, std::string> default_input_volume() = 0;
    // Sets the default input's master level (0..1), keeping the balance of its channels.
    virtual std::expected<void, std::string> set_default_input_level(float level) = 0;
    virtual std::expected<void, std::string> set_default_input_mute(bool muted) = 0;

    // The system's default output device, or none.
    virtual std::optional<AudioDevice> default_output() = 0;
    // The format the output device takes from a shared stream.
    virtual std::expected<StreamFormat, std::string> default_output_format(const AudioDevice& device) = 0;
    // Builds a stopped playback stream on the device with a small buffer. The
    // data callback is asked for buffers only once the stream is started; the
    // callbacks run one call at a time on the device layer's own thread.
    virtual std::expected<std::unique_ptr<PlaybackStream>, std::string> build_output_stream(
        const AudioDevice& device, const StreamFormat& format, PlaybackDataCallback on_data,
        CaptureErrorCallback on_error) = 0;
};

}  // namespace orlavine::platform

#pragma once
// An audio host played from a script: devices, formats and failures set by the
// test, capture streams whose buffers and errors the test delivers, a default
// input whose level and mute it holds and records, and playback streams whose
// buffers the test asks for and keeps as what was played.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio.h"

namespace orlavine::platform::fake {

struct FakeDevice {
    AudioDevice device;
    std::expected<StreamFormat, std::string> format = StreamFormat{1, 48000, SampleFormat::F32};
    std::optional<std::string> build_error;
    std::optional<std::string> start_error;
};

class FakeAudio final : public Audio {
public:
    struct StreamRecord {
        AudioDevice device;
        StreamFormat format;
        bool started = false;
        bool released = false;
    };

    struct OutputRecord {
        AudioDevice device;
        StreamFormat format;
        bool started = false;
        bool released = false;
        // Every byte the data callback wrote, in order.
        std::vector<std::byte> played;
    };

    // The script. Devices are matched by id and name.
    void set_devices(std::vector<FakeDevice> devices);
    void set_default(std::optional<FakeDevice> device);
    void fail_enumeration(std::string error);
    void set_volume(std::expected<SourceVolume, std::string> volume);
    void fail_level_set(std::string error);
    void set_default_output(std::optional<FakeDevice> device);

    // What happened.
    std::vector<float> level_sets() const;
    std::vector<bool> mute_sets() const;
    std::size_t stream_count() const;
    StreamRecord stream(std::size_t index) const;

    // Plays one buffer (or an error) into a stream's callback on the calling
    // thread; false once that stream was released.
    bool deliver(std::size_t index, std::span<const std::byte> data);
    bool report_error(std::size_t index, const std::string& error);

    std::size_t output_count() const;
    OutputRecord output(std::size_t index) const;
    // Asks a started playback stream for one buffer of `frames` frames on the
    // calling thread and keeps it as played; false when the stream is not
    // started or was released.
    bool render(std::size_t index, std::size_t frames);
    bool report_output_error(std::size_t index, const std::string& error);

    std::string host_name() const override { return "pulse"; }
    std::optional<AudioDevice> default_input() override;
    std::expected<std::vector<AudioDevice>, std::string> input_devices() override;
    std::expected<StreamFormat, std::string> default_input_format(const AudioDevice& device) override;
    std::expected<std::unique_ptr<CaptureStream>, std::string> build_input_stream(
        const AudioDevice& device, const StreamFormat& format, CaptureDataCallback on_data,
        CaptureErrorCallback on_error) override;
    std::expected<SourceVolume, std::string> default_input_volume() override;
    std::expected<void, std::string> set_default_input_level(float level) override;
    std::expected<void, std::string> set_default_input_mute(bool muted) override;
    std::optional<AudioDevice> default_output() override;
    std::expected<StreamFormat, std::string> default_output_format(const AudioDevice& device) override;
    std::expected<std::unique_ptr<PlaybackStream>, std::string> build_output_stream(
        const AudioDevice& device, const StreamFormat& format, PlaybackDataCallback on_data,
        CaptureErrorCallback on_error) override;

private:
    struct Stream;
    class Handle;
    struct Output;
    class OutputHandle;
    std::shared_ptr<Output> output_at(std::size_t index) const;
    std::optional<FakeDevice> find(const AudioDevice& device) const;
    std::shared_ptr<Stream> stream_at(std::size_t index) const;

    mutable std::mutex lock_;
    std::vector<FakeDevice> devices_;
    std::optional<FakeDevice> default_;
    std::optional<std::string> enumeration_error_;
    std::expected<SourceVolume, std::string> volume_ = std::unexpected(std::string("no default input"));
    std::optional<std::string> level_error_;
    std::vector<float> level_sets_;
    std::vector<bool> mute_sets_;
    std::vector<std::shared_ptr<Stream>> streams_;
    std::optional<FakeDevice> default_output_;
    std::vector<std::shared_ptr<Output>> outputs_;
};

}  // namespace orlavine::platform::fake

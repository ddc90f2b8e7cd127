#pragma once
// An audio host played from a script: devices, formats and failures set by the
// test, streams whose buffers and errors the test delivers, and a default
// input whose level and mute it holds and records.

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

    // The script. Devices are matched by id and name.
    void set_devices(std::vector<FakeDevice> devices);
    void set_default(std::optional<FakeDevice> device);
    void fail_enumeration(std::string error);
    void set_volume(std::expected<SourceVolume, std::string> volume);
    void fail_level_set(std::string error);

    // What happened.
    std::vector<float> level_sets() const;
    std::vector<bool> mute_sets() const;
    std::size_t stream_count() const;
    StreamRecord stream(std::size_t index) const;

    // Plays one buffer (or an error) into a stream's callback on the calling
    // thread; false once that stream was released.
    bool deliver(std::size_t index, std::span<const std::byte> data);
    bool report_error(std::size_t index, const std::string& error);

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

private:
    struct Stream;
    class Handle;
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
};

}  // namespace orlavine::platform::fake

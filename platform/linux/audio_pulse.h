#pragma once
// Audio input and output through the PulseAudio client library on its threaded main loop.
// Speaks only the common protocol, so PipeWire's PulseAudio server serves the
// same way.

#include <memory>
#include <mutex>

#include "platform/audio.h"

namespace orlavine::platform::linux_backend {

class PulseAudioHost final : public Audio {
public:
    PulseAudioHost();
    ~PulseAudioHost() override;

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

    struct Connection;

private:
    // The connection to the sound server, made on first use and made again
    // after the server went away. Streams keep the one they were built on.
    std::expected<std::shared_ptr<Connection>, std::string> connection();

    std::mutex lock_;
    std::shared_ptr<Connection> connection_;
};

}  // namespace orlavine::platform::linux_backend

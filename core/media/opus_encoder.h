#pragma once
// The recording's Opus encoder: mono, 48 kHz, VoIP tuning, 32 kbit/s, one
// 20 ms packet per call.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include "core/media/webm_writer.h"

struct OpusEncoder;  // libopus

namespace orlavine::core {

inline constexpr std::size_t opus_frame_samples = 960;  // 20 ms at 48 kHz
inline constexpr std::size_t opus_packet_capacity = 4000;

struct OpusEncoderFree {
    void operator()(::OpusEncoder* encoder) const;
};

struct OpusEncoder {
    std::unique_ptr<::OpusEncoder, OpusEncoderFree> encoder;
    std::uint8_t channels = 1;
    std::array<float, opus_frame_samples> frame{};
    std::array<std::uint8_t, opus_packet_capacity> packet_buffer{};
    std::uint16_t pre_skip = 0;  // the encoder's lookahead at 48 kHz
};

// Errors read "opus: {call}: {libopus's description}".
std::expected<OpusEncoder, std::string> opus_encoder_new();

// Encodes at most 960 samples, zero-padded to a whole 20 ms frame, and appends
// the packet to the writer's pending packets.
std::expected<void, std::string> encode_opus_frame(OpusEncoder& encoder, WebmWriter& writer,
                                                   std::span<const float> samples);

}  // namespace orlavine::core

/*
 * Wraps libopus: opus_encoder_new creates a mono 48 kHz VoIP encoder, sets its bitrate and reads
 * its lookahead as pre_skip. encode_opus_frame pads the given samples to one frame, encodes them
 * into packet_buffer and copies the packet into the WebmWriter's pending packets, where
 * write_webm_cluster later takes it.
 */
#include "core/media/opus_encoder.h"

#include <opus.h>

#include <algorithm>

#include "core/lib/fatal.h"

namespace orlavine::core {

namespace {

constexpr opus_int32 bitrate = 32000;

std::string opus_error(const char* call, int code) {
    // libopus knows codes 0 to -7; anything else is an unknown error.
    const char* description = code < OPUS_ALLOC_FAIL ? "unknown error" : opus_strerror(code);
    return std::string("opus: ") + call + ": " + description;
}

}  // namespace

void OpusEncoderFree::operator()(::OpusEncoder* encoder) const { opus_encoder_destroy(encoder); }

std::expected<OpusEncoder, std::string> opus_encoder_new() {
    OpusEncoder enc;
    int code = OPUS_OK;
    enc.encoder.reset(opus_encoder_create(48000, enc.channels, OPUS_APPLICATION_VOIP, &code));
    // A null encoder with an OK code is reported as an allocation failure, so the message still
    // names a cause.
    if (code != OPUS_OK || !enc.encoder) {
        return std::unexpected(opus_error("opus_encoder_create", code != OPUS_OK ? code : OPUS_ALLOC_FAIL));
    }
    code = opus_encoder_ctl(enc.encoder.get(), OPUS_SET_BITRATE(bitrate));
    if (code != OPUS_OK) return std::unexpected(opus_error("opus_encoder_ctl", code));
    opus_int32 lookahead = 0;
    code = opus_encoder_ctl(enc.encoder.get(), OPUS_GET_LOOKAHEAD(&lookahead));
    if (code != OPUS_OK) return std::unexpected(opus_error("opus_encoder_ctl", code));
    // Clamped to the 16-bit range of pre_skip, which goes into OpusHead and CodecDelay.
    enc.pre_skip = static_cast<std::uint16_t>(std::clamp<opus_int32>(lookahead, 0, 65535));
    return enc;
}

std::expected<void, std::string> encode_opus_frame(OpusEncoder& enc, WebmWriter& writer,
                                                   std::span<const float> samples) {
    if (samples.size() > enc.frame.size()) fatal("encode_opus_frame: more than one frame of samples");
    std::copy(samples.begin(), samples.end(), enc.frame.begin());
    // The tail is zeroed on every call, so a short final block carries no samples left over from
    // the previous frame.
    std::fill(enc.frame.begin() + static_cast<std::ptrdiff_t>(samples.size()), enc.frame.end(), 0.0F);
    // Per-channel count: 960 / 1 = 960 samples, which is 20 ms at 48 kHz.
    const int per_channel = static_cast<int>(enc.frame.size() / enc.channels);
    const opus_int32 length = opus_encode_float(enc.encoder.get(), enc.frame.data(), per_channel,
                                                enc.packet_buffer.data(),
                                                static_cast<opus_int32>(enc.packet_buffer.size()));
    // A negative length is a libopus error code, not a size.
    if (length < 0) return std::unexpected(opus_error("opus_encode_float", length));
    writer.pending_packets.emplace_back(enc.packet_buffer.begin(), enc.packet_buffer.begin() + length);
    return {};
}

}  // namespace orlavine::core

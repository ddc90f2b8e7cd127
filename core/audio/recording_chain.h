#pragma once
// One recording's audio from the device's blocks to WebM bytes: downmix to
// mono, clip meter, resampler to 48 kHz, audio processor, voice gate, then
// Opus in 20 ms packets and a WebM cluster every 25 packets. The bytes are
// produced as the audio arrives, so at the stop only the tail is left to
// encode. One per recording, owned by the thread that feeds it; its parts are
// open to that thread (the gate's state for the silence and speculation rules,
// the processor's level for level following, the meter for the microphone
// check).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/audio/audio_processor.h"
#include "core/audio/clip_meter.h"
#include "core/audio/resampler.h"
#include "core/media/opus_encoder.h"
#include "core/media/webm_writer.h"
#include "core/voice/voice_gate.h"

namespace orlavine::core {

struct RecordingChain {
    std::size_t channels = 1;  // of the blocks pushed, interleaved
    ClipMeter meter;           // the mono signal at the device rate, before any processing
    Resampler resampler;
    AudioProcessor processor;  // its input_level follows the unit's recommendation
    VoiceGate gate;
    OpusEncoder encoder;
    WebmWriter writer;              // holds the packets not yet in a cluster
    std::vector<float> accumulator; // kept samples short of a whole packet
    Bytes recording;                // every WebM byte produced, header first
    // The first encoder error. It ends the recording's audio: later blocks
    // are dropped and the tail is not encoded.
    std::optional<std::string> encoder_failure;
};

// A chain for blocks of `channels` interleaved samples at `device_rate`,
// around the given gate and processor; `recording` holds the WebM header.
// Fails when the encoder cannot be made or the device reports no rate or no
// channels.
std::expected<RecordingChain, std::string> recording_chain_new(std::uint32_t device_rate, std::size_t channels,
                                                               VoiceGate gate, AudioProcessor processor);
// The same on the process's voice model and the library's processing unit.
std::expected<RecordingChain, std::string> recording_chain_new(std::uint32_t device_rate, std::size_t channels);

// Takes one device block through the whole chain and returns the clusters
// it completed (often none); they are appended to `recording` too. After an
// encoder failure the block is dropped and nothing is returned; a failure in
// this block records it and leaves this block's clusters out of `recording`.
Bytes recording_chain_push(RecordingChain& chain, std::span<const float> interleaved);

// At the stop: the resampler's and processor's tails through the gate, every
// kept sample encoded (a short last packet padded), and the pending packets
// written as a last cluster. Returns those bytes, appended to `recording`
// too, or the encoder's error (the one recorded earlier, if any).
std::expected<Bytes, std::string> recording_chain_finish(RecordingChain& chain);

// Writes the packets encoded so far as a cluster now instead of at the 25th
// (a speculation asks the service for the text so far); samples short of a
// packet stay for later. Empty when no packet is pending or after an encoder
// failure. Appended to `recording` too.
Bytes recording_chain_cut_cluster(RecordingChain& chain);

// The two halves of a push, for callers that time them apart (the
// benchmark). Conditioning returns the samples the gate keeps; encoding
// takes them (with `last`, the tail: everything encoded and a last cluster
// written) and returns the new WebM bytes, appended to `recording`.
std::vector<float> recording_chain_condition(RecordingChain& chain, std::span<const float> interleaved);
std::vector<float> recording_chain_condition_tail(RecordingChain& chain);
std::expected<Bytes, std::string> recording_chain_encode(RecordingChain& chain, std::span<const float> kept,
                                                         bool last);

}  // namespace orlavine::core

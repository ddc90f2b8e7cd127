/*
 * Takes one recording's device blocks through conditioning and encoding and keeps every WebM byte
 * produced. Conditioning downmixes, meters, resamples, processes and gates the audio. Encoding
 * collects the kept samples into Opus packets and cuts a cluster whenever the writer holds enough
 * of them. The first encoder error is stored in the chain. After that, each later push, finish or
 * cluster cut does nothing or returns that same error.
 */
#include "core/audio/recording_chain.h"

#include <algorithm>
#include <utility>

#include "core/audio/downmix.h"

namespace orlavine::core {

namespace {

void append(Bytes& to, const Bytes& bytes) { to.insert(to.end(), bytes.begin(), bytes.end()); }

}  // namespace

std::expected<RecordingChain, std::string> recording_chain_new(std::uint32_t device_rate, std::size_t channels,
                                                               VoiceGate gate, AudioProcessor processor) {
    if (device_rate == 0) return std::unexpected(std::string("the device reports no sample rate"));
    if (channels == 0) return std::unexpected(std::string("the device reports no channels"));
    auto encoder = opus_encoder_new();
    if (!encoder) return std::unexpected(encoder.error());
    RecordingChain chain{
        .channels = channels,
        .meter = {},
        .resampler = resampler_new(device_rate),
        .processor = std::move(processor),
        .gate = std::move(gate),
        .encoder = std::move(*encoder),
        .writer = {},
        .accumulator = {},
        .recording = {},
        .encoder_failure = std::nullopt,
    };
    // The writer's header needs the encoder's pre-skip, so the writer is made after the encoder;
    // the recording starts as that header.
    chain.writer = webm_writer_new(chain.encoder.pre_skip);
    chain.recording = chain.writer.header;
    chain.accumulator.reserve(2 * opus_frame_samples);
    return chain;
}

std::expected<RecordingChain, std::string> recording_chain_new(std::uint32_t device_rate, std::size_t channels) {
    return recording_chain_new(device_rate, channels, voice_gate_new(), audio_processor_new());
}

std::vector<float> recording_chain_condition(RecordingChain& chain, std::span<const float> interleaved) {
    std::vector<float> mixed;
    // Mono input is used in place; only multichannel blocks are copied into a downmixed buffer,
    // which mono then views.
    std::span<const float> mono = interleaved;
    if (chain.channels > 1) {
        mixed = downmix_to_mono(interleaved, chain.channels);
        mono = mixed;
    }
    clip_meter_update(chain.meter, mono);
    std::vector<float> resampled;
    resample_push(chain.resampler, mono, resampled);
    const std::vector<float> processed = audio_processor_process(chain.processor, resampled, false);
    return voice_gate_push(chain.gate, processed);
}

std::vector<float> recording_chain_condition_tail(RecordingChain& chain) {
    std::vector<float> last;
    // resample_finish yields at most one held-back sample; the processor's flush then pads and
    // trims whatever remainder is left.
    if (auto sample = resample_finish(chain.resampler)) last.push_back(*sample);
    const std::vector<float> processed = audio_processor_process(chain.processor, last, true);
    return voice_gate_push(chain.gate, processed);
}

std::expected<Bytes, std::string> recording_chain_encode(RecordingChain& chain, std::span<const float> kept,
                                                         bool last) {
    // A recorded failure returns before any samples are taken, so the accumulator stays as it was
    // when the failure happened.
    if (chain.encoder_failure) return std::unexpected(*chain.encoder_failure);
    std::vector<float>& pending = chain.accumulator;
    pending.insert(pending.end(), kept.begin(), kept.end());
    Bytes out;
    std::size_t used = 0;
    auto encode = [&](std::size_t n) -> std::expected<void, std::string> {
        auto encoded = encode_opus_frame(chain.encoder, chain.writer, std::span(pending).subspan(used, n));
        if (!encoded) return encoded;
        used += n;
        // A cluster is cut as soon as the pending packets reach packets_per_cluster, so one call
        // can produce several clusters.
        if (chain.writer.pending_packets.size() >= packets_per_cluster) append(out, write_webm_cluster(chain.writer));
        return {};
    };
    std::expected<void, std::string> status;
    while (status && pending.size() - used >= opus_frame_samples) status = encode(opus_frame_samples);
    if (last) {
        while (status && pending.size() > used) status = encode(std::min(opus_frame_samples, pending.size() - used));
        if (status && !chain.writer.pending_packets.empty()) append(out, write_webm_cluster(chain.writer));
    }
    // On failure, clusters already cut into out are neither returned nor added to recording, and
    // the consumed samples stay in the accumulator.
    if (!status) {
        chain.encoder_failure = status.error();
        return std::unexpected(status.error());
    }
    // Samples are erased once, after the loops, so the offsets the encode lambda takes into
    // pending stay valid while it runs.
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(used));
    append(chain.recording, out);
    return out;
}

Bytes recording_chain_push(RecordingChain& chain, std::span<const float> interleaved) {
    if (chain.encoder_failure) return {};
    const std::vector<float> kept = recording_chain_condition(chain, interleaved);
    auto bytes = recording_chain_encode(chain, kept, false);
    // The error is not returned here; it stays in encoder_failure, and finish reports it.
    return bytes ? std::move(*bytes) : Bytes{};
}

std::expected<Bytes, std::string> recording_chain_finish(RecordingChain& chain) {
    if (chain.encoder_failure) return std::unexpected(*chain.encoder_failure);
    const std::vector<float> kept = recording_chain_condition_tail(chain);
    return recording_chain_encode(chain, kept, true);
}

Bytes recording_chain_cut_cluster(RecordingChain& chain) {
    if (chain.encoder_failure || chain.writer.pending_packets.empty()) return {};
    Bytes cluster = write_webm_cluster(chain.writer);
    append(chain.recording, cluster);
    return cluster;
}

}  // namespace orlavine::core

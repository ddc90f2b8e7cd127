#include "core/audio/recording_chain.h"

#include <gtest/gtest.h>
#include <opus.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

namespace orlavine::core {
namespace {

// Passes frames through unchanged, so what the chain keeps can be counted.
struct PassThroughUnit : ProcessingUnit {
    void set_applied_input_volume(int) override {}
    bool process_frame(std::span<const float, processing_frame_samples> in,
                       std::span<float, processing_frame_samples> out) override {
        std::copy(in.begin(), in.end(), out.begin());
        return true;
    }
    std::optional<int> recommended_input_volume() override { return std::nullopt; }
};

// Speech wherever the window has any energy: zeros close the gate, a tone
// opens it.
struct EnergyModel : SpeechModel {
    std::unique_ptr<SpeechScratch> new_scratch() const override { return nullptr; }
    std::expected<SpeechStep, std::string> run(SpeechScratch*, std::span<const float, speech_input_samples> input,
                                               const SpeechState& state) const override {
        float energy = 0;
        for (float x : input) energy += x * x;
        return SpeechStep{energy / static_cast<float>(input.size()) > 1e-5F ? 0.9F : 0.1F, state};
    }
};

RecordingChain make_chain(std::uint32_t rate, std::size_t channels, VoiceModel model = std::make_shared<EnergyModel>()) {
    auto chain = recording_chain_new(rate, channels, voice_gate_new(std::move(model)),
                                     audio_processor_new(std::make_unique<PassThroughUnit>()));
    if (!chain) {
        ADD_FAILURE() << chain.error();
        std::abort();
    }
    return std::move(*chain);
}

// `frames` frames of a 440 Hz tone at `amplitude`, the same on every channel.
std::vector<float> tone(std::uint32_t rate, std::size_t channels, std::size_t frames, float amplitude = 0.3F) {
    std::vector<float> v(frames * channels);
    for (std::size_t n = 0; n < frames; ++n) {
        const auto x = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * 440.0 * n / rate));
        for (std::size_t c = 0; c < channels; ++c) v[n * channels + c] = x;
    }
    return v;
}

// Pushes `samples` in blocks of `block` frames; returns what the pushes gave.
Bytes push_all(RecordingChain& chain, const std::vector<float>& samples, std::size_t block) {
    Bytes out;
    const std::size_t step = block * chain.channels;
    for (std::size_t at = 0; at < samples.size(); at += step) {
        const std::size_t n = std::min(step, samples.size() - at);
        const Bytes b = recording_chain_push(chain, std::span(samples).subspan(at, n));
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

// A reader of the WebM the chain writes: the header, then clusters of a
// timecode and simple blocks, nothing else and nothing left over.
std::uint64_t read_vint(const Bytes& b, std::size_t& at, bool keep_marker) {
    const std::uint8_t first = b.at(at);
    unsigned length = 1;
    while (length <= 8 && !(first & (0x80 >> (length - 1)))) ++length;
    std::uint64_t value = keep_marker ? first : first & (0xFF >> length);
    for (unsigned i = 1; i < length; ++i) value = (value << 8) | b.at(at + i);
    at += length;
    return value;
}

struct Cluster {
    std::uint64_t timecode = 0;
    std::vector<Bytes> packets;
};

std::vector<Cluster> read_clusters(const Bytes& b, std::size_t at) {
    std::vector<Cluster> clusters;
    while (at < b.size()) {
        const std::uint64_t id = read_vint(b, at, true);
        const std::uint64_t size = read_vint(b, at, false);
        EXPECT_EQ(id, 0x1F43B675U) << "a cluster";
        EXPECT_LE(at + size, b.size()) << "cluster runs past the end";
        if (id != 0x1F43B675U || at + size > b.size()) return clusters;
        const std::size_t end = at + size;
        Cluster c;
        bool first = true;
        while (at < end) {
            const std::uint64_t child = read_vint(b, at, true);
            const std::uint64_t length = read_vint(b, at, false);
            if (first) {
                EXPECT_EQ(child, 0xE7U) << "the cluster's timecode comes first";
                for (std::uint64_t i = 0; i < length; ++i) c.timecode = (c.timecode << 8) | b.at(at + i);
            } else {
                EXPECT_EQ(child, 0xA3U) << "a simple block";
                // Track 1, a 16-bit time relative to the cluster, flags.
                EXPECT_EQ(b.at(at), 0x81);
                const unsigned relative = (b.at(at + 1) << 8) | b.at(at + 2);
                EXPECT_EQ(relative, 20 * c.packets.size());
                c.packets.emplace_back(b.begin() + static_cast<std::ptrdiff_t>(at + 4),
                                       b.begin() + static_cast<std::ptrdiff_t>(at + length));
            }
            first = false;
            at += length;
        }
        EXPECT_EQ(at, end);
        clusters.push_back(std::move(c));
    }
    return clusters;
}

// Checks the recording's form and returns its clusters: the header first,
// then clusters whose times follow on from the packets before them. Unless
// one was cut early, each holds 25 packets, a shorter last one allowed.
std::vector<Cluster> check_webm(const RecordingChain& chain, bool cut = false) {
    const Bytes header = write_webm_header(chain.encoder.pre_skip);
    EXPECT_TRUE(chain.recording.size() >= header.size() &&
                std::equal(header.begin(), header.end(), chain.recording.begin()))
        << "begins with the header";
    std::vector<Cluster> clusters = read_clusters(chain.recording, header.size());
    std::uint64_t time = 0;
    for (std::size_t i = 0; i < clusters.size(); ++i) {
        EXPECT_EQ(clusters[i].timecode, time) << "cluster " << i;
        time += packet_duration_ms * clusters[i].packets.size();
        if (!cut && i + 1 < clusters.size()) {
            EXPECT_EQ(clusters[i].packets.size(), packets_per_cluster) << "cluster " << i;
        }
        EXPECT_FALSE(clusters[i].packets.empty());
    }
    return clusters;
}

std::size_t packet_count(const std::vector<Cluster>& clusters) {
    std::size_t n = 0;
    for (const Cluster& c : clusters) n += c.packets.size();
    return n;
}

// The packets decoded, with the encoder's lookahead cut off.
std::vector<float> decode(const std::vector<Cluster>& clusters, std::uint16_t pre_skip) {
    int error = 0;
    std::unique_ptr<::OpusDecoder, void (*)(::OpusDecoder*)> decoder(opus_decoder_create(48000, 1, &error),
                                                                      opus_decoder_destroy);
    EXPECT_EQ(error, OPUS_OK);
    std::vector<float> out;
    std::vector<float> frame(opus_frame_samples);
    for (const Cluster& c : clusters) {
        for (const Bytes& p : c.packets) {
            const int n = opus_decode_float(decoder.get(), p.data(), static_cast<opus_int32>(p.size()), frame.data(),
                                            static_cast<int>(frame.size()), 0);
            EXPECT_EQ(n, static_cast<int>(opus_frame_samples)) << "every packet holds 20 ms";
            if (n > 0) out.insert(out.end(), frame.begin(), frame.begin() + n);
        }
    }
    out.erase(out.begin(), out.begin() + std::min<std::size_t>(pre_skip, out.size()));
    return out;
}

double rms(std::span<const float> v) {
    double sum = 0;
    for (float x : v) sum += static_cast<double>(x) * x;
    return v.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(v.size()));
}

TEST(RecordingChain, DeviceBlocksBecomeClustersOfTwentyFivePackets) {
    struct Case {
        const char* name;
        std::uint32_t rate;
        std::size_t channels;
        std::size_t block;   // frames per push
        std::size_t frames;  // 1.01 s: 50 whole packets and the half of one
    };
    const Case cases[] = {
        {"44.1 kHz stereo, odd blocks", 44100, 2, 437, 44541},
        {"48 kHz mono, odd blocks", 48000, 1, 333, 48480},
        {"48 kHz mono, one frame at a time", 48000, 1, 1, 48480},
        {"16 kHz mono, 10 ms blocks", 16000, 1, 160, 16160},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingChain chain = make_chain(c.rate, c.channels);
        const Bytes header = chain.recording;
        const Bytes streamed = push_all(chain, tone(c.rate, c.channels, c.frames), c.block);
        auto tail = recording_chain_finish(chain);
        ASSERT_TRUE(tail) << tail.error();

        Bytes joined = header;
        joined.insert(joined.end(), streamed.begin(), streamed.end());
        joined.insert(joined.end(), tail->begin(), tail->end());
        EXPECT_EQ(joined, chain.recording) << "the header, the pushes' clusters and the tail make the recording";

        const auto clusters = check_webm(chain);
        ASSERT_EQ(clusters.size(), 3U);
        EXPECT_EQ(clusters[2].packets.size(), 1U) << "the last half packet comes with the tail";
        EXPECT_EQ(packet_count(clusters), 51U);
        EXPECT_EQ(streamed.size() + header.size() + tail->size(), chain.recording.size());
        EXPECT_EQ(chain.meter.total, c.frames) << "the meter sees the mono signal";
        EXPECT_TRUE(chain.gate.speech_heard);

        // The decoded middle keeps the tone's loudness (0.3 / sqrt 2), so
        // channels were averaged, not added, and nothing was dropped.
        const std::vector<float> decoded = decode(clusters, chain.encoder.pre_skip);
        ASSERT_GE(decoded.size(), 48000U);
        EXPECT_NEAR(rms(std::span(decoded).subspan(9600, 28800)), 0.3 / std::numbers::sqrt2, 0.03);
    }
}

TEST(RecordingChain, SilenceIsGatedOnceTheHangOverEnds) {
    // The gate starts open and stays so for its 2 s hang-over (63 windows of
    // 32 ms, 96768 samples); the rest of the silence is dropped.
    struct Case {
        const char* name;
        VoiceModel model;
        std::size_t packets;
        bool speech_heard;
    };
    const Case cases[] = {
        {"a model that hears nothing", std::make_shared<EnergyModel>(), 101, false},
        {"no model keeps everything", nullptr, 250, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingChain chain = make_chain(48000, 1, c.model);
        push_all(chain, std::vector<float>(5 * 48000, 0.0F), 480);
        ASSERT_TRUE(recording_chain_finish(chain));
        EXPECT_EQ(packet_count(check_webm(chain)), c.packets);
        EXPECT_EQ(chain.gate.speech_heard, c.speech_heard);
        EXPECT_EQ(chain.meter.peak, 0.0F);
    }

    // Speech after the silence opens the gate with the half second before it
    // (part of which is already the tone).
    RecordingChain chain = make_chain(48000, 1);
    push_all(chain, std::vector<float>(5 * 48000, 0.0F), 480);
    push_all(chain, tone(48000, 1, 48000), 480);
    ASSERT_TRUE(recording_chain_finish(chain));
    EXPECT_TRUE(chain.gate.speech_heard);
    const std::size_t packets = packet_count(check_webm(chain));
    EXPECT_GT(packets, 101U + 50U) << "the silence kept, the tone and some of the pre-roll";
    EXPECT_LE(packets, 101U + 25U + 50U);
}

TEST(RecordingChain, FinishFlushesTheTail) {
    // 1000 samples: one whole packet waits for a cluster, 40 samples wait for
    // a packet; the stop writes both.
    RecordingChain chain = make_chain(48000, 1);
    const Bytes header = chain.recording;
    EXPECT_TRUE(push_all(chain, tone(48000, 1, 1000), 1000).empty());
    EXPECT_EQ(chain.recording, header);
    auto tail = recording_chain_finish(chain);
    ASSERT_TRUE(tail) << tail.error();
    const auto clusters = check_webm(chain);
    ASSERT_EQ(clusters.size(), 1U);
    EXPECT_EQ(clusters[0].packets.size(), 2U);
    EXPECT_EQ(tail->size() + header.size(), chain.recording.size());
    EXPECT_TRUE(chain.accumulator.empty());

    // At 44.1 kHz the resampler still owes a sample at the stop, and the
    // processor a part frame: 441 frames give 480 samples, all encoded.
    RecordingChain odd = make_chain(44100, 2);
    push_all(odd, tone(44100, 2, 441), 441);
    EXPECT_EQ(odd.writer.pending_packets.size(), 0U) << "not a whole packet yet";
    ASSERT_TRUE(recording_chain_finish(odd));
    EXPECT_EQ(packet_count(check_webm(odd)), 1U);
}

TEST(RecordingChain, CutClusterWritesThePendingPacketsNow) {
    RecordingChain chain = make_chain(48000, 1);
    push_all(chain, tone(48000, 1, 10 * opus_frame_samples + 480), 480);
    const Bytes cut = recording_chain_cut_cluster(chain);
    EXPECT_FALSE(cut.empty());
    EXPECT_TRUE(recording_chain_cut_cluster(chain).empty()) << "nothing pending";
    EXPECT_EQ(chain.accumulator.size(), 480U) << "a part packet stays for later";
    push_all(chain, tone(48000, 1, 30 * opus_frame_samples), 480);
    ASSERT_TRUE(recording_chain_finish(chain));
    const auto clusters = check_webm(chain, /*cut=*/true);
    // The cut cluster of 10 is not 25 long; the rest follow at their times.
    ASSERT_EQ(clusters.size(), 3U);
    EXPECT_EQ(clusters[0].packets.size(), 10U);
    EXPECT_EQ(clusters[1].packets.size(), 25U);
    EXPECT_EQ(clusters[1].timecode, 200U);
    EXPECT_EQ(clusters[2].packets.size(), 6U);
}

TEST(RecordingChain, EncoderFailureDropsTheRestOfTheRecording) {
    RecordingChain chain = make_chain(48000, 1);
    push_all(chain, tone(48000, 1, 24 * opus_frame_samples), 480);
    const Bytes before = chain.recording;
    // An encoder told of seven channels asks libopus for a frame size it refuses.
    chain.encoder.channels = 7;
    EXPECT_TRUE(recording_chain_push(chain, tone(48000, 1, 2 * opus_frame_samples)).empty());
    ASSERT_TRUE(chain.encoder_failure);
    EXPECT_TRUE(chain.encoder_failure->starts_with("opus: opus_encode_float: ")) << *chain.encoder_failure;
    const std::uint64_t metered = chain.meter.total;
    EXPECT_TRUE(recording_chain_push(chain, tone(48000, 1, 4800)).empty());
    EXPECT_EQ(chain.meter.total, metered) << "later blocks are dropped";
    EXPECT_TRUE(recording_chain_cut_cluster(chain).empty());
    EXPECT_EQ(recording_chain_finish(chain), std::unexpected(*chain.encoder_failure));
    EXPECT_EQ(chain.recording, before);
}

TEST(RecordingChain, RefusesADeviceWithoutRateOrChannels) {
    EXPECT_EQ(recording_chain_new(0, 1, voice_gate_new(nullptr), audio_processor_new(std::make_unique<PassThroughUnit>()))
                  .error(),
              "the device reports no sample rate");
    EXPECT_EQ(
        recording_chain_new(48000, 0, voice_gate_new(nullptr), audio_processor_new(std::make_unique<PassThroughUnit>()))
            .error(),
        "the device reports no channels");
}

}  // namespace
}  // namespace orlavine::core

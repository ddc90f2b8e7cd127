/*
 * Tests the Opus encoder and WebM writer together: the pre-skip and header size, the padding of a
 * short last frame, and a whole recording read back by mkvinfo, mkvextract and opusdec.
 * encode_recording gathers samples in an accumulator and encodes each whole 960-sample frame into
 * the writer's pending packets. It writes a cluster whenever packets_per_cluster packets are
 * pending, encodes the leftover at the end, and writes a final cluster for whatever is still
 * pending. The ExternalTools fixture makes a temporary directory, checks that the tools exist,
 * writes files there and removes the directory afterwards.
 */
#include "core/media/opus_encoder.h"

#include <gtest/gtest.h>
#include <opus.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>

namespace orlavine::core {
namespace {

TEST(OpusEncoder, PreSkipIsTheLibraryLookahead) {
    auto encoder = opus_encoder_new();
    ASSERT_TRUE(encoder.has_value()) << encoder.error();
    // libopus 1.3.1, 48 kHz VoIP: 2.5 ms of delay compensation plus 4 ms of lookahead.
    EXPECT_EQ(encoder->pre_skip, 312);
    EXPECT_EQ(write_webm_header(encoder->pre_skip).size(), 173U);
}

TEST(OpusEncoder, ShortTailIsPaddedToOneWholePacket) {
    auto encoder = opus_encoder_new();
    ASSERT_TRUE(encoder.has_value()) << encoder.error();
    WebmWriter writer = webm_writer_new(encoder->pre_skip);
    // Leave sound in the frame so stale samples would show.
    std::vector<float> loud(opus_frame_samples, 0.5F);
    ASSERT_TRUE(encode_opus_frame(*encoder, writer, loud).has_value());
    const std::vector<float> tail(100, 0.25F);
    ASSERT_TRUE(encode_opus_frame(*encoder, writer, tail).has_value());

    // The frame buffer must hold the 100 tail samples followed by zeros. A 0.5 at index 100 or
    // later would mean samples from the first frame reached the encoder.
    ASSERT_EQ(writer.pending_packets.size(), 2U);
    for (std::size_t i = 0; i < opus_frame_samples; ++i) {
        ASSERT_EQ(encoder->frame[i], i < 100 ? 0.25F : 0.0F) << "sample " << i;
    }
    const Bytes& last = writer.pending_packets.back();
    // At 48 kHz, 960 samples is a full 20 ms frame, so the 100-sample tail became one whole
    // packet.
    EXPECT_EQ(opus_packet_get_nb_samples(last.data(), static_cast<opus_int32>(last.size()), 48000), 960);
}

// The recording worker's cadence: whole 960-sample frames from an
// accumulator, a cluster every 25 packets, the rest in padded pieces at the end.
struct Recording {
    Bytes file;
    std::size_t packets = 0;
    std::size_t clusters = 0;
};

Recording encode_recording(const std::vector<float>& samples, std::size_t block) {
    Recording out;
    auto encoder = opus_encoder_new();
    EXPECT_TRUE(encoder.has_value());
    WebmWriter writer = webm_writer_new(encoder->pre_skip);
    out.file = writer.header;
    // The == check in encode can fire again only if the pending list restarts from zero after each
    // cluster is written.
    auto flush_cluster = [&] {
        const Bytes cluster = write_webm_cluster(writer);
        out.file.insert(out.file.end(), cluster.begin(), cluster.end());
        ++out.clusters;
    };
    auto encode = [&](std::span<const float> piece) {
        EXPECT_TRUE(encode_opus_frame(*encoder, writer, piece).has_value());
        ++out.packets;
        if (writer.pending_packets.size() == packets_per_cluster) flush_cluster();
    };
    std::vector<float> accumulator;
    for (std::size_t at = 0; at < samples.size(); at += block) {
        const auto end = samples.begin() + static_cast<long>(std::min(at + block, samples.size()));
        accumulator.insert(accumulator.end(), samples.begin() + static_cast<long>(at), end);
        std::size_t used = 0;
        // used marks how many samples whole frames have consumed. Erasing once after the loop
        // keeps the leftover, always under 960 samples, at the front. For example, three
        // 441-sample blocks make 1323, and one frame leaves 363.
        for (; accumulator.size() - used >= opus_frame_samples; used += opus_frame_samples) {
            encode(std::span(accumulator).subspan(used, opus_frame_samples));
        }
        accumulator.erase(accumulator.begin(), accumulator.begin() + static_cast<long>(used));
    }
    // After the main loop fewer than 960 samples remain, so this runs at most once. It passes a
    // short piece that encode_opus_frame pads to a full packet.
    for (std::size_t at = 0; at < accumulator.size(); at += opus_frame_samples) {
        encode(std::span(accumulator).subspan(at, std::min(opus_frame_samples, accumulator.size() - at)));
    }
    // An empty input writes no cluster, leaving the file as the header alone.
    if (!writer.pending_packets.empty()) flush_cluster();
    return out;
}

// Speech-like test sound: a voiced buzz with a moving pitch, syllable-rate
// loudness changes and short pauses.
std::vector<float> speech_like(double seconds) {
    std::vector<float> v(static_cast<std::size_t>(seconds * 48000));
    double phase = 0;
    for (std::size_t n = 0; n < v.size(); ++n) {
        const double t = static_cast<double>(n) / 48000.0;
        // The pitch swings between 110 and 170 Hz. Phase is accumulated rather than computed from
        // t, so the changing frequency causes no jumps in the wave.
        const double pitch = 140.0 + 30.0 * std::sin(2 * std::numbers::pi * 0.7 * t);
        phase += 2 * std::numbers::pi * pitch / 48000.0;
        // The negative half of the 3 Hz sine is clipped to 0, giving a pause of about 1/6 s in
        // every third of a second.
        const double envelope = std::max(0.0, std::sin(2 * std::numbers::pi * 3.0 * t));
        double s = 0;
        // Twelve harmonics with 1/h amplitudes approximate a sawtooth-shaped buzz.
        for (int h = 1; h <= 12; ++h) s += std::sin(h * phase) / h;
        v[n] = static_cast<float>(0.2 * envelope * s);
    }
    return v;
}

class ExternalTools : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX in place, so pattern then names the directory it created.
        char pattern[] = "/tmp/orlavine-webm-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        // A missing tool fails the set-up with a clear message instead of failing later inside
        // run.
        for (const char* tool : {"mkvinfo", "mkvextract", "opusdec"}) {
            ASSERT_EQ(std::system((std::string("command -v ") + tool + " >/dev/null").c_str()), 0)
                << tool << " is missing: run scripts/install-deps";
        }
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::filesystem::path write(const std::string& name, const Bytes& bytes) {
        const std::filesystem::path path = dir_ / name;
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
        return path;
    }

    // Runs a command line, returning its exit status and what it printed.
    static std::pair<int, std::string> run(const std::string& command) {
        std::string output;
        // 2>&1 folds stderr into the captured text so tool errors show in assertion messages.
        // pclose returns the command's wait status, which is 0 on success.
        FILE* pipe = popen((command + " 2>&1").c_str(), "r");
        if (pipe == nullptr) return {-1, ""};
        char buffer[4096];
        std::size_t n = 0;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
        return {pclose(pipe), output};
    }

    std::filesystem::path dir_;
};

TEST_F(ExternalTools, RecordingIsReadAndDecodedToItsExactLength) {
    const Recording rec = encode_recording(speech_like(3.3), 441);
    // 3.3 s at 48000 Hz is 158400 samples, which is 165 frames of 960. That makes 6 full clusters
    // of 25 plus one of 15, so 7 in all.
    EXPECT_EQ(rec.packets, 165U);  // 158400 samples, 3.3 s
    EXPECT_EQ(rec.clusters, 7U);
    const auto webm = write("speech.webm", rec.file);

    const auto [info_status, info] = run("mkvinfo " + webm.string());
    EXPECT_EQ(info_status, 0) << info;
    EXPECT_NE(info.find("A_OPUS"), std::string::npos) << info;

    const auto ogg = dir_ / "speech.opus";
    // Track 0 is the recording's only track, written out as an Ogg Opus file that opusdec can
    // read.
    const auto [extract_status, extract] = run("mkvextract " + webm.string() + " tracks 0:" + ogg.string());
    ASSERT_EQ(extract_status, 0) << extract;

    const auto raw = dir_ / "speech.raw";
    const auto [decode_status, decode] = run("opusdec --quiet --rate 48000 --float " + ogg.string() + " " +
                                             raw.string());
    ASSERT_EQ(decode_status, 0) << decode;
    // Raw 32-bit float mono: the decoder drops the pre-skip and nothing else.
    EXPECT_EQ(std::filesystem::file_size(raw) / sizeof(float), rec.packets * 960 - 312);
}

TEST_F(ExternalTools, EmptyRecordingIsTheHeaderAloneAndStillReadable) {
    const Recording rec = encode_recording({}, 441);
    EXPECT_EQ(rec.packets, 0U);
    // With no samples, no packet or cluster is written, so the file equals the header built for
    // the encoder's 312-sample pre-skip.
    EXPECT_EQ(rec.file, write_webm_header(312));
    const auto webm = write("empty.webm", rec.file);
    const auto [status, info] = run("mkvinfo " + webm.string());
    EXPECT_EQ(status, 0) << info;
    EXPECT_NE(info.find("A_OPUS"), std::string::npos) << info;
}

}  // namespace
}  // namespace orlavine::core

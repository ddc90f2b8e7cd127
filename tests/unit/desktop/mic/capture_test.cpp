// Opening a microphone, turning device buffers into mono float blocks, and
// closing the capture, against the scripted audio host.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "desktop/mic/capture.h"
#include "tests/unit/desktop/mic/mic_fixture.h"

namespace orlavine::desktop {
namespace {

using namespace std::chrono_literals;
using platform::SampleFormat;
using platform::fake::FakeDevice;
using platform::StreamFormat;
using test_support::bytes_of;

// One row of the conversion table: raw device bytes in one sample format, and the floats that
// samples_to_float must give for them, compared exactly.
struct ConversionCase {
    std::string name;
    SampleFormat format;
    std::vector<std::byte> data;
    std::vector<float> expected;
};

// Runs each ConversionCase as its own test, named by the case's name field through the lambda at
// the end of the instantiation.
class ConversionTest : public ::testing::TestWithParam<ConversionCase> {};

TEST_P(ConversionTest, ConvertsEachSampleExactly) {
    const auto& c = GetParam();
    const std::vector<float> got = samples_to_float(c.format, c.data);
    ASSERT_EQ(got.size(), c.expected.size());
    // The comparison is exact float equality, so every expected value must be exactly
    // representable; 0.999969482421875 is 32767/32768.
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], c.expected[i]) << "sample " << i;
}

// Each expected value is the sample divided by the format's negative full scale. For I16,
// 16384/32768 = 0.5. I24 sits in a 32-bit word and uses 8388608, so 8388607 gives 8388607/8388608.
// I32 uses 2^31, so 1073741824 gives 0.5. U16 is centred on 32768, so 32768 gives 0, 0 gives -1
// and 65535 gives 32767/32768. F32 passes through untouched, even outside ±1. In the last case,
// bytes 0x00 and 0x40 read as 16384 and give 0.5, and the odd third byte is dropped.
INSTANTIATE_TEST_SUITE_P(
    Formats, ConversionTest,
    ::testing::Values(
        ConversionCase{"i16", SampleFormat::I16, bytes_of<std::int16_t>({-32768, 0, 16384, 32767}),
                       {-1.0F, 0.0F, 0.5F, 0.999969482421875F}},
        ConversionCase{"i24_in_word", SampleFormat::I24, bytes_of<std::int32_t>({-8388608, 8388607, 4194304}),
                       {-1.0F, 0.99999988079071044921875F, 0.5F}},
        ConversionCase{"i32", SampleFormat::I32,
                       bytes_of<std::int32_t>({std::numeric_limits<std::int32_t>::min(), 1073741824}),
                       {-1.0F, 0.5F}},
        ConversionCase{"u16", SampleFormat::U16, bytes_of<std::uint16_t>({32768, 0, 65535}),
                       {0.0F, -1.0F, 0.999969482421875F}},
        ConversionCase{"f32_unchanged", SampleFormat::F32, bytes_of<float>({0.25F, -1.5F, 1e-30F}),
                       {0.25F, -1.5F, 1e-30F}},
        // A byte that makes no whole sample is not read.
        ConversionCase{"partial_sample_ignored", SampleFormat::I16,
                       {std::byte{0x00}, std::byte{0x40}, std::byte{0x7f}}, {0.5F}}),
    [](const auto& info) { return info.param.name; });

// endpoint_of compares the host word without regard to case and splits only at the first colon. It
// gives the rest unchanged, which may be empty: "pulse:" gives "". A different host, a longer or
// shorter host word, an empty host, a missing colon or an empty id all give no endpoint.
TEST(EndpointOfTest, SplitsAtTheFirstColonAndChecksTheHost) {
    struct Case {
        std::string id;
        std::optional<std::string> endpoint;
    };
    const std::vector<Case> cases = {
        {"pulse:alsa_input.usb", "alsa_input.usb"},
        {"PULSE:alsa_input.usb", "alsa_input.usb"},
        {"Pulse:a:b:c", "a:b:c"},
        {"pulse:", ""},
        {"wasapi:{0.0.1}", std::nullopt},
        {"pulses:x", std::nullopt},
        {"puls:x", std::nullopt},
        {":x", std::nullopt},
        {"pulse", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(endpoint_of(c.id, "pulse"), c.endpoint) << c.id;
}

// Capture tests run against the scripted audio host that MicFixture provides through fakes,
// audio() and device().
class CaptureTest : public test_support::MicFixture {
protected:
    // Opens with an id (or the default), expecting failure; gives the text.
    std::string open_error(std::optional<std::string> id) {
        auto [tx, rx] = make_channel<CaptureBlock>();
        auto handle = open_capture_thread(std::move(tx), std::move(id));
        EXPECT_FALSE(handle.has_value());
        // Whatever failed, the block sender is gone with it.
        EXPECT_FALSE(rx.recv().has_value());
        // If the capture opened after all, the helper gives an empty string, so the caller's text
        // comparison fails instead of reading error() from a value.
        return handle ? std::string() : handle.error();
    }
};

TEST_F(CaptureTest, FailuresGiveTheirTexts) {
    struct Case {
        std::string name;
        std::function<void(platform::fake::FakeAudio&)> script;
        std::optional<std::string> id;
        std::string error;
    };
    // Builds a script that makes one input device with endpoint mic and name USB Mic, lets the
    // case change it, and installs it as both the only listed device and the default.
    auto with_mic = [](auto change) {
        return [change](platform::fake::FakeAudio& audio) {
            auto d = MicFixture::device("mic", "USB Mic");
            change(d);
            audio.set_devices({d});
            audio.set_default(d);
        };
    };
    auto nothing = [](platform::fake::FakeDevice&) {};
    // The expected texts fall into three families. Anything that leaves no device to open gives No
    // microphone was found.: no default, an id without a colon, a foreign host, an unknown
    // endpoint, or a failed enumeration when an id was given. Problems reading or checking the
    // device's settings get the Microphone settings: prefix. Build and start failures keep the
    // device layer's text after their own prefix.
    const std::vector<Case> cases = {
        {"no_default", [](auto&) {}, std::nullopt, "No microphone was found."},
        {"id_without_colon", with_mic(nothing), "mic", "No microphone was found."},
        {"other_host", with_mic(nothing), "wasapi:mic", "No microphone was found."},
        {"unknown_endpoint", with_mic(nothing), "pulse:other", "No microphone was found."},
        {"enumeration_failed",
         [&](platform::fake::FakeAudio& audio) {
             // The mic is installed first, so a default still exists; the explicit id still finds
             // nothing once enumeration fails.
             with_mic(nothing)(audio);
             audio.fail_enumeration("Connection refused");
         },
         "pulse:mic", "No microphone was found."},
        {"not_an_input", with_mic([](auto& d) { d.device.is_input = false; }), std::nullopt,
         "Microphone settings: Device does not support input"},
        {"format_unreadable", with_mic([](auto& d) { d.format = std::unexpected(std::string("No such entity")); }),
         std::nullopt, "Microphone settings: No such entity"},
        {"format_refused", with_mic([](auto& d) { d.format = StreamFormat{2, 48000, SampleFormat::F64}; }),
         std::nullopt, "Unsupported microphone format F64."},
        {"build_failed", with_mic([](auto& d) { d.build_error = "Device or resource busy"; }), "pulse:mic",
         "Could not open the microphone: Device or resource busy"},
        {"start_failed", with_mic([](auto& d) { d.start_error = "Access denied"; }), std::nullopt,
         "Could not start the microphone: Access denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh fake host for each case keeps the streams and releases of earlier cases out of
        // this case's checks.
        fakes.audio = std::make_shared<platform::fake::FakeAudio>();
        fakes.install();
        c.script(audio());
        EXPECT_EQ(open_error(c.id), c.error);
        // A stream that was built is released again.
        for (std::size_t i = 0; i < audio().stream_count(); ++i) EXPECT_TRUE(audio().stream(i).released);
    }
}

TEST_F(CaptureTest, EveryRefusedFormatIsNamed) {
    const std::vector<std::pair<SampleFormat, std::string>> refused = {
        {SampleFormat::I8, "I8"},     {SampleFormat::I64, "I64"},       {SampleFormat::U8, "U8"},
        {SampleFormat::U24, "U24"},   {SampleFormat::U32, "U32"},       {SampleFormat::U64, "U64"},
        {SampleFormat::F64, "F64"},   {SampleFormat::DsdU8, "DsdU8"},   {SampleFormat::DsdU16, "DsdU16"},
        {SampleFormat::DsdU32, "DsdU32"},
    };
    // Each refused format is rejected before any stream is built, so the host ends with no streams
    // at all; the error names the enum member as written.
    for (const auto& [format, name] : refused) {
        // Only the default is set, without a device list, which is enough for an open with no id.
        auto d = device("mic", "Mic");
        d.format = StreamFormat{1, 44100, format};
        audio().set_default(d);
        EXPECT_EQ(open_error(std::nullopt), "Unsupported microphone format " + name + ".");
    }
    EXPECT_EQ(audio().stream_count(), 0U);
}

TEST_F(CaptureTest, StereoBuffersBecomeMonoBlocksUntilClosed) {
    auto d = device("usb", "USB Mic");
    d.format = StreamFormat{2, 44100, SampleFormat::I16};
    audio().set_devices({d});
    audio().set_default(d);
    auto [tx, rx] = make_channel<CaptureBlock>();

    // No id means the default device, so the handle reports it as the default.
    auto handle = open_capture_thread(std::move(tx), std::nullopt);
    ASSERT_TRUE(handle.has_value()) << handle.error();
    EXPECT_EQ(handle->device_name, "USB Mic");
    EXPECT_EQ(handle->sample_rate, 44100U);
    EXPECT_TRUE(handle->is_default_device);
    ASSERT_EQ(audio().stream_count(), 1U);
    EXPECT_TRUE(audio().stream(0).started);
    // The stream is opened in the device's own two-channel format; mixing to mono happens
    // afterwards, on each buffer.
    EXPECT_EQ(audio().stream(0).format, (StreamFormat{2, 44100, SampleFormat::I16}));

    // L = 0.5, R = -0.5 cancel out; L = R = 0.5 stays 0.5.
    ASSERT_TRUE(audio().deliver(0, bytes_of<std::int16_t>({16384, -16384, 16384, -16384, 16384, -16384})));
    // Two samples are one frame: (0.5 + 0.5) / 2 = 0.5, delivered as a block of its own.
    ASSERT_TRUE(audio().deliver(0, bytes_of<std::int16_t>({16384, 16384})));
    EXPECT_EQ(rx.recv(), (CaptureBlock{0.0F, 0.0F, 0.0F}));
    EXPECT_EQ(rx.recv(), (CaptureBlock{0.5F}));

    close_capture(std::move(*handle));
    EXPECT_TRUE(audio().stream(0).released);
    // deliver gives false once the stream is released, so no buffer reaches the capture after
    // close_capture.
    EXPECT_FALSE(audio().deliver(0, bytes_of<std::int16_t>({1, 2})));
    // The stream took its sender with it: the consumer sees the end.
    EXPECT_FALSE(rx.recv().has_value());
}

TEST_F(CaptureTest, BlocksForAConsumerThatIsGoneAreDropped) {
    audio().set_default(device("mic", "Mic"));
    auto [tx, rx] = make_channel<CaptureBlock>();
    auto handle = open_capture_thread(std::move(tx), std::nullopt);
    ASSERT_TRUE(handle.has_value());
    // Assigning an empty receiver drops the only receiver. The next delivery still succeeds, so a
    // send with nobody listening does not fail the stream.
    rx = BlockReceiver();
    EXPECT_TRUE(audio().deliver(0, bytes_of<float>({0.1F, 0.2F})));
    close_capture(std::move(*handle));
    EXPECT_TRUE(audio().stream(0).released);
}

// A stream error of the device layer means its device went away. A capture
// of the default input goes on from the input that is the default now (never
// a monitor), at the rate it began with; any other capture tells its owner.
TEST_F(CaptureTest, AMicrophoneThatGoesAwayIsFollowedByTheNewDefaultOrReported) {
    struct Case {
        std::string name;
        std::optional<std::string> id;  // how the capture was opened
        std::optional<std::string> next_default;
        // followed tells whether a new stream on the new default is expected, rather than a call
        // of the lost callback.
        bool followed;
    };
    const std::vector<Case> cases = {
        {"default_follows_the_new_default", std::nullopt, "other", true},
        {"default_with_no_input_left", std::nullopt, std::nullopt, false},
        {"default_with_only_a_monitor_left", std::nullopt, "out.monitor", false},
        {"chosen_device_never_follows", "pulse:mic", "other", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fakes.audio = std::make_shared<platform::fake::FakeAudio>();
        fakes.install();
        auto mic = device("mic", "Mic");
        mic.format = StreamFormat{2, 44100, SampleFormat::F32};
        audio().set_devices({mic});
        audio().set_default(mic);
        auto [tx, rx] = make_channel<CaptureBlock>();
        auto [lost_tx, lost_rx] = make_channel<int>();
        // The third argument runs when the capture gives up. It sends into a channel, so the test
        // can wait for it with a timeout.
        auto handle = open_capture_thread(std::move(tx), c.id, [lost_tx] { lost_tx.send(1); });
        ASSERT_TRUE(handle.has_value()) << handle.error();
        // One stereo frame of 0.25 and 0.25 becomes a block of 0.25 before the device goes away.
        ASSERT_TRUE(audio().deliver(0, bytes_of<float>({0.25F, 0.25F})));

        std::optional<FakeDevice> next;
        if (c.next_default) {
            next = device(*c.next_default, *c.next_default == "other" ? "Other Mic" : "Monitor of Out");
            next->format = StreamFormat{1, 16000, SampleFormat::F32};
        }
        // The old device leaves the list; the new default, if there is one, becomes the only
        // device.
        audio().set_devices(next ? std::vector<FakeDevice>{*next} : std::vector<FakeDevice>{});
        audio().set_default(next);
        ::testing::internal::CaptureStderr();
        // report_error plays the device layer's stream error, whose text must reach stderr, as
        // checked at the end of the loop.
        ASSERT_TRUE(audio().report_error(0, "capture stream ended: Entity killed"));
        if (c.followed) {
            // Reopening happens on another thread, so the test polls for the second stream for up
            // to about 5000 one-millisecond sleeps.
            for (int waited = 0; audio().stream_count() < 2 && waited < 5000; ++waited)
                std::this_thread::sleep_for(1ms);
            ASSERT_EQ(audio().stream_count(), 2U);
            EXPECT_EQ(audio().stream(1).device.name, "Other Mic");
            // Channels come from the new device (1), but the rate stays 44100 from the first
            // stream rather than the new device's 16000.
            EXPECT_EQ(audio().stream(1).format, (StreamFormat{1, 44100, SampleFormat::F32}))
                << "the rate the consumer resamples from";
            EXPECT_TRUE(audio().stream(1).started);
            ASSERT_TRUE(audio().deliver(1, bytes_of<float>({0.5F})));
        } else {
            EXPECT_EQ(lost_rx.recv_timeout(5s), 1) << "the owner is told";
        }
        EXPECT_TRUE(audio().stream(0).released);
        EXPECT_EQ(rx.recv(), (CaptureBlock{0.25F})) << "what came before is kept";
        if (c.followed) {
            EXPECT_EQ(rx.recv(), (CaptureBlock{0.5F})) << "into the same channel";
            // Empty means the lost callback never sent anything while the capture followed the new
            // default.
            EXPECT_EQ(lost_rx.try_recv().error(), RecvError::Empty);
        } else {
            EXPECT_EQ(audio().stream_count(), 1U) << "nothing else is opened";
            EXPECT_FALSE(rx.recv().has_value()) << "no block comes any more";
        }
        close_capture(std::move(*handle));
        // Whichever way the device loss went, close_capture ends the block channel.
        EXPECT_FALSE(rx.recv().has_value());
        const std::string said = ::testing::internal::GetCapturedStderr();
        // Only the start of stderr is fixed; the error line must come first.
        EXPECT_TRUE(said.starts_with("[orlavine] microphone error: capture stream ended: Entity killed\n")) << said;
    }
}

// Default status is decided on the id text itself, not on which device it opens: PULSE:usb opens
// the default device yet is not reported as the default.
TEST_F(CaptureTest, IdsOpenTheirDeviceAndOnlyTheExactTextCountsAsDefault) {
    struct Case {
        std::string id;
        std::string opened;
        bool is_default;
    };
    const std::vector<Case> cases = {
        {"pulse:usb", "USB Mic", true},
        // Capitals open the device but never make it the default.
        {"PULSE:usb", "USB Mic", false},
        {"pulse:other", "Other Mic", false},
        // Only the first ":" separates.
        {"pulse:bt:02:ab", "Headset", false},
    };
    const auto usb = device("usb", "USB Mic");
    // The list holds a device without a readable id and an id containing colons; neither may
    // disturb matching of the others.
    audio().set_devices({device("other", "Other Mic"), device(std::nullopt, "Unreadable"), usb,
                         device("bt:02:ab", "Headset")});
    audio().set_default(usb);
    // All cases share one host and each opens exactly one stream, so the stream for case i is
    // stream(i).
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].id);
        auto [tx, rx] = make_channel<CaptureBlock>();
        auto handle = open_capture_thread(std::move(tx), cases[i].id);
        ASSERT_TRUE(handle.has_value()) << handle.error();
        EXPECT_EQ(handle->device_name, cases[i].opened);
        EXPECT_EQ(handle->is_default_device, cases[i].is_default);
        EXPECT_EQ(audio().stream(i).device.name, cases[i].opened);
        close_capture(std::move(*handle));
    }
}

TEST_F(CaptureTest, DroppingTheHandleEndsTheCapture) {
    audio().set_default(device("mic", "Mic"));
    auto [tx, rx] = make_channel<CaptureBlock>();
    {
        // The handle goes out of scope here without close_capture being called.
        auto handle = open_capture_thread(std::move(tx), std::nullopt);
        ASSERT_TRUE(handle.has_value());
    }
    // The capture thread gets the stop and releases the stream, and with it
    // the last sender.
    EXPECT_FALSE(rx.recv().has_value());
    EXPECT_TRUE(audio().stream(0).released);
}

}  // namespace
}  // namespace orlavine::desktop

#pragma once
// One microphone opened as a capture stream. The stream is created, kept and
// released on a thread of its own (the capture thread); its device buffers
// become blocks of mono float samples at the device's rate, handed to the
// consumer over a block channel whose sending end the stream's callback owns.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/lib/channel.h"
#include "core/lib/spawn.h"
#include "platform/audio.h"

namespace orlavine::desktop {

// Mono 32-bit float samples at the device's rate, one per device buffer.
using CaptureBlock = std::vector<float>;
using BlockSender = Sender<CaptureBlock>;
using BlockReceiver = Receiver<CaptureBlock>;

// The capture thread's report when its stream runs.
struct CaptureOpened {
    std::string device_name;
    std::uint32_t sample_rate = 0;
    bool is_default_device = false;
};

// The capture thread's single report: the running stream, or why opening failed.
using CaptureReady = std::expected<CaptureOpened, std::string>;

// What wakes the capture thread: the consumer's stop, or the stream's own
// end (its device went away).
enum class CaptureSignal { Stop, Lost };

// Called on the capture thread when the microphone went away and none took
// its place: no block comes any more, and the capture waits for its stop.
using CaptureLost = std::function<void()>;

// An open microphone. The stream lives exactly as long as the capture thread
// waits for the stop; `close_capture` ends it. Dropping the handle without
// closing sends the stop as well, but without waiting for the capture.
struct CaptureHandle {
    Sender<CaptureSignal> stop;
    std::string device_name;
    JoinableThread thread;
    std::uint32_t sample_rate = 0;
    bool is_default_device = false;

    CaptureHandle() = default;
    CaptureHandle(Sender<CaptureSignal> stop, std::string device_name, JoinableThread thread,
                  std::uint32_t sample_rate, bool is_default_device);
    CaptureHandle(CaptureHandle&&) noexcept = default;
    CaptureHandle& operator=(CaptureHandle&& other) noexcept;
    ~CaptureHandle();
};

// What `open_microphone` gives on the capture thread.
struct OpenedMicrophone {
    std::unique_ptr<platform::CaptureStream> stream;
    std::string device_name;
    std::uint32_t sample_rate = 0;
    bool is_default_device = false;
};

// A source that only repeats what an output plays, by the names the sound
// server gives it ("<sink>.monitor", "Monitor of <sink>"). Never a microphone,
// whatever the device layer says.
bool is_output_monitor(const platform::AudioDevice& device);

// "{host}:{endpoint id}"; empty when the device's endpoint id cannot be read.
std::string device_id_text(const platform::AudioDevice& device);

// The endpoint id of a device id text whose host part (up to the first ":")
// is this audio host's, in any ASCII letter case; none otherwise.
std::optional<std::string> endpoint_of(std::string_view id_text, std::string_view host);

// The name used in the refusal of a format the capture does not take; none
// for the accepted ones (16- and 32-bit signed, 24-bit in a 32-bit word,
// 16-bit unsigned, 32-bit float).
std::optional<std::string_view> refused_format_name(platform::SampleFormat format);

// One buffer of an accepted format as float samples in -1..1 (unchanged
// interleaving). Trailing bytes that make no whole sample are ignored.
std::vector<float> samples_to_float(platform::SampleFormat format, std::span<const std::byte> data);

// The data callback's work for one buffer: convert, downmix to mono, send. A
// send to a consumer that is gone drops the block.
void on_capture_data(platform::SampleFormat format, std::size_t channels, const BlockSender& blocks,
                     std::span<const std::byte> data);

// The error callback: one diagnostic line. A stream error of the device
// layer ends its stream.
void on_capture_error(std::string_view error);

// Opens a microphone by its device id text, or the default input when none.
// Runs on the capture thread. Every failure releases `blocks`. A stream
// error sends Lost on `lost`. `sample_rate`, when given, is the rate asked of
// the stream in place of the device's own (the sound server converts).
std::expected<OpenedMicrophone, std::string> open_microphone(const std::optional<std::string>& id,
                                                             BlockSender blocks, Sender<CaptureSignal> lost = {},
                                                             std::optional<std::uint32_t> sample_rate = std::nullopt);

// The capture thread's body: opens, reports, holds the stream until the stop
// arrives (or the stop channel closes), then releases it. When the stream
// ends on its own, a capture of the default input (no id) goes on from the
// input that is the default now, at the same rate and into the same block
// channel; otherwise, or when there is none, `on_lost` is called.
void open_capture_stream(BlockSender blocks, Sender<CaptureReady> report, Receiver<CaptureSignal> signals,
                         Sender<CaptureSignal> lost, std::optional<std::string> id, CaptureLost on_lost);

// Starts the capture thread and waits (without a limit) for its report.
std::expected<CaptureHandle, std::string> open_capture_thread(BlockSender blocks, std::optional<std::string> id,
                                                              CaptureLost on_lost = {});

// Stops the capture and waits for its thread: when this returns, the stream
// is released and every block it delivered is queued.
void close_capture(CaptureHandle handle);

}  // namespace orlavine::desktop

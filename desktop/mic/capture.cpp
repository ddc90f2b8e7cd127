/*
 * Opens a microphone, named by the id text a setting stores or taken as the default input, and
 * turns every buffer it delivers into a mono float block on the block channel. open_capture_thread
 * runs the stream on a thread of its own, which sends one report of whether opening worked and
 * then waits for signals: Stop ends it, while Lost drops the stream and, for a capture of the
 * default input, reopens whatever input is now the default at the same rate, otherwise calls
 * on_lost. The handle holds the Stop sender and the thread; close_capture waits for the thread,
 * destroying a handle does not.
 */
#include "desktop/mic/capture.h"

#include <cstring>
#include <utility>

#include "core/audio/downmix.h"
#include "core/lib/diag.h"
#include "core/lib/fatal.h"
#include "desktop/base/i18n.h"
#include "platform/platform.h"

namespace orlavine::desktop {

using platform::SampleFormat;

CaptureHandle::CaptureHandle(Sender<CaptureSignal> stop, std::string device_name, JoinableThread thread,
                             std::uint32_t sample_rate, bool is_default_device)
    : stop(std::move(stop)),
      device_name(std::move(device_name)),
      thread(std::move(thread)),
      sample_rate(sample_rate),
      is_default_device(is_default_device) {}

// The thread this handle held gets its Stop before the other's is taken over, just as when a
// handle is destroyed.
CaptureHandle& CaptureHandle::operator=(CaptureHandle&& other) noexcept {
    if (this != &other) {
        (void)stop.send(CaptureSignal::Stop);
        stop = std::move(other.stop);
        device_name = std::move(other.device_name);
        thread = std::move(other.thread);
        sample_rate = other.sample_rate;
        is_default_device = other.is_default_device;
    }
    return *this;
}

CaptureHandle::~CaptureHandle() {
    // The stop ends the capture thread on its own; nobody waits. (Its channel
    // does not close here: the stream's error callback holds a sender too.)
    (void)stop.send(CaptureSignal::Stop);
    // The thread member lets the thread go when it is destroyed.
}

// Monitors of outputs are refused as microphones, recognised by an id ending in ".monitor" or a
// name starting with "Monitor of ".
bool is_output_monitor(const platform::AudioDevice& device) {
    if (device.id && device.id->ends_with(".monitor")) return true;
    return device.name.starts_with("Monitor of ");
}

// The id text a setting stores: host name, ":", device id; empty for a device without an id.
// endpoint_of takes it apart again.
std::string device_id_text(const platform::AudioDevice& device) {
    if (!device.id) return {};
    return platform::audio().host_name() + ":" + *device.id;
}

namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Only ASCII letters fold; every other byte must match exactly.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

template <typename T>
T read_sample(const std::byte* at) {
    T value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

// Bytes after the last whole sample are ignored.
template <typename T, typename Convert>
std::vector<float> convert_each(std::span<const std::byte> data, Convert convert) {
    const std::size_t n = data.size() / sizeof(T);
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = convert(read_sample<T>(data.data() + i * sizeof(T)));
    return out;
}

constexpr float kScale15 = 0.000030517578125F;          // 2^-15
constexpr float kScale23 = 1.1920928955078125e-7F;      // 2^-23
constexpr float kScale31 = 4.656612873077393e-10F;      // 2^-31

}  // namespace

// Splits at the first colon and requires the part before it to be `host`, ignoring ASCII case:
// "HostA:dev:1" with host "hosta" gives "dev:1"; no colon or another host gives none.
std::optional<std::string> endpoint_of(std::string_view id_text, std::string_view host) {
    const auto colon = id_text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    if (!equal_ignoring_ascii_case(id_text.substr(0, colon), host)) return std::nullopt;
    return std::string(id_text.substr(colon + 1));
}

// None for the five formats samples_to_float converts; the name of any other for the refusal text,
// "unknown" outside the enumeration.
std::optional<std::string_view> refused_format_name(SampleFormat format) {
    switch (format) {
        case SampleFormat::I16:
        case SampleFormat::I24:
        case SampleFormat::I32:
        case SampleFormat::U16:
        case SampleFormat::F32: return std::nullopt;
        case SampleFormat::I8: return "I8";
        case SampleFormat::I64: return "I64";
        case SampleFormat::U8: return "U8";
        case SampleFormat::U24: return "U24";
        case SampleFormat::U32: return "U32";
        case SampleFormat::U64: return "U64";
        case SampleFormat::F64: return "F64";
        case SampleFormat::DsdU8: return "DsdU8";
        case SampleFormat::DsdU16: return "DsdU16";
        case SampleFormat::DsdU32: return "DsdU32";
    }
    return "unknown";
}

// I16 32767 gives about 0.99997 and -32768 gives -1.0; U16 is first moved down by 32768, so 0
// gives -1.0. I24 samples are read as 32-bit integers and scaled by 2^-23.
std::vector<float> samples_to_float(SampleFormat format, std::span<const std::byte> data) {
    switch (format) {
        case SampleFormat::I16:
            return convert_each<std::int16_t>(data, [](std::int16_t x) { return static_cast<float>(x) * kScale15; });
        case SampleFormat::I24:
            return convert_each<std::int32_t>(data, [](std::int32_t x) { return static_cast<float>(x) * kScale23; });
        case SampleFormat::I32:
            return convert_each<std::int32_t>(data, [](std::int32_t x) { return static_cast<float>(x) * kScale31; });
        case SampleFormat::U16:
            return convert_each<std::uint16_t>(
                data, [](std::uint16_t x) { return (static_cast<float>(x) + -32768.0F) * kScale15; });
        case SampleFormat::F32: return convert_each<float>(data, [](float x) { return x; });
        // Reached only when a stream was built for a format that refused_format_name turns away,
        // which open_microphone checks before building.
        default: fatal("capture callback for a refused sample format");
    }
}

void on_capture_data(SampleFormat format, std::size_t channels, const BlockSender& blocks,
                     std::span<const std::byte> data) {
    std::vector<float> samples = samples_to_float(format, data);
    // Each callback buffer becomes one mono block.
    blocks.send(core::downmix_to_mono(samples, channels));
}

void on_capture_error(std::string_view error) { diag("microphone error", error); }

std::expected<OpenedMicrophone, std::string> open_microphone(const std::optional<std::string>& id,
                                                             BlockSender blocks, Sender<CaptureSignal> lost,
                                                             std::optional<std::uint32_t> sample_rate) {
    platform::Audio& audio = platform::audio();
    const auto not_found = [] { return std::unexpected(translate("desktop.mic.notFound")); };

    platform::AudioDevice device;
    bool is_default_device = false;
    // Without an id the default input is taken, unless it is an output monitor.
    if (!id) {
        auto found = audio.default_input();
        if (!found || is_output_monitor(*found)) return not_found();
        device = std::move(*found);
        is_default_device = true;
    } else {
        // The id must name this program's audio host; then the first input device with exactly
        // that endpoint is taken.
        auto endpoint = endpoint_of(*id, audio.host_name());
        if (!endpoint) return not_found();
        auto devices = audio.input_devices();
        if (!devices) return not_found();
        const platform::AudioDevice* match = nullptr;
        for (const auto& d : *devices) {
            if (d.id && *d.id == *endpoint) {
                match = &d;
                break;
            }
        }
        if (!match || is_output_monitor(*match)) return not_found();
        device = *match;
        // Only the id exactly as this program writes it counts as the default.
        auto default_device = audio.default_input();
        is_default_device = default_device && !is_output_monitor(*default_device) &&
                            device_id_text(*default_device) == *id;
    }

    std::string name = device.name;
    if (!device.is_input) return std::unexpected("Microphone settings: Device does not support input");
    auto format = audio.default_input_format(device);
    if (!format) return std::unexpected("Microphone settings: " + format.error());
    // A reopen passes the rate of the input it replaces, overriding the device's default.
    if (sample_rate) format->sample_rate = *sample_rate;

    // Refused before the stream is built, so samples_to_float never meets a format it cannot
    // convert.
    if (auto refused = refused_format_name(format->format))
        return std::unexpected("Unsupported microphone format " + std::string(*refused) + ".");

    const platform::SampleFormat sample_format = format->format;
    const std::size_t channels = format->channels;
    auto on_data = [sample_format, channels, blocks = std::move(blocks)](std::span<const std::byte> data) {
        on_capture_data(sample_format, channels, blocks, data);
    };
    // A stream error is logged and reported as Lost on the capture thread's signal channel.
    auto on_error = [lost = std::move(lost)](const std::string& error) {
        on_capture_error(error);
        (void)lost.send(CaptureSignal::Lost);
    };
    auto stream = audio.build_input_stream(device, *format, std::move(on_data), std::move(on_error));
    if (!stream) return std::unexpected(translate("desktop.mic.cantOpen", {{"error", stream.error()}}));
    if (auto started = (*stream)->start(); !started)
        return std::unexpected(translate("desktop.mic.cantStart", {{"error", started.error()}}));

    return OpenedMicrophone{std::move(*stream), std::move(name), format->sample_rate, is_default_device};
}

void open_capture_stream(BlockSender blocks, Sender<CaptureReady> report, Receiver<CaptureSignal> signals,
                         Sender<CaptureSignal> lost, std::optional<std::string> id, CaptureLost on_lost) {
    // A capture of the default input follows the default: it keeps an end of
    // the block channel for the input that takes over.
    BlockSender spare = id ? BlockSender() : blocks;
    auto opened = open_microphone(id, std::move(blocks), lost);
    if (!opened) {
        report.send(std::unexpected(std::move(opened.error())));
        return;
    }
    const std::uint32_t rate = opened->sample_rate;
    // The one report, which open_capture_thread waits for before returning.
    report.send(CaptureOpened{opened->device_name, rate, opened->is_default_device});
    // This thread lets go of its end of the report channel once the report is sent.
    report = Sender<CaptureReady>();
    std::unique_ptr<platform::CaptureStream> stream = std::move(opened->stream);

    // Runs until Stop arrives or recv gives none; any other signal means the stream was lost.
    while (auto signal = signals.recv()) {
        if (*signal == CaptureSignal::Stop) break;
        // The stream ended; what it delivered is queued already.
        stream.reset();
        if (spare) {
            // The same rate, so the consumer's resampling stays right.
            auto next = open_microphone(std::nullopt, spare, lost, rate);
            // On success the loop goes on with the new stream, whose errors also send Lost here.
            if (next) {
                diag("microphone", "the input went away; going on with " + next->device_name);
                stream = std::move(next->stream);
                continue;
            }
            diag("microphone", "the input went away and no other takes its place: " + next.error());
        }
        // The spare is dropped after the first reopen that fails, so later Lost signals only call
        // on_lost.
        spare = BlockSender();
        if (on_lost) on_lost();
    }
    // The stream is destroyed before the thread ends, on Stop or an empty recv alike.
    stream.reset();
}

std::expected<CaptureHandle, std::string> open_capture_thread(BlockSender blocks, std::optional<std::string> id,
                                                              CaptureLost on_lost) {
    // The report of the opening, and the signals, whose senders are the handle's Stop and the
    // stream's Lost.
    auto [report_tx, report_rx] = make_channel<CaptureReady>();
    auto [stop_tx, stop_rx] = make_channel<CaptureSignal>();
    JoinableThread thread = spawn_joinable(
        "microphone capture",
        [blocks = std::move(blocks), report_tx = std::move(report_tx), stop_rx = std::move(stop_rx),
         lost = Sender<CaptureSignal>(stop_tx), id = std::move(id), on_lost = std::move(on_lost)]() mutable {
            open_capture_stream(std::move(blocks), std::move(report_tx), std::move(stop_rx), std::move(lost),
                                std::move(id), std::move(on_lost));
        });
    // Blocks until the thread has opened the microphone or failed.
    auto report = report_rx.recv();
    if (!report) {
        // The thread ended without a word; it is done, so waiting is short.
        thread.join();
        return std::unexpected(translate("desktop.mic.stopped"));
    }
    // Opening failed: the thread has already returned after its report, so the join is short and
    // the message goes back.
    if (!*report) {
        thread.join();
        return std::unexpected(std::move(report->error()));
    }
    return CaptureHandle(std::move(stop_tx), std::move((*report)->device_name), std::move(thread),
                         (*report)->sample_rate, (*report)->is_default_device);
}

// Unlike destroying a handle, this waits: Stop is sent, the sender is dropped, and the capture
// thread is joined.
void close_capture(CaptureHandle handle) {
    handle.stop.send(CaptureSignal::Stop);
    handle.stop = Sender<CaptureSignal>();
    if (handle.thread.joinable()) handle.thread.join();
}

}  // namespace orlavine::desktop

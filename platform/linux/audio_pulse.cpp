#include "platform/linux/audio_pulse.h"

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace orlavine::platform::linux_backend {

namespace {

// Blocks are asked for every 10 ms. Left to itself the server picks about two
// seconds, delivers in bursts, and whatever it still holds when the stream is
// disconnected (the end of the speech) is lost.
constexpr pa_usec_t kFragmentUsec = 10'000;

// A playback stream keeps about this much ahead of the sink: small, so a cue
// sounds when it is asked for and has played out soon after its last sample.
constexpr pa_usec_t kPlaybackLatencyUsec = 40'000;
// A playback is a short sound (a cue): before it runs, the server is given
// this much of it, more than it asks for, so that a busy machine slow to run
// our loop thread cannot leave a gap in the middle of the sound.
constexpr pa_usec_t kPlaybackPrefillUsec = 300'000;
// Waiting for the rest of a playback to play out gives up after this long.
constexpr pa_usec_t kDrainLimitUsec = 1'000'000;

class LoopLock {
public:
    explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
    ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;

private:
    pa_threaded_mainloop* loop_;
};

struct SourceInfo {
    std::string name;
    std::string description;
    pa_sample_spec sample_format{};
    pa_channel_map map{};
    pa_cvolume volume{};
    bool muted = false;
    // It repeats what an output plays: never a microphone.
    bool monitor = false;
};

SourceInfo source_info_of(const pa_source_info* i) {
    SourceInfo info;
    info.name = i->name ? i->name : "";
    info.description = i->description ? i->description : info.name;
    info.sample_format = i->sample_spec;
    info.map = i->channel_map;
    info.volume = i->volume;
    info.muted = i->mute != 0;
    info.monitor = i->monitor_of_sink != PA_INVALID_INDEX;
    return info;
}

AudioDevice device_of(const SourceInfo& info) { return AudioDevice{info.name, info.description, true}; }

struct SinkInfo {
    std::string name;
    std::string description;
    pa_sample_spec sample_format{};
    pa_channel_map map{};
};

}  // namespace

struct PulseAudioHost::Connection {
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;

    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    ~Connection() {
        if (!loop) return;
        {
            LoopLock locked(loop);
            if (context) {
                pa_context_set_state_callback(context, nullptr, nullptr);
                pa_context_disconnect(context);
                pa_context_unref(context);
            }
        }
        pa_threaded_mainloop_stop(loop);
        pa_threaded_mainloop_free(loop);
    }

    // With the loop locked.
    std::string error_text() const { return pa_strerror(pa_context_errno(context)); }
    bool ready() const { return pa_context_get_state(context) == PA_CONTEXT_READY; }

    static void signal(pa_context*, void* loop) {
        pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
    }
    static void signal_stream_op(pa_stream*, int, void* loop) {
        pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
    }
    static void signal_op(pa_operation*, void* loop) {
        pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
    }

    static std::expected<std::shared_ptr<Connection>, std::string> open() {
        auto c = std::make_shared<Connection>();
        c->loop = pa_threaded_mainloop_new();
        if (!c->loop) return std::unexpected(std::string("cannot create the sound server's main loop"));
        pa_threaded_mainloop_set_name(c->loop, "pulse");
        c->context = pa_context_new(pa_threaded_mainloop_get_api(c->loop), "Orlavine");
        if (!c->context) return std::unexpected(std::string("cannot create a sound server context"));
        pa_context_set_state_callback(c->context, &Connection::signal, c->loop);
        // Never start a sound server of our own: use the one the session runs.
        if (pa_context_connect(c->context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            return std::unexpected(c->error_text());
        if (pa_threaded_mainloop_start(c->loop) < 0)
            return std::unexpected(std::string("cannot start the sound server's main loop"));
        LoopLock locked(c->loop);
        for (;;) {
            const pa_context_state_t state = pa_context_get_state(c->context);
            if (state == PA_CONTEXT_READY) break;
            if (!PA_CONTEXT_IS_GOOD(state)) return std::unexpected(c->error_text());
            pa_threaded_mainloop_wait(c->loop);
        }
        return c;
    }

    // With the loop locked: waits until the operation is done or cancelled
    // (a lost server cancels it); true when it completed.
    bool wait(pa_operation* op) const {
        if (!op) return false;
        pa_operation_set_state_callback(op, &Connection::signal_op, loop);
        while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop);
        const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
        pa_operation_set_state_callback(op, nullptr, nullptr);
        pa_operation_unref(op);
        return done;
    }

    // With the loop locked.
    std::expected<SourceInfo, std::string> source(const char* name) const {
        struct Query {
            std::optional<SourceInfo> info;
            bool failed = false;
        } query;
        auto callback = [](pa_context*, const pa_source_info* i, int eol, void* data) {
            auto* q = static_cast<Query*>(data);
            if (eol < 0) q->failed = true;
            else if (eol == 0 && i && !q->info) q->info = source_info_of(i);
        };
        if (!wait(pa_context_get_source_info_by_name(context, name, callback, &query)) || query.failed ||
            !query.info)
            return std::unexpected(error_text());
        return std::move(*query.info);
    }

    // With the loop locked.
    std::expected<SinkInfo, std::string> sink(const char* name) const {
        struct Query {
            std::optional<SinkInfo> info;
            bool failed = false;
        } query;
        auto callback = [](pa_context*, const pa_sink_info* i, int eol, void* data) {
            auto* q = static_cast<Query*>(data);
            if (eol < 0) {
                q->failed = true;
            } else if (eol == 0 && i && !q->info) {
                SinkInfo info;
                info.name = i->name ? i->name : "";
                info.description = i->description ? i->description : info.name;
                info.sample_format = i->sample_spec;
                info.map = i->channel_map;
                q->info = std::move(info);
            }
        };
        if (!wait(pa_context_get_sink_info_by_name(context, name, callback, &query)) || query.failed || !query.info)
            return std::unexpected(error_text());
        return std::move(*query.info);
    }

    // With the loop locked.
    std::expected<std::vector<SourceInfo>, std::string> sources() const {
        struct Query {
            std::vector<SourceInfo> infos;
            bool failed = false;
        } query;
        auto callback = [](pa_context*, const pa_source_info* i, int eol, void* data) {
            auto* q = static_cast<Query*>(data);
            if (eol < 0) q->failed = true;
            else if (eol == 0 && i) q->infos.push_back(source_info_of(i));
        };
        if (!wait(pa_context_get_source_info_list(context, callback, &query)) || query.failed)
            return std::unexpected(error_text());
        return std::move(query.infos);
    }

    // With the loop locked: the default input. With no microphone the server
    // names an output's monitor as its default source; that is never taken
    // for one. A monitor chosen as the default by hand gives way to the first
    // real input, if any.
    std::expected<SourceInfo, std::string> default_source() const {
        auto info = source("@DEFAULT_SOURCE@");
        if (info && !info->monitor) return info;
        auto all = sources();
        if (!all) return std::unexpected(all.error());
        for (auto& candidate : *all)
            if (!candidate.monitor) return std::move(candidate);
        return std::unexpected(std::string("No such entity"));
    }
};

namespace {

using Connection = PulseAudioHost::Connection;

// With the loop locked: waits for an operation whose callback says whether it
// succeeded. `start` gets the callback and its data and begins the operation.
template <typename Callback, typename Start>
std::expected<void, std::string> run_success_op(const Connection& c, Start start) {
    int success = 0;
    Callback callback = [](auto*, int ok, void* data) { *static_cast<int*>(data) = ok; };
    if (!c.wait(start(callback, &success)) || !success) return std::unexpected(c.error_text());
    return {};
}

// The stream's callbacks, reached from the loop thread. Destroyed only after
// the stream lost its pointers to it, so nothing calls it afterwards.
struct StreamCallbacks {
    CaptureDataCallback on_data;
    CaptureErrorCallback on_error;
    pa_threaded_mainloop* loop = nullptr;
    bool running = false;  // past connecting: later failures are stream errors
};

// Hands every fragment the client holds to the data callback, one block per
// fragment. A hole (data the server skipped) carries no samples.
void read_all(pa_stream* stream, StreamCallbacks& callbacks) {
    for (;;) {
        const void* data = nullptr;
        std::size_t bytes = 0;
        if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
        if (data) callbacks.on_data(std::span(static_cast<const std::byte*>(data), bytes));
        pa_stream_drop(stream);
    }
}

void on_stream_read(pa_stream* stream, std::size_t, void* data) {
    read_all(stream, *static_cast<StreamCallbacks*>(data));
}

void on_stream_state(pa_stream* stream, void* data) {
    auto* callbacks = static_cast<StreamCallbacks*>(data);
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (callbacks->running && (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED)) {
        callbacks->running = false;
        const std::string why = pa_strerror(pa_context_errno(pa_stream_get_context(stream)));
        if (callbacks->on_error) callbacks->on_error("capture stream ended: " + why);
    }
    pa_threaded_mainloop_signal(callbacks->loop, 0);
}

class PulseCaptureStream final : public CaptureStream {
public:
    PulseCaptureStream(std::shared_ptr<Connection> connection, pa_stream* stream,
                       std::unique_ptr<StreamCallbacks> callbacks)
        : connection_(std::move(connection)), stream_(stream), callbacks_(std::move(callbacks)) {}

    ~PulseCaptureStream() override {
        {
            LoopLock locked(connection_->loop);
            // What already reached us still goes to the consumer.
            if (pa_stream_get_state(stream_) == PA_STREAM_READY) read_all(stream_, *callbacks_);
            pa_stream_set_read_callback(stream_, nullptr, nullptr);
            pa_stream_set_state_callback(stream_, nullptr, nullptr);
            if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
        }
        // The loop no longer knows the callbacks; they go with what they own.
        callbacks_.reset();
    }

    std::expected<void, std::string> start() override {
        LoopLock locked(connection_->loop);
        if (pa_stream_get_state(stream_) != PA_STREAM_READY) return std::unexpected(connection_->error_text());
        return run_success_op<pa_stream_success_cb_t>(*connection_, [&](pa_stream_success_cb_t cb, void* data) {
            return pa_stream_cork(stream_, 0, cb, data);
        });
    }

private:
    std::shared_ptr<Connection> connection_;
    pa_stream* stream_;
    std::unique_ptr<StreamCallbacks> callbacks_;
};

// The playback stream's callbacks, reached from the loop thread. Destroyed
// only after the stream lost its pointers to it.
struct PlaybackCallbacks {
    PlaybackDataCallback on_data;
    CaptureErrorCallback on_error;
    pa_threaded_mainloop* loop = nullptr;
    std::size_t frame_bytes = 0;
    bool connected = false;  // past connecting: later failures are stream errors
    bool playing = false;    // started and not yet being released
};

// Fills what the server asks for, and at least `at_least` bytes, in whole
// frames, with the data callback writing straight into the server's buffer.
// The server keeps what goes beyond its request (up to its maximum length).
void write_all(pa_stream* stream, PlaybackCallbacks& callbacks, std::size_t at_least = 0) {
    if (!callbacks.playing) return;
    std::size_t written = 0;
    const auto still_wanted = [&] {
        const std::size_t asked = pa_stream_writable_size(stream);
        if (asked == static_cast<std::size_t>(-1)) return std::size_t{0};
        return std::max(asked, at_least > written ? at_least - written : 0);
    };
    std::size_t wanted = still_wanted();
    while (wanted >= callbacks.frame_bytes) {
        void* buffer = nullptr;
        std::size_t bytes = wanted;
        if (pa_stream_begin_write(stream, &buffer, &bytes) < 0 || !buffer) return;
        bytes -= bytes % callbacks.frame_bytes;
        if (bytes == 0) {
            pa_stream_cancel_write(stream);
            return;
        }
        callbacks.on_data(std::span(static_cast<std::byte*>(buffer), bytes));
        if (pa_stream_write(stream, buffer, bytes, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
        written += bytes;
        wanted = still_wanted();
    }
}

void on_playback_write(pa_stream* stream, std::size_t, void* data) {
    write_all(stream, *static_cast<PlaybackCallbacks*>(data));
}

void on_playback_state(pa_stream* stream, void* data) {
    auto* callbacks = static_cast<PlaybackCallbacks*>(data);
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (callbacks->connected && (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED)) {
        callbacks->connected = false;
        callbacks->playing = false;
        const std::string why = pa_strerror(pa_context_errno(pa_stream_get_context(stream)));
        if (callbacks->on_error) callbacks->on_error("playback stream ended: " + why);
    }
    pa_threaded_mainloop_signal(callbacks->loop, 0);
}

class PulsePlaybackStream final : public PlaybackStream {
public:
    PulsePlaybackStream(std::shared_ptr<Connection> connection, pa_stream* stream,
                        std::unique_ptr<PlaybackCallbacks> callbacks)
        : connection_(std::move(connection)), stream_(stream), callbacks_(std::move(callbacks)) {}

    ~PulsePlaybackStream() override {
        {
            LoopLock locked(connection_->loop);
            const bool was_playing = callbacks_->playing;
            callbacks_->playing = false;  // nothing more is written
            pa_stream_set_write_callback(stream_, nullptr, nullptr);
            if (was_playing && pa_stream_get_state(stream_) == PA_STREAM_READY) drain();
            pa_stream_set_state_callback(stream_, nullptr, nullptr);
            if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
        }
        callbacks_.reset();
    }

    std::expected<void, std::string> start() override {
        LoopLock locked(connection_->loop);
        if (pa_stream_get_state(stream_) != PA_STREAM_READY) return std::unexpected(connection_->error_text());
        // The buffer is filled before the stream runs, so it begins with sound.
        callbacks_->playing = true;
        write_all(stream_, *callbacks_, pa_usec_to_bytes(kPlaybackPrefillUsec, pa_stream_get_sample_spec(stream_)));
        auto started = run_success_op<pa_stream_success_cb_t>(
            *connection_, [&](pa_stream_success_cb_t cb, void* data) { return pa_stream_cork(stream_, 0, cb, data); });
        if (!started) callbacks_->playing = false;
        return started;
    }

private:
    // With the loop locked: lets what the server holds play out, waiting no
    // longer than the drain limit (a sink that never plays must not keep the
    // caller forever).
    void drain() {
        struct Wait {
            pa_threaded_mainloop* loop;
            bool expired = false;
        } wait{connection_->loop};
        pa_operation* op = pa_stream_drain(stream_, &Connection::signal_stream_op, connection_->loop);
        if (!op) return;
        pa_time_event* timer = pa_context_rttime_new(
            connection_->context, pa_rtclock_now() + kDrainLimitUsec,
            [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
                auto* w = static_cast<Wait*>(data);
                w->expired = true;
                pa_threaded_mainloop_signal(w->loop, 0);
            },
            &wait);
        while (pa_operation_get_state(op) == PA_OPERATION_RUNNING && !wait.expired &&
               pa_stream_get_state(stream_) == PA_STREAM_READY)
            pa_threaded_mainloop_wait(connection_->loop);
        if (timer) pa_threaded_mainloop_get_api(connection_->loop)->time_free(timer);
        if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
        pa_operation_unref(op);
    }

    std::shared_ptr<Connection> connection_;
    pa_stream* stream_;
    std::unique_ptr<PlaybackCallbacks> callbacks_;
};

}  // namespace

PulseAudioHost::PulseAudioHost() = default;
PulseAudioHost::~PulseAudioHost() = default;

std::expected<std::shared_ptr<Connection>, std::string> PulseAudioHost::connection() {
    // The host's lock guards only the pointer: it is never held while the
    // loop is locked or while connecting.
    std::shared_ptr<Connection> current;
    {
        std::lock_guard guard(lock_);
        current = connection_;
    }
    if (current) {
        LoopLock locked(current->loop);
        if (current->ready()) return current;
    }
    auto opened = Connection::open();
    if (!opened) return std::unexpected(opened.error());
    std::lock_guard guard(lock_);
    connection_ = *opened;
    return connection_;
}

std::optional<AudioDevice> PulseAudioHost::default_input() {
    auto c = connection();
    if (!c) return std::nullopt;
    LoopLock locked((*c)->loop);
    auto info = (*c)->default_source();
    if (!info) return std::nullopt;
    return device_of(*info);
}

std::expected<std::vector<AudioDevice>, std::string> PulseAudioHost::input_devices() {
    auto c = connection();
    if (!c) return std::unexpected(c.error());
    LoopLock locked((*c)->loop);
    auto infos = (*c)->sources();
    if (!infos) return std::unexpected(infos.error());
    std::vector<AudioDevice> devices;
    devices.reserve(infos->size());
    for (const auto& info : *infos)
        if (!info.monitor) devices.push_back(device_of(info));
    return devices;
}

std::expected<StreamFormat, std::string> PulseAudioHost::default_input_format(const AudioDevice& device) {
    if (!device.id) return std::unexpected(std::string("No such entity"));
    auto c = connection();
    if (!c) return std::unexpected(c.error());
    LoopLock locked((*c)->loop);
    auto info = (*c)->source(device.id->c_str());
    if (!info) return std::unexpected(info.error());
    // The server converts to float for us, so every source offers float.
    return StreamFormat{info->sample_format.channels, info->sample_format.rate, SampleFormat::F32};
}

std::expected<std::unique_ptr<CaptureStream>, std::string> PulseAudioHost::build_input_stream(
    const AudioDevice& device, const StreamFormat& format, CaptureDataCallback on_data,
    CaptureErrorCallback on_error) {
    if (!device.id) return std::unexpected(std::string("No such entity"));
    if (format.format != SampleFormat::F32) return std::unexpected(std::string("Invalid argument"));
    auto c = connection();
    if (!c) return std::unexpected(c.error());
    const std::shared_ptr<Connection>& connection = *c;

    auto callbacks = std::make_unique<StreamCallbacks>();
    callbacks->on_data = std::move(on_data);
    callbacks->on_error = std::move(on_error);
    callbacks->loop = connection->loop;

    LoopLock locked(connection->loop);
    auto info = connection->source(device.id->c_str());
    if (!info) return std::unexpected(info.error());

    pa_sample_spec sample_format{PA_SAMPLE_FLOAT32NE, format.sample_rate, static_cast<std::uint8_t>(format.channels)};
    if (!pa_sample_spec_valid(&sample_format)) return std::unexpected(std::string("Invalid sample specification"));
    // The source's own channel positions, so the server does not remix.
    const pa_channel_map* map = info->map.channels == sample_format.channels ? &info->map : nullptr;
    pa_stream* stream = pa_stream_new(connection->context, "Microphone", &sample_format, map);
    if (!stream) return std::unexpected(connection->error_text());

    pa_stream_set_state_callback(stream, &on_stream_state, callbacks.get());
    pa_stream_set_read_callback(stream, &on_stream_read, callbacks.get());
    pa_buffer_attr attr;
    std::memset(&attr, 0xff, sizeof attr);  // every field "server's choice"...
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragmentUsec, &sample_format));  // ...but this one
    // Started corked: the capture starts with `start`. Not moved elsewhere
    // when its source goes away: the capture of a device ends with it.
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);

    auto abandon = [&](std::string error) {
        pa_stream_set_read_callback(stream, nullptr, nullptr);
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) pa_stream_disconnect(stream);
        pa_stream_unref(stream);
        return std::unexpected(std::move(error));
    };
    if (pa_stream_connect_record(stream, device.id->c_str(), &attr, flags) < 0)
        return abandon(connection->error_text());
    for (;;) {
        const pa_stream_state_t state = pa_stream_get_state(stream);
        if (state == PA_STREAM_READY) break;
        if (!PA_STREAM_IS_GOOD(state)) return abandon(connection->error_text());
        pa_threaded_mainloop_wait(connection->loop);
    }
    callbacks->running = true;
    return std::make_unique<PulseCaptureStream>(connection, stream, std::move(callbacks));
}

std::expected<SourceVolume, std::string> PulseAudioHost::default_input_volume() {
    auto c = connection();
    if (!c) return std::unexpected(c.error());
    LoopLock locked((*c)->loop);
    auto info = (*c)->default_source();
    if (!info) return std::unexpected(info.error());
    SourceVolume volume;
    volume.muted = info->muted;
    if (pa_cvolume_valid(&info->volume)) {
        // The loudest channel, where 100 % is 1; a boost above 100 % reads as 1.
        const double level = static_cast<double>(pa_cvolume_max(&info->volume)) / PA_VOLUME_NORM;
        volume.level = static_cast<float>(std::min(level, 1.0));
    }
    return volume;
}

std::expected<void, std::string> PulseAudioHost::set_default_input_level(float level) {
    auto c = connection();
    if (!c) return std::unexpected(c.error());
    const Connection& connection = **c;
    LoopLock locked(connection.loop);
    auto info = connection.default_source();
    if (!info) return std::unexpected(info.error());
    const float clamped = level > 0.0F ? std::min(level, 1.0F) : 0.0F;
    const auto target = static_cast<pa_volume_t>(std::lround(static_cast<double>(clamped) * PA_VOLUME_NORM));
    pa_cvolume volume = info->volume;
    if (pa_cvolume_valid(&volume)) {
        pa_cvolume_scale(&volume, target);  // keeps the balance between channels
    } else {
        pa_cvolume_set(&volume, info->sample_format.channels, target);
    }
    return run_success_op<pa_context_success_cb_t>(connection, [&](pa_context_success_cb_t cb, void* data) {
        return pa_context_set_source_volume_by_name(connection.context, info->name.c_str(), &volume, cb, data);
    });
}

std::expected<void, std::string> PulseAudioHost::set_default_input_mute(bool muted) {
    auto c = connection();
    if (!c) return std::unexpected(c.error());
    const Connection& connection = **c;
    LoopLock locked(connection.loop);
    auto info = connection.default_source();
    if (!info) return std::unexpected(info.error());
    return run_success_op<pa_context_success_cb_t>(connection, [&](pa_context_success_cb_t cb, void* data) {
        return pa_context_set_source_mute_by_name(connection.context, info->name.c_str(), muted ? 1 : 0, cb, data);
    });
}

std::optional<AudioDevice> PulseAudioHost::default_output() {
    auto c = connection();
    if (!c) return std::nullopt;
    LoopLock locked((*c)->loop);
    auto info = (*c)->sink("@DEFAULT_SINK@");
    if (!info) return std::nullopt;
    return AudioDevice{info->name, info->description, false};
}

std::expected<StreamFormat, std::string> PulseAudioHost::default_output_format(const AudioDevice& device) {
    if (!device.id) return std::unexpected(std::string("No such entity"));
    auto c = connection();
    if (!c) return std::unexpected(c.error());
    LoopLock locked((*c)->loop);
    auto info = (*c)->sink(device.id->c_str());
    if (!info) return std::unexpected(info.error());
    // The server converts from float for us, so every sink takes float.
    return StreamFormat{info->sample_format.channels, info->sample_format.rate, SampleFormat::F32};
}

std::expected<std::unique_ptr<PlaybackStream>, std::string> PulseAudioHost::build_output_stream(
    const AudioDevice& device, const StreamFormat& format, PlaybackDataCallback on_data,
    CaptureErrorCallback on_error) {
    if (!device.id) return std::unexpected(std::string("No such entity"));
    if (format.format != SampleFormat::F32) return std::unexpected(std::string("Invalid argument"));
    auto c = connection();
    if (!c) return std::unexpected(c.error());
    const std::shared_ptr<Connection>& connection = *c;

    pa_sample_spec sample_format{PA_SAMPLE_FLOAT32NE, format.sample_rate, static_cast<std::uint8_t>(format.channels)};
    if (!pa_sample_spec_valid(&sample_format)) return std::unexpected(std::string("Invalid sample specification"));

    auto callbacks = std::make_unique<PlaybackCallbacks>();
    callbacks->on_data = std::move(on_data);
    callbacks->on_error = std::move(on_error);
    callbacks->loop = connection->loop;
    callbacks->frame_bytes = pa_frame_size(&sample_format);

    LoopLock locked(connection->loop);
    auto info = connection->sink(device.id->c_str());
    if (!info) return std::unexpected(info.error());
    // The sink's own channel positions, so the server does not remix.
    const pa_channel_map* map = info->map.channels == sample_format.channels ? &info->map : nullptr;
    pa_stream* stream = pa_stream_new(connection->context, "Sound cue", &sample_format, map);
    if (!stream) return std::unexpected(connection->error_text());

    pa_stream_set_state_callback(stream, &on_playback_state, callbacks.get());
    pa_stream_set_write_callback(stream, &on_playback_write, callbacks.get());
    pa_buffer_attr attr;
    std::memset(&attr, 0xff, sizeof attr);  // every field "server's choice"...
    attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(kPlaybackLatencyUsec, &sample_format));  // ...but this one
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY);

    auto abandon = [&](std::string error) {
        pa_stream_set_write_callback(stream, nullptr, nullptr);
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) pa_stream_disconnect(stream);
        pa_stream_unref(stream);
        return std::unexpected(std::move(error));
    };
    if (pa_stream_connect_playback(stream, device.id->c_str(), &attr, flags, nullptr, nullptr) < 0)
        return abandon(connection->error_text());
    for (;;) {
        const pa_stream_state_t state = pa_stream_get_state(stream);
        if (state == PA_STREAM_READY) break;
        if (!PA_STREAM_IS_GOOD(state)) return abandon(connection->error_text());
        pa_threaded_mainloop_wait(connection->loop);
    }
    callbacks->connected = true;
    return std::make_unique<PulsePlaybackStream>(connection, stream, std::move(callbacks));
}

}  // namespace orlavine::platform::linux_backend

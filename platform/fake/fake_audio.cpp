/*
 * Implements the scripted audio host. Each built capture or playback stream is a shared record,
 * kept both in FakeAudio's list and in the handle returned to the caller, so a test can still read
 * it after the program drops the handle. The test drives a stream through deliver, report_error,
 * render and report_output_error. These look the record up by build order under the host lock,
 * then run the callback while holding the record's own lock. A handle's destructor takes that same
 * lock, marks the record released and empties its callbacks, so once it returns no test call can
 * reach them.
 */
#include "platform/fake/fake_audio.h"

namespace orlavine::platform::fake {

// Shared by FakeAudio's list and the Handle, so the record outlives the handle; started, released
// and the callbacks change only under `lock`.
struct FakeAudio::Stream {
    std::mutex lock;  // held while a callback runs, so release waits for it
    AudioDevice device;
    StreamFormat format;
    CaptureDataCallback on_data;
    CaptureErrorCallback on_error;
    // Copied from the device's script at build time, so later script changes leave this stream as
    // it was built.
    std::optional<std::string> start_error;
    bool started = false;
    // Set by the handle's destructor; deliver and report_error refuse the stream from then on.
    bool released = false;
};

class FakeAudio::Handle final : public CaptureStream {
public:
    explicit Handle(std::shared_ptr<Stream> stream) : stream_(std::move(stream)) {}
    // Locking waits for a callback that a test thread is running under deliver or report_error.
    // The callbacks are moved into locals, so they and what they capture are destroyed after the
    // lock is released yet still before the destructor returns.
    ~Handle() override {
        CaptureDataCallback data;
        CaptureErrorCallback error;
        {
            std::lock_guard guard(stream_->lock);
            stream_->released = true;
            data = std::move(stream_->on_data);
            error = std::move(stream_->on_error);
            // A moved-from std::function is left in an unspecified state; setting it empty makes
            // the `!on_data` check in deliver hold.
            stream_->on_data = nullptr;
            stream_->on_error = nullptr;
        }
        // `data` and `error` (and what they own) go here, before the destructor returns.
    }
    std::expected<void, std::string> start() override {
        std::lock_guard guard(stream_->lock);
        // A scripted start error fails every call and leaves started false.
        if (stream_->start_error) return std::unexpected(*stream_->start_error);
        stream_->started = true;
        return {};
    }

private:
    std::shared_ptr<Stream> stream_;
};

// The playback counterpart of Stream; `played` collects every buffer that render drew from the
// callback.
struct FakeAudio::Output {
    std::mutex lock;  // held while a callback runs, so release waits for it
    AudioDevice device;
    StreamFormat format;
    PlaybackDataCallback on_data;
    CaptureErrorCallback on_error;
    std::optional<std::string> start_error;
    bool started = false;
    bool released = false;
    std::vector<std::byte> played;
};

class FakeAudio::OutputHandle final : public PlaybackStream {
public:
    explicit OutputHandle(std::shared_ptr<Output> output) : output_(std::move(output)) {}
    // Same release as the capture handle: waits out a running render, empties the callbacks under
    // the lock and destroys them once the lock is released.
    ~OutputHandle() override {
        PlaybackDataCallback data;
        CaptureErrorCallback error;
        {
            std::lock_guard guard(output_->lock);
            output_->released = true;
            data = std::move(output_->on_data);
            error = std::move(output_->on_error);
            output_->on_data = nullptr;
            output_->on_error = nullptr;
        }
    }
    std::expected<void, std::string> start() override {
        std::lock_guard guard(output_->lock);
        if (output_->start_error) return std::unexpected(*output_->start_error);
        output_->started = true;
        return {};
    }

private:
    std::shared_ptr<Output> output_;
};

namespace {

// Bytes in one sample of one channel, used by render to size a buffer; the DSD formats take the
// width in their names.
std::size_t bytes_per_sample(SampleFormat format) {
    switch (format) {
        case SampleFormat::I8:
        case SampleFormat::U8:
        case SampleFormat::DsdU8: return 1;
        case SampleFormat::I16:
        case SampleFormat::U16:
        case SampleFormat::DsdU16: return 2;
        case SampleFormat::I24:
        case SampleFormat::U24: return 3;
        case SampleFormat::I32:
        case SampleFormat::U32:
        case SampleFormat::F32:
        case SampleFormat::DsdU32: return 4;
        case SampleFormat::I64:
        case SampleFormat::U64:
        case SampleFormat::F64: return 8;
    }
    // Reached only for a value outside the enumerators; falls back to 4 bytes.
    return 4;
}

}  // namespace

// Replaces the whole list; streams already built keep the failures they copied.
void FakeAudio::set_devices(std::vector<FakeDevice> devices) {
    std::lock_guard guard(lock_);
    devices_ = std::move(devices);
}

// The default need not be in the device list: find checks it first, so its format and streams are
// available either way.
void FakeAudio::set_default(std::optional<FakeDevice> device) {
    std::lock_guard guard(lock_);
    default_ = std::move(device);
}

// Every later input_devices call fails with this error.
void FakeAudio::fail_enumeration(std::string error) {
    std::lock_guard guard(lock_);
    enumeration_error_ = std::move(error);
}

// Replaces level and mute outright; an error here makes default_input_volume and both setters fail
// with it.
void FakeAudio::set_volume(std::expected<SourceVolume, std::string> volume) {
    std::lock_guard guard(lock_);
    volume_ = std::move(volume);
}

// Checked before the volume, so it wins even when the volume is an error; failed sets are not
// recorded.
void FakeAudio::fail_level_set(std::string error) {
    std::lock_guard guard(lock_);
    level_error_ = std::move(error);
}

// Only successful level sets appear, in call order.
std::vector<float> FakeAudio::level_sets() const {
    std::lock_guard guard(lock_);
    return level_sets_;
}

std::vector<bool> FakeAudio::mute_sets() const {
    std::lock_guard guard(lock_);
    return mute_sets_;
}

std::size_t FakeAudio::stream_count() const {
    std::lock_guard guard(lock_);
    return streams_.size();
}

// Copies the shared pointer under the host lock, so callers afterwards take only the record's lock
// and never hold both at once; nullptr for an index past the end.
std::shared_ptr<FakeAudio::Stream> FakeAudio::stream_at(std::size_t index) const {
    std::lock_guard guard(lock_);
    return index < streams_.size() ? streams_[index] : nullptr;
}

// An index past the end gives a default record: empty device, zero channels and rate, neither
// started nor released.
FakeAudio::StreamRecord FakeAudio::stream(std::size_t index) const {
    auto s = stream_at(index);
    if (!s) return {};
    std::lock_guard guard(s->lock);
    return {s->device, s->format, s->started, s->released};
}

// The record's lock is held across the callback, so a handle destroyed meanwhile on another thread
// blocks until it returns; an unknown index also gives false.
bool FakeAudio::deliver(std::size_t index, std::span<const std::byte> data) {
    auto s = stream_at(index);
    if (!s) return false;
    std::lock_guard guard(s->lock);
    if (s->released || !s->on_data) return false;
    s->on_data(data);
    return true;
}

// Same rules as deliver, for the error callback.
bool FakeAudio::report_error(std::size_t index, const std::string& error) {
    auto s = stream_at(index);
    if (!s) return false;
    std::lock_guard guard(s->lock);
    if (s->released || !s->on_error) return false;
    s->on_error(error);
    return true;
}

void FakeAudio::set_default_output(std::optional<FakeDevice> device) {
    std::lock_guard guard(lock_);
    default_output_ = std::move(device);
}

std::size_t FakeAudio::output_count() const {
    std::lock_guard guard(lock_);
    return outputs_.size();
}

std::shared_ptr<FakeAudio::Output> FakeAudio::output_at(std::size_t index) const {
    std::lock_guard guard(lock_);
    return index < outputs_.size() ? outputs_[index] : nullptr;
}

FakeAudio::OutputRecord FakeAudio::output(std::size_t index) const {
    auto o = output_at(index);
    if (!o) return {};
    std::lock_guard guard(o->lock);
    return {o->device, o->format, o->started, o->released, o->played};
}

// The buffer is zero-filled, so a callback that writes nothing plays zeros. Example: 256 frames of
// 2-channel F32 give 256 × 2 × 4 = 2048 bytes, appended to `played` after the callback returns.
bool FakeAudio::render(std::size_t index, std::size_t frames) {
    auto o = output_at(index);
    if (!o) return false;
    std::lock_guard guard(o->lock);
    if (!o->started || o->released || !o->on_data) return false;
    std::vector<std::byte> buffer(frames * o->format.channels * bytes_per_sample(o->format.format));
    o->on_data(buffer);
    o->played.insert(o->played.end(), buffer.begin(), buffer.end());
    return true;
}

bool FakeAudio::report_output_error(std::size_t index, const std::string& error) {
    auto o = output_at(index);
    if (!o) return false;
    std::lock_guard guard(o->lock);
    if (o->released || !o->on_error) return false;
    o->on_error(error);
    return true;
}

// Only the one scripted default output exists; there is no output list.
std::optional<AudioDevice> FakeAudio::default_output() {
    std::lock_guard guard(lock_);
    if (!default_output_) return std::nullopt;
    return default_output_->device;
}

// Matches the whole AudioDevice, so another device is refused with "No such entity"; a scripted
// format error is passed on unchanged.
std::expected<StreamFormat, std::string> FakeAudio::default_output_format(const AudioDevice& device) {
    std::lock_guard guard(lock_);
    if (!default_output_ || default_output_->device != device) return std::unexpected(std::string("No such entity"));
    return default_output_->format;
}

// The whole build runs under the host lock, since it reads default_output_ and appends to
// outputs_. A scripted build error returns before a record is made, so output_count does not grow.
std::expected<std::unique_ptr<PlaybackStream>, std::string> FakeAudio::build_output_stream(
    const AudioDevice& device, const StreamFormat& format, PlaybackDataCallback on_data,
    CaptureErrorCallback on_error) {
    std::lock_guard guard(lock_);
    if (!default_output_ || default_output_->device != device) return std::unexpected(std::string("No such entity"));
    if (default_output_->build_error) return std::unexpected(*default_output_->build_error);
    auto o = std::make_shared<Output>();
    o->device = device;
    o->format = format;
    o->on_data = std::move(on_data);
    o->on_error = std::move(on_error);
    // Copied now, so a later set_default_output does not change this stream.
    o->start_error = default_output_->start_error;
    outputs_.push_back(o);
    return std::make_unique<OutputHandle>(std::move(o));
}

// Matches on AudioDevice equality (id, name and is_input), trying the default before the list. It
// returns a copy, so callers can use it after the lock is released.
std::optional<FakeDevice> FakeAudio::find(const AudioDevice& device) const {
    std::lock_guard guard(lock_);
    if (default_ && default_->device == device) return default_;
    for (const auto& d : devices_)
        if (d.device == device) return d;
    return std::nullopt;
}

std::optional<AudioDevice> FakeAudio::default_input() {
    std::lock_guard guard(lock_);
    if (!default_) return std::nullopt;
    return default_->device;
}

// Lists devices_ in the order set; the default is not added unless it is also in the list.
std::expected<std::vector<AudioDevice>, std::string> FakeAudio::input_devices() {
    std::lock_guard guard(lock_);
    if (enumeration_error_) return std::unexpected(*enumeration_error_);
    std::vector<AudioDevice> out;
    for (const auto& d : devices_) out.push_back(d.device);
    return out;
}

// A device's format is an expected, so a scripted format error reaches the caller unchanged.
std::expected<StreamFormat, std::string> FakeAudio::default_input_format(const AudioDevice& device) {
    auto d = find(device);
    if (!d) return std::unexpected(std::string("No such entity"));
    return d->format;
}

// find and the append to streams_ each take the host lock for themselves; the record is filled
// between them, before any other thread can see it.
std::expected<std::unique_ptr<CaptureStream>, std::string> FakeAudio::build_input_stream(
    const AudioDevice& device, const StreamFormat& format, CaptureDataCallback on_data,
    CaptureErrorCallback on_error) {
    auto d = find(device);
    if (!d) return std::unexpected(std::string("No such entity"));
    // A build error leaves streams_ unchanged, so stream indexes count only streams that were
    // built.
    if (d->build_error) return std::unexpected(*d->build_error);
    auto s = std::make_shared<Stream>();
    s->device = device;
    s->format = format;
    s->on_data = std::move(on_data);
    s->on_error = std::move(on_error);
    s->start_error = d->start_error;
    {
        std::lock_guard guard(lock_);
        streams_.push_back(s);
    }
    return std::make_unique<Handle>(std::move(s));
}

// Returns a copy of the scripted volume, which starts as the error "no default input".
std::expected<SourceVolume, std::string> FakeAudio::default_input_volume() {
    std::lock_guard guard(lock_);
    return volume_;
}

// Succeeds only when no level error is scripted and the volume holds a value; then it records the
// level and makes it the level default_input_volume reports.
std::expected<void, std::string> FakeAudio::set_default_input_level(float level) {
    std::lock_guard guard(lock_);
    if (level_error_) return std::unexpected(*level_error_);
    if (!volume_) return std::unexpected(volume_.error());
    level_sets_.push_back(level);
    volume_->level = level;
    return {};
}

// Has no scripted failure of its own: it fails only when the volume is an error, and otherwise
// records the state and sets it.
std::expected<void, std::string> FakeAudio::set_default_input_mute(bool muted) {
    std::lock_guard guard(lock_);
    if (!volume_) return std::unexpected(volume_.error());
    mute_sets_.push_back(muted);
    volume_->muted = muted;
    return {};
}

}  // namespace orlavine::platform::fake

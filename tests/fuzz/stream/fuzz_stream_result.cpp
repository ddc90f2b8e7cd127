// libFuzzer target for the reader of the stream's final answer. The input is a
// run of messages from the server, each a kind byte, a two-byte length and the
// bytes; the socket below plays them to read_stream_result in order, on a
// clock that moves only when a read waits. Whatever the server sends, the
// reader ends with a result or a failure text and the acknowledgement state
// stays consistent.
//
// The fuzz build links this socket in place of the WebSocket one, so only the
// reader and what it calls are compiled with the real sources.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <span>
#include <string>

#include "core/stream/stream_connect.h"
#include "core/stream/stream_session.h"
#include "core/stream/stream_shared.h"
#include "core/stream/stream_socket.h"

using namespace orlavine;
using namespace orlavine::core;

namespace {

class StepClock final : public Clock {
public:
    time_point now() override { return at; }
    void sleep_for(duration d) override { at += d; }
    time_point at{};
};

struct Step {
    enum class Kind { Text, Binary, Close, Timeout, Broken } kind;
    std::string data;
};

}  // namespace

struct orlavine::core::StreamSocket::Impl {
    std::deque<Step> steps;
    StepClock* clock = nullptr;
    int closes = 0;
};

StreamSocket::StreamSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
StreamSocket::~StreamSocket() = default;

std::expected<SocketMessage, SocketReadError> StreamSocket::read(Clock::duration limit) {
    if (impl_->steps.empty()) return std::unexpected(SocketReadError{false, "end of input"});
    Step step = std::move(impl_->steps.front());
    impl_->steps.pop_front();
    switch (step.kind) {
        case Step::Kind::Timeout:
            impl_->clock->sleep_for(limit);
            return std::unexpected(SocketReadError{true, "timed out"});
        case Step::Kind::Broken:
            return std::unexpected(SocketReadError{false, "broken"});
        case Step::Kind::Close:
            return SocketMessage{SocketMessage::Kind::Close, std::move(step.data)};
        case Step::Kind::Binary:
            return SocketMessage{SocketMessage::Kind::Binary, std::move(step.data)};
        case Step::Kind::Text:
            break;
    }
    return SocketMessage{SocketMessage::Kind::Text, std::move(step.data)};
}

std::expected<void, std::string> StreamSocket::send_text(std::string_view, Clock::duration) { return {}; }
std::expected<void, std::string> StreamSocket::send_binary(std::span<const std::uint8_t>, Clock::duration) {
    return {};
}
void StreamSocket::close(Clock::duration) { ++impl_->closes; }
bool StreamSocket::peer_closed() const { return false; }
void orlavine::core::close_in_background(std::unique_ptr<StreamSocket>, Clock::duration) {}

// The reader never connects.
void orlavine::core::spawn_stream_connect(const ApiClient&, const Sender<ConnectReport>&, std::uint32_t&,
                                          std::uint32_t&, const StreamTiming&) {
    std::fprintf(stderr, "stream fuzz: the result reader tried to connect\n");
    std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    StepClock clock;
    auto impl = std::make_unique<StreamSocket::Impl>();
    impl->clock = &clock;
    std::size_t at = 0;
    // The first byte sets how much audio was sent before "end".
    const std::uint64_t sent = size > 0 ? std::uint64_t{data[at++]} * 1000 : 0;
    while (at + 3 <= size) {
        const auto kind = static_cast<Step::Kind>(data[at] % 5);
        const std::size_t length = data[at + 1] | (data[at + 2] << 8);
        at += 3;
        const std::size_t take = std::min(length, size - at);
        impl->steps.push_back(Step{kind, std::string(reinterpret_cast<const char*>(data + at), take)});
        at += take;
    }
    auto* steps = impl.get();
    StreamSocket socket(std::move(impl));

    StreamShared shared(clock);
    {
        std::lock_guard guard(shared.lock);
        for (std::uint64_t offset = 1000; offset <= sent; offset += 1000) {
            shared.unacked.push_back(UnackedSend{offset, clock.now()});
        }
        shared.queued_bytes = sent;
    }
    (void)read_stream_result(socket, shared, sent);
    // Closing is the session's part, after the result is handed on.
    if (steps->closes != 0) {
        std::fprintf(stderr, "stream fuzz: the reader held the result back to close the socket\n");
        std::abort();
    }
    std::lock_guard guard(shared.lock);
    for (const auto& unacked : shared.unacked) {
        if (unacked.end_offset <= shared.acked_bytes) {
            std::fprintf(stderr, "stream fuzz: an acknowledged send is still waiting\n");
            std::abort();
        }
    }
    return 0;
}

/*
 * Carries messages between the program and the window host over a nonblocking stream socket, each
 * framed as two little-endian 32-bit lengths followed by a JSON head and a raw body.
 * HostLink::send writes a whole frame within a deadline. read_available drains the socket into a
 * buffer that parse splits into checked messages on an inbox. wait_for pulls one wanted message
 * out of that inbox and can serve others on the way. Any fault (a cut write, a frame over the
 * limits, a failed check, too many bytes waiting) goes through broken, which marks the link closed
 * and keeps the first fault's text. The free functions turn sizes, monitors, window options and
 * outcomes into JSON and back, read head fields leniently, and check_host_frame holds each kind of
 * host frame to its required fields.
 */
#include "platform/linux/window_host_link.h"

#include "core/api/bounded_json.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <vector>

namespace orlavine::platform::linux_backend {

namespace {

// Read at one go before the loop gets its turn again.
constexpr std::size_t kReadAtOnce = 1u << 20;

// Lowest byte first: 0x01020304 goes out as the bytes 04 03 02 01.
void put_u32(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

std::uint32_t get_u32(const char* in) {
    std::uint32_t value = 0;
    // The cast through unsigned char keeps bytes above 0x7f from sign-extending into the higher
    // bits.
    for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[i])) << (8 * i);
    return value;
}

int remaining_ms(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Clamped at zero because poll treats a negative timeout as waiting forever, and an expired
    // deadline must give a zero wait.
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

// Nonblocking, so read_available can drain the socket until EAGAIN. If F_GETFL fails, the flags
// are left as they are.
HostLink::HostLink(int fd, FrameLimits limits, FrameCheck check)
    : fd_(fd), limits_(limits), check_(std::move(check)) {
    int flags = fcntl(fd_, F_GETFL);
    if (flags >= 0) fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
}

// The link owns the descriptor from construction on and closes it here.
HostLink::~HostLink() {
    if (fd_ >= 0) ::close(fd_);
}

// Only the first fault is kept, because open_ is already false on any later call. An empty fault
// marks a plain close with no text. Clearing incoming_ drops any partial frame.
void HostLink::broken(std::string fault) {
    if (open_ && !fault.empty()) fault_ = std::move(fault);
    open_ = false;
    incoming_.clear();
}

bool HostLink::send(const nlohmann::json& head, std::string_view body, std::chrono::milliseconds timeout) {
    if (!open_) return false;
    // Pages' texts may hold anything; a byte that is no UTF-8 is replaced
    // rather than failing the whole message.
    std::string text = head.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // The other end would take a larger one for a broken stream.
    if (text.size() > 0xffffffffu || body.size() > 0xffffffffu) return false;
    // Example: the head {"t":"ready"} is 13 bytes, so with an empty body the frame is 8 + 13 = 21
    // bytes.
    std::string frame;
    frame.reserve(8 + text.size() + body.size());
    put_u32(frame, static_cast<std::uint32_t>(text.size()));
    put_u32(frame, static_cast<std::uint32_t>(body.size()));
    frame += text;
    frame.append(body);
    // One deadline covers the whole frame, so a peer that drains slowly cannot stretch the wait
    // chunk by chunk.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t sent = 0;
    while (sent < frame.size()) {
        // MSG_NOSIGNAL makes a closed peer show up as an EPIPE error, not as a SIGPIPE that ends
        // the process.
        ssize_t n = ::send(fd_, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd_, POLLOUT, 0};
            int waited = poll(&p, 1, remaining_ms(deadline));
            // Once the deadline has passed, poll returns 0 and control falls through to broken.
            // POLLERR and POLLHUP mean the peer will take no more bytes.
            if (waited > 0 && !(p.revents & (POLLERR | POLLHUP))) continue;
            if (waited < 0 && errno == EINTR) continue;
        }
        // A message cut in the middle leaves nothing to read after it.
        broken();
        return false;
    }
    return true;
}

// Returns whether the link is still open after reading.
bool HostLink::read_available() {
    if (!open_) return false;
    char buffer[65536];
    // Parsed as it comes, so that a frame past the limits breaks the link
    // before its bytes pile up here.
    for (std::size_t taken = 0; open_ && taken < kReadAtOnce;) {
        ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n > 0) {
            incoming_.append(buffer, static_cast<std::size_t>(n));
            taken += static_cast<std::size_t>(n);
            parse();
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        // recv returning 0 means end of stream, and other errors end here too. With bytes still
        // buffered, a frame was cut short; otherwise it is a plain close with no fault text.
        if (!incoming_.empty()) {
            broken("a frame cut short by the end of the stream");
        } else {
            broken();
        }
        return false;
    }
    return open_;
}

void HostLink::parse() {
    std::size_t at = 0;
    // at marks the end of the frames consumed so far. The buffer is erased once at the end, not
    // once per frame.
    while (open_ && incoming_.size() - at >= 8) {
        std::uint32_t head_size = get_u32(incoming_.data() + at);
        std::uint32_t body_size = get_u32(incoming_.data() + at + 4);
        // Judged from the 8-byte header alone, before the rest arrives, so an oversized frame is
        // refused without being buffered.
        if (head_size > limits_.head || body_size > limits_.body) {
            broken("a frame of " + std::to_string(head_size) + " + " + std::to_string(body_size) +
                   " bytes, beyond " + std::to_string(limits_.head) + " + " + std::to_string(limits_.body));
            return;
        }
        // Waits for more bytes. Widening to std::size_t keeps head + body from wrapping at 32
        // bits, as 0xffffffff + 1 would.
        if (incoming_.size() - at - 8 < std::size_t{head_size} + body_size) break;
        HostMessage message;
        message.head = core::parse_bounded_json(std::string_view(incoming_.data() + at + 8, head_size));
        message.body.assign(incoming_.data() + at + 8 + head_size, body_size);
        message.size = 8 + std::size_t{head_size} + body_size;
        at += message.size;
        // Any head that does not come out of parse_bounded_json as an object breaks the link.
        if (!message.head.is_object()) {
            broken("a head that is no JSON object, or one nested too deep");
            return;
        }
        if (check_) {
            if (auto checked = check_(message.head, message.body); !checked) {
                broken(checked.error());
                return;
            }
        }
        // queued_ only grows here, and wait_for removes messages without lowering it. When it
        // passes the limit, it is recounted from this message plus those still in inbox_. Example:
        // limit 100, queued_ at 95 from messages already taken, a new 10-byte message gives 105,
        // so the recount is 10 plus what is still waiting.
        queued_ += message.size;
        if (queued_ > limits_.queued) {
            queued_ = message.size;
            for (const auto& waiting : inbox_) queued_ += waiting.size;
            if (queued_ > limits_.queued) {
                broken("more than " + std::to_string(limits_.queued) + " bytes of messages waiting");
                return;
            }
        }
        inbox_.push_back(std::move(message));
    }
    // Skipped after broken, which has already cleared the buffer.
    if (open_) incoming_.erase(0, at);
}

// The first message that matches wanted is removed and returned. Messages that serve takes are
// removed too. All others stay in order for later handling. Any event on the give_up descriptor
// ends the wait.
std::expected<HostMessage, std::string> HostLink::wait_for(const std::function<bool(const HostMessage&)>& wanted,
                                                           const std::function<bool(HostMessage&)>& serve,
                                                           std::chrono::milliseconds timeout, int give_up) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Messages before looked were already tested on an earlier round, so wanted and serve see each
    // message once.
    std::size_t looked = 0;
    for (;;) {
        for (std::size_t i = looked; i < inbox_.size();) {
            if (wanted(inbox_[i])) {
                HostMessage found = std::move(inbox_[i]);
                inbox_.erase(inbox_.begin() + static_cast<std::ptrdiff_t>(i));
                return found;
            }
            if (serve && serve(inbox_[i])) {
                inbox_.erase(inbox_.begin() + static_cast<std::ptrdiff_t>(i));
                continue;
            }
            ++i;
        }
        looked = inbox_.size();
        // Checked only after the scan, so an answer that arrived before the close is still
        // returned.
        if (!open_) return std::unexpected("the other end is gone");
        int left = remaining_ms(deadline);
        if (left == 0) return std::unexpected("no answer in time");
        pollfd p[2]{{fd_, POLLIN, 0}, {give_up, POLLIN, 0}};
        int waited = poll(p, give_up >= 0 ? 2 : 1, left);
        // A failed poll breaks the link, and continue then leads to the "gone" return once the
        // scan finds nothing new.
        if (waited < 0 && errno != EINTR) {
            broken();
            continue;
        }
        // give_up wins even when the socket is readable at the same moment.
        if (waited > 0 && p[1].revents != 0) return std::unexpected("given up");
        // Other frames do not move the deadline: a peer that keeps sending
        // something else while it never answers would hold this end forever.
        if (waited > 0) read_available();
    }
}

// An absent size is sent as null; a present one as [width, height].
nlohmann::json size_json(const std::optional<Size>& size) {
    if (!size) return nullptr;
    return nlohmann::json::array({size->width, size->height});
}

std::optional<Size> size_from(const nlohmann::json& value) {
    // Anything other than an array of exactly two numbers gives nullopt. Integers are read as
    // doubles.
    if (!value.is_array() || value.size() != 2 || !value[0].is_number() || !value[1].is_number()) return std::nullopt;
    return Size{value[0].get<double>(), value[1].get<double>()};
}

// Sent as a two-number array, so monitor_from can read it back through size_from. A malformed
// value gives a default MonitorInfo.
nlohmann::json monitor_json(const MonitorInfo& monitor) {
    return nlohmann::json::array({monitor.physical_height, monitor.scale_factor});
}

MonitorInfo monitor_from(const nlohmann::json& value) {
    auto pair = size_from(value);
    return pair ? MonitorInfo{pair->width, pair->height} : MonitorInfo{};
}

nlohmann::json options_json(const WindowOptions& o) {
    return {{"label", o.label},
            {"address", o.address},
            {"title", o.title},
            {"size", size_json(o.size)},
            {"min_size", size_json(o.min_size)},
            {"max_size", size_json(o.max_size)},
            {"resizable", o.resizable},
            {"maximizable", o.maximizable},
            {"decorations", o.decorations},
            {"centered", o.centered},
            {"background", {o.background.r, o.background.g, o.background.b, o.background.a}},
            {"start_script", o.start_script}};
}

// Missing or mistyped fields fall back to defaults: empty texts, a default size, no bounds,
// resizable, maximizable and decorations true, centered false.
WindowOptions options_from(const nlohmann::json& v) {
    WindowOptions o;
    o.label = text_field(v, "label");
    o.address = text_field(v, "address");
    o.title = text_field(v, "title");
    o.size = size_from(any_field(v, "size")).value_or(Size{});
    o.min_size = size_from(any_field(v, "min_size"));
    o.max_size = size_from(any_field(v, "max_size"));
    o.resizable = flag_field(v, "resizable", true);
    o.maximizable = flag_field(v, "maximizable", true);
    o.decorations = flag_field(v, "decorations", true);
    o.centered = flag_field(v, "centered", false);
    auto rgba = any_field(v, "background");
    // The background is taken only when it holds exactly four unsigned integers; otherwise
    // o.background keeps its default.
    if (rgba.is_array() && rgba.size() == 4 && std::ranges::all_of(rgba, [](const auto& c) { return c.is_number_unsigned(); }))
        o.background = Rgba{static_cast<std::uint8_t>(rgba[0].template get<unsigned>()),
                            static_cast<std::uint8_t>(rgba[1].template get<unsigned>()),
                            static_cast<std::uint8_t>(rgba[2].template get<unsigned>()),
                            static_cast<std::uint8_t>(rgba[3].template get<unsigned>())};
    o.start_script = text_field(v, "start_script");
    return o;
}

nlohmann::json outcome_json(std::string_view type, std::int64_t id,
                            const std::expected<nlohmann::json, std::string>& outcome) {
    // Example: a success gives {"t":"answer","id":7,"ok":true,"value":...}; a failure carries
    // "error" in place of "value".
    nlohmann::json head{{"t", type}, {"id", id}, {"ok", outcome.has_value()}};
    if (outcome) {
        head["value"] = *outcome;
    } else {
        head["error"] = outcome.error();
    }
    return head;
}

std::expected<nlohmann::json, std::string> outcome_from(const nlohmann::json& head) {
    // Anything but ok:true counts as a failure, so a head without ok yields an error whose text
    // may be empty.
    if (!flag_field(head, "ok")) return std::unexpected(text_field(head, "error"));
    return any_field(head, "value");
}

// These readers never throw on shape: a non-object head or an absent or mistyped field gives an
// empty text, nullopt, the fallback or null.
std::string text_field(const nlohmann::json& head, const char* name) {
    if (!head.is_object()) return {};
    auto it = head.find(name);
    return it != head.end() && it->is_string() ? it->get_ref<const std::string&>() : std::string();
}

std::optional<std::int64_t> integer_field(const nlohmann::json& head, const char* name) {
    if (!head.is_object()) return std::nullopt;
    auto it = head.find(name);
    if (it == head.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<std::int64_t>();
}

bool flag_field(const nlohmann::json& head, const char* name, bool otherwise) {
    if (!head.is_object()) return otherwise;
    auto it = head.find(name);
    return it != head.end() && it->is_boolean() ? it->get<bool>() : otherwise;
}

nlohmann::json any_field(const nlohmann::json& head, const char* name) {
    if (!head.is_object()) return nullptr;
    auto it = head.find(name);
    // Returns a copy of the field's value.
    return it != head.end() ? *it : nlohmann::json();
}

namespace {

// What a host frame of each kind must hold, beyond its kind: each field
// with the test of its type.
struct FieldRule {
    const char* name;
    bool (*holds)(const nlohmann::json&);
};

bool is_text(const nlohmann::json& v) { return v.is_string(); }
bool is_integer(const nlohmann::json& v) { return v.is_number_integer(); }
bool is_flag(const nlohmann::json& v) { return v.is_boolean(); }
bool is_object(const nlohmann::json& v) { return v.is_object(); }

struct KindRule {
    std::string_view kind;
    std::vector<FieldRule> fields;
};

// Built once on first use. Each entry names a frame kind and the fields it must hold; extra fields
// are allowed.
const std::vector<KindRule>& host_kinds() {
    static const std::vector<KindRule> kinds{
        {"ready", {}},
        {"failed", {{"error", is_text}}},
        {"answer", {{"id", is_integer}, {"ok", is_flag}}},
        {"file", {{"id", is_integer}, {"path", is_text}}},
        {"event", {{"kind", is_text}, {"window", is_text}}},
        {"call", {{"id", is_integer}, {"window", is_text}, {"name", is_text}, {"args", is_object}}},
    };
    return kinds;
}

}  // namespace

// Every host kind must come without a body. Beyond the table, a failed answer needs its error text
// and an event must be destroyed or theme.
std::expected<void, std::string> check_host_frame(const nlohmann::json& head, std::string_view body) {
    if (!head.is_object()) return std::unexpected("a head that is no object");
    auto t = head.find("t");
    if (t == head.end() || !t->is_string()) return std::unexpected("a frame without a kind");
    const auto& kind = t->get_ref<const std::string&>();
    // The projection compares each rule's kind with the frame's t.
    auto rule = std::ranges::find(host_kinds(), std::string_view(kind), &KindRule::kind);
    if (rule == host_kinds().end()) return std::unexpected("a frame of unknown kind");
    if (!body.empty()) return std::unexpected("a frame of kind " + kind + " with a body");
    for (const auto& field : rule->fields) {
        auto it = head.find(field.name);
        if (it == head.end() || !field.holds(*it))
            return std::unexpected("a frame of kind " + kind + " whose " + field.name + " is missing or of the wrong type");
    }
    // ok is already known to be a flag here, so false means a failure.
    if (kind == "answer" && !flag_field(head, "ok")) {
        auto error = head.find("error");
        if (error == head.end() || !error->is_string())
            return std::unexpected("a failed answer without its error text");
    }
    if (kind == "event") {
        auto event = text_field(head, "kind");
        if (event != "destroyed" && event != "theme") return std::unexpected("an event of unknown kind");
    }
    return {};
}

}  // namespace orlavine::platform::linux_backend

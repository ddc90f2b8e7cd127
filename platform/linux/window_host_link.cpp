#include "platform/linux/window_host_link.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace orlavine::platform::linux_backend {

namespace {

// A head or body larger than this is a broken stream, not a message.
constexpr std::uint32_t kMaxPart = 256u << 20;

void put_u32(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

std::uint32_t get_u32(const char* in) {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[i])) << (8 * i);
    return value;
}

int remaining_ms(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

HostLink::HostLink(int fd) : fd_(fd) {
    int flags = fcntl(fd_, F_GETFL);
    if (flags >= 0) fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
}

HostLink::~HostLink() {
    if (fd_ >= 0) ::close(fd_);
}

void HostLink::broken() {
    open_ = false;
    incoming_.clear();
}

bool HostLink::send(const nlohmann::json& head, std::string_view body, std::chrono::milliseconds timeout) {
    if (!open_) return false;
    // Pages' texts may hold anything; a byte that is no UTF-8 is replaced
    // rather than failing the whole message.
    std::string text = head.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (text.size() > kMaxPart || body.size() > kMaxPart) return false;
    std::string frame;
    frame.reserve(8 + text.size() + body.size());
    put_u32(frame, static_cast<std::uint32_t>(text.size()));
    put_u32(frame, static_cast<std::uint32_t>(body.size()));
    frame += text;
    frame.append(body);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t sent = 0;
    while (sent < frame.size()) {
        ssize_t n = ::send(fd_, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd_, POLLOUT, 0};
            int waited = poll(&p, 1, remaining_ms(deadline));
            if (waited > 0 && !(p.revents & (POLLERR | POLLHUP))) continue;
            if (waited < 0 && errno == EINTR) continue;
        }
        // A message cut in the middle leaves nothing to read after it.
        broken();
        return false;
    }
    return true;
}

bool HostLink::read_available() {
    if (!open_) return false;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n > 0) {
            incoming_.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        parse();
        broken();
        return false;
    }
    parse();
    return open_;
}

void HostLink::parse() {
    std::size_t at = 0;
    while (incoming_.size() - at >= 8) {
        std::uint32_t head_size = get_u32(incoming_.data() + at);
        std::uint32_t body_size = get_u32(incoming_.data() + at + 4);
        if (head_size > kMaxPart || body_size > kMaxPart) {
            broken();
            return;
        }
        if (incoming_.size() - at - 8 < std::size_t{head_size} + body_size) break;
        HostMessage message;
        message.head = nlohmann::json::parse(incoming_.data() + at + 8, incoming_.data() + at + 8 + head_size,
                                             nullptr, false);
        message.body.assign(incoming_.data() + at + 8 + head_size, body_size);
        at += 8 + std::size_t{head_size} + body_size;
        if (!message.head.is_object()) {
            broken();
            return;
        }
        inbox_.push_back(std::move(message));
    }
    incoming_.erase(0, at);
}

std::expected<HostMessage, std::string> HostLink::wait_for(const std::function<bool(const HostMessage&)>& wanted,
                                                           const std::function<bool(HostMessage&)>& serve,
                                                           std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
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
        if (!open_) return std::unexpected("the other end is gone");
        int left = remaining_ms(deadline);
        if (left == 0) return std::unexpected("no answer in time");
        pollfd p{fd_, POLLIN, 0};
        int waited = poll(&p, 1, left);
        if (waited < 0 && errno != EINTR) {
            broken();
            continue;
        }
        if (waited > 0) read_available();
    }
}

nlohmann::json size_json(const std::optional<Size>& size) {
    if (!size) return nullptr;
    return nlohmann::json::array({size->width, size->height});
}

std::optional<Size> size_from(const nlohmann::json& value) {
    if (!value.is_array() || value.size() != 2 || !value[0].is_number() || !value[1].is_number()) return std::nullopt;
    return Size{value[0].get<double>(), value[1].get<double>()};
}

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

WindowOptions options_from(const nlohmann::json& v) {
    WindowOptions o;
    o.label = v.value("label", "");
    o.address = v.value("address", "");
    o.title = v.value("title", "");
    o.size = size_from(v.value("size", nlohmann::json())).value_or(Size{});
    o.min_size = size_from(v.value("min_size", nlohmann::json()));
    o.max_size = size_from(v.value("max_size", nlohmann::json()));
    o.resizable = v.value("resizable", true);
    o.maximizable = v.value("maximizable", true);
    o.decorations = v.value("decorations", true);
    o.centered = v.value("centered", false);
    auto rgba = v.value("background", std::vector<int>{255, 255, 255, 255});
    if (rgba.size() == 4)
        o.background = Rgba{static_cast<std::uint8_t>(rgba[0]), static_cast<std::uint8_t>(rgba[1]),
                            static_cast<std::uint8_t>(rgba[2]), static_cast<std::uint8_t>(rgba[3])};
    o.start_script = v.value("start_script", "");
    return o;
}

nlohmann::json outcome_json(std::string_view type, std::int64_t id,
                            const std::expected<nlohmann::json, std::string>& outcome) {
    nlohmann::json head{{"t", type}, {"id", id}, {"ok", outcome.has_value()}};
    if (outcome) {
        head["value"] = *outcome;
    } else {
        head["error"] = outcome.error();
    }
    return head;
}

std::expected<nlohmann::json, std::string> outcome_from(const nlohmann::json& head) {
    if (!head.value("ok", false)) return std::unexpected(head.value("error", std::string()));
    return head.value("value", nlohmann::json());
}

}  // namespace orlavine::platform::linux_backend

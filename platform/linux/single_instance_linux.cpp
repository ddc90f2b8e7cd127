#include "platform/linux/single_instance_linux.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "core/lib/diag.h"
#include "core/lib/spawn.h"
#include "platform/linux/private_dirs.h"

namespace orlavine::platform::linux_backend {

namespace {

// How often a launch looks again while the lock's holder takes no launch.
constexpr auto kRetryPause = std::chrono::milliseconds(50);
// A launch that is in gets this long for its answer even when the wait for
// the holder is nearly over: a running instance that read it acts on it.
constexpr auto kLeastAnswerWait = std::chrono::seconds(1);
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

std::string sys_error(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

void put_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

bool get_u32(std::string_view& in, std::uint32_t& v) {
    if (in.size() < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[i])) << (8 * i);
    in.remove_prefix(4);
    return true;
}

// Reads one text, or steps over it when `out` is null.
bool get_text(std::string_view& in, std::string* out) {
    std::uint32_t n = 0;
    if (!get_u32(in, n) || in.size() < n) return false;
    if (out) out->assign(in.substr(0, n));
    in.remove_prefix(n);
    return true;
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool read_exact(int fd, char* out, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::recv(fd, out, size, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        out += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Blocking calls on `fd` give up after `limit` (never less than 1 ms: a
// zero would mean no limit at all).
void set_timeouts(int fd, std::chrono::steady_clock::duration limit) {
    const auto us = std::max<std::chrono::microseconds::rep>(
        1000, std::chrono::duration_cast<std::chrono::microseconds>(limit).count());
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(us / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

std::expected<sockaddr_un, std::string> socket_address(const std::filesystem::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    auto text = path.string();
    if (text.size() >= sizeof addr.sun_path) return std::unexpected("socket path too long: " + text);
    std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
    return addr;
}

}  // namespace

std::string encode_launch(const SecondLaunch& launch) {
    std::string body;
    put_u32(body, static_cast<std::uint32_t>(launch.args.size()));
    for (const auto& a : launch.args) {
        put_u32(body, static_cast<std::uint32_t>(a.size()));
        body += a;
    }
    put_u32(body, static_cast<std::uint32_t>(launch.cwd.size()));
    body += launch.cwd;
    std::string out;
    put_u32(out, static_cast<std::uint32_t>(body.size()));
    return out + body;
}

std::expected<SecondLaunch, std::string> decode_launch(std::string_view bytes) {
    std::uint32_t size = 0;
    if (!get_u32(bytes, size) || size != bytes.size()) return std::unexpected(std::string("bad length"));
    std::uint32_t count = 0;
    if (!get_u32(bytes, count) || count > bytes.size() / 4) return std::unexpected(std::string("bad argument count"));
    // Every argument is checked for form; only the first few are kept.
    SecondLaunch launch;
    launch.args.reserve(std::min<std::size_t>(count, kMaxLaunchArgs));
    for (std::uint32_t i = 0; i < count; ++i) {
        std::string arg;
        const bool keep = launch.args.size() < kMaxLaunchArgs;
        if (!get_text(bytes, keep ? &arg : nullptr)) return std::unexpected(std::string("truncated argument"));
        if (keep) launch.args.push_back(std::move(arg));
    }
    if (!get_text(bytes, &launch.cwd)) return std::unexpected(std::string("truncated folder"));
    if (!bytes.empty()) return std::unexpected(std::string("trailing bytes"));
    return launch;
}

UnixSingleInstance::UnixSingleInstance(std::filesystem::path dir, std::chrono::milliseconds message_deadline,
                                       std::chrono::milliseconds room_grace, std::chrono::milliseconds holder_wait)
    : dir_(std::move(dir)), message_deadline_(message_deadline), room_grace_(room_grace), holder_wait_(holder_wait) {}

UnixSingleInstance::~UnixSingleInstance() {
    withdraw();
    if (wake_[1] >= 0) {
        ::close(wake_[1]);
        ::close(wake_[0]);
    }
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

void UnixSingleInstance::withdraw() {
    if (acceptor_.joinable()) {
        // The serving thread closes the connections it has not answered:
        // those launches find the lock still held and wait for it.
        [[maybe_unused]] ssize_t woken = ::write(wake_[1], "x", 1);
        acceptor_.join();
    }
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
        listen_fd_ = -1;
        // Still ours to remove: with the lock held, no later instance has
        // bound the path yet.
        std::error_code ec;
        std::filesystem::remove(dir_ / "instance.sock", ec);
    }
}

std::filesystem::path UnixSingleInstance::default_dir() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/') return std::filesystem::path(runtime) / "orlavine";
    return std::filesystem::path("/tmp") / ("orlavine-" + std::to_string(::getuid()));
}

std::expected<void, std::string> UnixSingleInstance::prepare_dir() {
    // Another user could have made the folder first (in /tmp); use it only when it is ours alone.
    return claim_private_dir(dir_, "instance folder");
}

namespace {

// The launch as sent: its first arguments, as many as the running instance
// reads and as fit in one message. A folder too long to leave room for the
// program path beside it is left out: the arguments matter more.
SecondLaunch fit_launch(const SecondLaunch& self) {
    constexpr std::size_t kFixed = 4 + 4 + 4;  // length, argument count, folder length
    constexpr std::size_t kPerArg = 4;
    const std::size_t first = self.args.empty() ? 0 : kPerArg + self.args.front().size();
    SecondLaunch sent;
    if (kFixed + first + self.cwd.size() <= kMaxLaunchMessage) sent.cwd = self.cwd;
    std::size_t size = kFixed + sent.cwd.size();
    for (const auto& arg : self.args) {
        if (sent.args.size() == kMaxLaunchArgs || size + kPerArg + arg.size() > kMaxLaunchMessage) break;
        size += kPerArg + arg.size();
        sent.args.push_back(arg);
    }
    return sent;
}

}  // namespace

// The lock says who runs; only an answer says that a launch was taken. The
// holder may be starting (not listening yet) or on its way out (listening
// no more, or closing a launch it did not answer): either way the launch
// looks again, and becomes the instance itself as soon as the lock is free.
std::expected<InstanceRole, std::string> UnixSingleInstance::claim(const SecondLaunch& self,
                                                                    std::function<void(SecondLaunch)> on_second) {
    using Clock = std::chrono::steady_clock;
    if (auto ok = prepare_dir(); !ok) return std::unexpected(ok.error());
    auto lock_path = dir_ / "instance.lock";
    lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd_ < 0) return std::unexpected(sys_error("open " + lock_path.string()));
    const std::string message = encode_launch(fit_launch(self));
    const auto give_up_at = Clock::now() + holder_wait_;
    for (;;) {
        if (::flock(lock_fd_, LOCK_EX | LOCK_NB) == 0) {
            if (auto ok = serve(std::move(on_second)); !ok) return std::unexpected(ok.error());
            return InstanceRole::Primary;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) return std::unexpected(sys_error("lock " + lock_path.string()));
        auto offered = offer(message, std::max(give_up_at, Clock::now() + kLeastAnswerWait));
        if (offered) {
            ::close(lock_fd_);
            lock_fd_ = -1;
            return InstanceRole::HandedOver;
        }
        const auto now = Clock::now();
        if (now >= give_up_at) {
            ::close(lock_fd_);
            lock_fd_ = -1;
            const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(holder_wait_).count();
            return std::unexpected("another process holds " + lock_path.string() + " but took no launch in " +
                                   std::to_string(waited) + " ms (" + offered.error() + ")");
        }
        std::this_thread::sleep_for(std::min<Clock::duration>(kRetryPause, give_up_at - now));
    }
}

namespace {

// A launch message on its way in. Each has one deadline for the whole
// message, counted from its accept, however slowly its bytes trickle, and
// a shorter grace from the same moment during which it is never dropped to
// make room.
struct Incoming {
    int fd = -1;
    std::chrono::steady_clock::time_point grace_end;
    std::chrono::steady_clock::time_point deadline;
    std::string bytes;
    std::uint64_t order = 0;  // of its accept
};

enum class ReadState { More, Done, Drop };

// Reads what has arrived without waiting for more.
ReadState read_available(Incoming& in) {
    char chunk[4096];
    for (;;) {
        std::size_t want = sizeof chunk;
        if (in.bytes.size() >= 4) {
            std::string_view head(in.bytes.data(), 4);
            std::uint32_t size = 0;
            get_u32(head, size);
            const std::size_t total = 4 + static_cast<std::size_t>(size);
            if (total > kMaxLaunchMessage) return ReadState::Drop;
            if (in.bytes.size() == total) return ReadState::Done;
            want = std::min(want, total - in.bytes.size());
        } else {
            want = 4 - in.bytes.size();
        }
        ssize_t n = ::recv(in.fd, chunk, want, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return ReadState::More;
        if (n <= 0) return ReadState::Drop;
        in.bytes.append(chunk, static_cast<std::size_t>(n));
    }
}

}  // namespace

std::expected<void, std::string> UnixSingleInstance::serve(std::function<void(SecondLaunch)> on_second) {
    auto path = dir_ / "instance.sock";
    auto addr = socket_address(path);
    if (!addr) return std::unexpected(addr.error());
    ::unlink(path.c_str());  // left behind by a run that crashed: we hold the lock now
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return std::unexpected(sys_error("pipe"));
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listen_fd_ < 0) return std::unexpected(sys_error("socket"));
    mode_t old_mask = ::umask(0177);
    int bound = ::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
    ::umask(old_mask);
    if (bound != 0) return std::unexpected(sys_error("bind " + path.string()));
    // Connections wait here while every place is taken; a long queue keeps
    // them in the order they came, so a launch is not left to race a crowd
    // of connecting peers each time a place frees.
    if (::listen(listen_fd_, SOMAXCONN) != 0) return std::unexpected(sys_error("listen"));

    acceptor_ = spawn_joinable("single instance accept", [fd = listen_fd_, wake = wake_[0],
                                                          deadline = message_deadline_, grace = room_grace_,
                                                          on_second = std::move(on_second), ending = ending_] {
        serve_loop(fd, wake, deadline, grace, on_second, ending);
    });
    return {};
}

void UnixSingleInstance::serve_loop(int listen_fd, int wake_fd, std::chrono::milliseconds message_deadline,
                                    std::chrono::milliseconds room_grace,
                                    const std::function<void(SecondLaunch)>& on_second,
                                    const std::function<bool()>& ending) {
    using Clock = std::chrono::steady_clock;
    std::vector<Incoming> incoming;  // in the order of their accept
    std::uint64_t accepted = 0;
    auto drop = [&incoming](std::size_t i) {
        ::close(incoming[i].fd);
        incoming.erase(incoming.begin() + static_cast<std::ptrdiff_t>(i));
    };
    // Launches complete and acknowledged in this round, with their accept order.
    std::vector<std::pair<std::uint64_t, SecondLaunch>> taken;
    // Reads what connection i has sent: a complete launch is acknowledged
    // and taken, a broken one dropped; either way it leaves the list.
    auto settle = [&](std::size_t i) {
        switch (read_available(incoming[i])) {
            case ReadState::More:
                return;
            case ReadState::Drop:
                break;
            case ReadState::Done: {
                auto launch = decode_launch(incoming[i].bytes);
                if (!launch) {
                    diag("second instance", "unreadable launch message: " + launch.error());
                } else if (ending && ending()) {
                    // Unanswered, it waits for the lock and runs as the
                    // instance once this one has gone.
                } else {
                    write_all(incoming[i].fd, "k");
                    taken.emplace_back(incoming[i].order, std::move(*launch));
                }
                break;
            }
        }
        drop(i);
    };
    // Hands on what was taken, in the order the launches were accepted.
    auto deliver = [&] {
        std::ranges::sort(taken, {}, &std::pair<std::uint64_t, SecondLaunch>::first);
        for (auto& entry : taken) on_second(std::move(entry.second));
        taken.clear();
    };
    auto past_grace = [](Clock::time_point now) {
        return [now](const Incoming& in) { return in.grace_end <= now; };
    };
    // Room for one more connection. Whatever has arrived is read first, so a
    // launch whose message is complete is taken, never dropped; then the
    // oldest peer that has gone its whole grace without a complete message
    // goes. A connection still within its grace may be a launch about to
    // write: when every one is, there is no room, and new connections wait
    // in the listen backlog until one finishes, leaves or outlives its grace.
    auto make_room = [&] {
        if (incoming.size() < kMaxIncomingLaunches) return true;
        for (std::size_t i = incoming.size(); i-- > 0;) settle(i);
        if (incoming.size() < kMaxIncomingLaunches) return true;
        auto oldest = std::ranges::find_if(incoming, past_grace(Clock::now()));
        if (oldest == incoming.end()) return false;
        drop(static_cast<std::size_t>(oldest - incoming.begin()));
        return true;
    };
    std::vector<pollfd> fds;
    for (;;) {
        const auto now = Clock::now();
        for (std::size_t i = incoming.size(); i-- > 0;) {
            if (incoming[i].deadline <= now) drop(i);
        }
        // With every place taken by a peer within its grace, the listening
        // socket is left out of the poll (it would report the waiting
        // connections at once, again and again) and the wait ends when the
        // oldest grace does.
        const bool full = incoming.size() >= kMaxIncomingLaunches;
        const bool accepting = !full || std::ranges::any_of(incoming, past_grace(now));
        std::optional<Clock::time_point> wake_at;
        for (const auto& in : incoming) {
            wake_at = std::min(wake_at.value_or(in.deadline), in.deadline);
            if (!accepting) wake_at = std::min(*wake_at, in.grace_end);
        }
        int timeout_ms = -1;
        if (wake_at)
            timeout_ms = static_cast<int>(
                std::max<std::chrono::milliseconds::rep>(
                    0, std::chrono::ceil<std::chrono::milliseconds>(*wake_at - now).count()));
        fds.clear();
        fds.push_back({wake_fd, POLLIN, 0});
        fds.push_back({accepting ? listen_fd : -1, POLLIN, 0});
        for (const auto& in : incoming) fds.push_back({in.fd, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), timeout_ms) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[0].revents != 0) break;  // the instance is going away

        // Connections first: the poll results refer to them by position.
        for (std::size_t i = incoming.size(); i-- > 0;) {
            if (fds[2 + i].revents != 0) settle(i);
        }
        deliver();

        if (fds[1].revents != 0) {
            while (make_room()) {
                int conn = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (conn < 0) {
                    if (errno == EINTR || errno == ECONNABORTED) continue;
                    // Out of descriptors or memory for a moment: the waiting
                    // launch is taken once there are some again.
                    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                        std::this_thread::sleep_for(kAcceptPause);
                    break;
                }
                ucred peer{};
                socklen_t len = sizeof peer;
                if (::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::geteuid()) {
                    diag("second instance", "refused a launch from another user");
                    ::close(conn);
                    continue;
                }
                const auto at = Clock::now();
                incoming.push_back({conn, at + room_grace, at + message_deadline, {}, accepted++});
                // A launch that wrote while it waited in the backlog is taken
                // now, and a peer that has gone already leaves at once.
                settle(incoming.size() - 1);
            }
            deliver();
        }
    }
    for (auto& in : incoming) ::close(in.fd);
}

std::expected<void, std::string> UnixSingleInstance::offer(const std::string& message,
                                                           std::chrono::steady_clock::time_point answer_by) {
    auto path = dir_ / "instance.sock";
    auto addr = socket_address(path);
    if (!addr) return std::unexpected(addr.error());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(sys_error("socket"));
    // A holder that stopped reading must not hold the launch past the wait.
    set_timeouts(fd, answer_by - std::chrono::steady_clock::now());
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
        auto error = sys_error("connect " + path.string());
        ::close(fd);
        return std::unexpected(error);
    }
    char ack = 0;
    const bool sent = write_all(fd, message);
    const bool answered = sent && read_exact(fd, &ack, 1) && ack == 'k';
    ::close(fd);
    if (answered) return {};
    return std::unexpected(std::string(sent ? "the launch was not answered" : "the launch could not be sent"));
}

}  // namespace orlavine::platform::linux_backend

#include "platform/linux/single_instance_linux.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "core/lib/diag.h"
#include "core/lib/spawn.h"

namespace orlavine::platform::linux_backend {

namespace {

constexpr std::size_t kMaxMessage = 1 << 20;
constexpr int kConnectAttempts = 50;  // the running instance may still be binding its socket
constexpr auto kConnectPause = std::chrono::milliseconds(100);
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

bool get_text(std::string_view& in, std::string& out) {
    std::uint32_t n = 0;
    if (!get_u32(in, n) || in.size() < n) return false;
    out.assign(in.substr(0, n));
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

void set_timeout(int fd, int option, std::chrono::seconds s) {
    timeval tv{};
    tv.tv_sec = s.count();
    ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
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
    SecondLaunch launch;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::string arg;
        if (!get_text(bytes, arg)) return std::unexpected(std::string("truncated argument"));
        launch.args.push_back(std::move(arg));
    }
    if (!get_text(bytes, launch.cwd)) return std::unexpected(std::string("truncated folder"));
    if (!bytes.empty()) return std::unexpected(std::string("trailing bytes"));
    return launch;
}

UnixSingleInstance::UnixSingleInstance(std::filesystem::path dir) : dir_(std::move(dir)) {}

UnixSingleInstance::~UnixSingleInstance() {
    if (listen_fd_ >= 0) {
        ::shutdown(listen_fd_, SHUT_RDWR);  // wakes the accepting thread
        if (acceptor_.joinable()) acceptor_.join();
        ::close(listen_fd_);
        std::error_code ec;
        std::filesystem::remove(dir_ / "instance.sock", ec);
    }
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

std::filesystem::path UnixSingleInstance::default_dir() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/') return std::filesystem::path(runtime) / "orlavine";
    return std::filesystem::path("/tmp") / ("orlavine-" + std::to_string(::getuid()));
}

std::expected<void, std::string> UnixSingleInstance::prepare_dir() {
    if (::mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(sys_error("create " + dir_.string()));
    // Another user could have made the folder first (in /tmp); use it only when it is ours alone.
    struct stat st{};
    if (::lstat(dir_.c_str(), &st) != 0) return std::unexpected(sys_error("inspect " + dir_.string()));
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
        return std::unexpected("unsafe instance folder " + dir_.string() + " (not a private folder of this user)");
    return {};
}

std::expected<InstanceRole, std::string> UnixSingleInstance::claim(const SecondLaunch& self,
                                                                    std::function<void(SecondLaunch)> on_second) {
    if (auto ok = prepare_dir(); !ok) return std::unexpected(ok.error());
    auto lock_path = dir_ / "instance.lock";
    lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd_ < 0) return std::unexpected(sys_error("open " + lock_path.string()));
    if (::flock(lock_fd_, LOCK_EX | LOCK_NB) == 0) {
        if (auto ok = serve(std::move(on_second)); !ok) return std::unexpected(ok.error());
        return InstanceRole::Primary;
    }
    if (errno != EWOULDBLOCK) return std::unexpected(sys_error("lock " + lock_path.string()));
    ::close(lock_fd_);
    lock_fd_ = -1;
    if (auto ok = hand_over(self); !ok) return std::unexpected(ok.error());
    return InstanceRole::HandedOver;
}

std::expected<void, std::string> UnixSingleInstance::serve(std::function<void(SecondLaunch)> on_second) {
    auto path = dir_ / "instance.sock";
    auto addr = socket_address(path);
    if (!addr) return std::unexpected(addr.error());
    ::unlink(path.c_str());  // left behind by a run that crashed: we hold the lock now
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) return std::unexpected(sys_error("socket"));
    mode_t old_mask = ::umask(0177);
    int bound = ::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
    ::umask(old_mask);
    if (bound != 0) return std::unexpected(sys_error("bind " + path.string()));
    if (::listen(listen_fd_, 16) != 0) return std::unexpected(sys_error("listen"));

    acceptor_ = spawn_joinable("single instance accept", [fd = listen_fd_, on_second = std::move(on_second)] {
        for (;;) {
            int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                // Out of descriptors or memory for a moment: the waiting
                // launch is taken once there are some again.
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    std::this_thread::sleep_for(kAcceptPause);
                    continue;
                }
                return;  // the socket was shut down
            }
            ucred peer{};
            socklen_t len = sizeof peer;
            if (::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::geteuid()) {
                diag("second instance", "refused a launch from another user");
                ::close(conn);
                continue;
            }
            set_timeout(conn, SO_RCVTIMEO, std::chrono::seconds(5));
            char head[4];
            std::string message;
            if (read_exact(conn, head, 4)) {
                std::uint32_t size = 0;
                std::string_view h(head, 4);
                get_u32(h, size);
                if (size <= kMaxMessage) {
                    message.assign(head, 4);
                    message.resize(4 + size);
                    if (!read_exact(conn, message.data() + 4, size)) message.clear();
                }
            }
            auto launch = decode_launch(message);
            if (!launch) {
                diag("second instance", "unreadable launch message: " + launch.error());
                ::close(conn);
                continue;
            }
            write_all(conn, "k");
            ::close(conn);
            on_second(std::move(*launch));
        }
    });
    return {};
}

std::expected<void, std::string> UnixSingleInstance::hand_over(const SecondLaunch& self) {
    auto path = dir_ / "instance.sock";
    auto addr = socket_address(path);
    if (!addr) return std::unexpected(addr.error());
    std::string last_error;
    for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return std::unexpected(sys_error("socket"));
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) {
            set_timeout(fd, SO_RCVTIMEO, std::chrono::seconds(10));
            char ack = 0;
            bool ok = write_all(fd, encode_launch(self)) && read_exact(fd, &ack, 1) && ack == 'k';
            ::close(fd);
            if (ok) return {};
            return std::unexpected(std::string("the running instance did not take the launch"));
        }
        last_error = sys_error("connect " + path.string());
        ::close(fd);
        std::this_thread::sleep_for(kConnectPause);
    }
    return std::unexpected(last_error);
}

}  // namespace orlavine::platform::linux_backend

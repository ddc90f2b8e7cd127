#include "platform/linux/single_instance_linux.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "core/lib/channel.h"
#include "platform/linux/end_signals.h"

namespace orlavine::platform::linux_backend {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SingleInstanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/orlavine-instance-XXXXXX";
        root_ = ::mkdtemp(tmpl);
        dir_ = root_ / "orlavine";
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path root_, dir_;
};

TEST_F(SingleInstanceTest, SecondLaunchIsHandedToTheFirst) {
    auto [tx, rx] = make_channel<SecondLaunch>();
    UnixSingleInstance first(dir_);
    auto role = first.claim({{"orlavine"}, "/"}, [tx = tx](SecondLaunch l) { tx.send(std::move(l)); });
    ASSERT_TRUE(role.has_value()) << role.error();
    EXPECT_EQ(*role, InstanceRole::Primary);

    struct stat st{};
    ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((dir_ / "instance.sock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    SecondLaunch second{{"/usr/bin/orlavine", "--settings", "", "ü"}, "/home/u/work"};
    UnixSingleInstance other(dir_);
    auto handed = other.claim(second, [](SecondLaunch) { FAIL() << "a second instance never serves"; });
    ASSERT_TRUE(handed.has_value()) << handed.error();
    EXPECT_EQ(*handed, InstanceRole::HandedOver);
    auto got = rx.recv_timeout(10s);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, second);
}

TEST_F(SingleInstanceTest, StaleSocketOfACrashedRunDoesNotBlock) {
    ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
    // A crashed run leaves its socket file but no lock holder.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, (dir_ / "instance.sock").c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);

    UnixSingleInstance next(dir_);
    auto role = next.claim({{"orlavine"}, "/"}, [](SecondLaunch) {});
    ASSERT_TRUE(role.has_value()) << role.error();
    EXPECT_EQ(*role, InstanceRole::Primary);
}

TEST_F(SingleInstanceTest, FolderOpenToOthersIsRefused) {
    ASSERT_EQ(::mkdir(dir_.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
    UnixSingleInstance instance(dir_);
    auto role = instance.claim({{"orlavine"}, "/"}, [](SecondLaunch) {});
    ASSERT_FALSE(role.has_value());
    EXPECT_NE(role.error().find("unsafe instance folder"), std::string::npos) << role.error();
}

TEST_F(SingleInstanceTest, MalformedMessageIsDroppedAndServingGoesOn) {
    auto [tx, rx] = make_channel<SecondLaunch>();
    UnixSingleInstance first(dir_);
    ASSERT_TRUE(first.claim({{"orlavine"}, "/"}, [tx = tx](SecondLaunch l) { tx.send(std::move(l)); }).has_value());

    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, (dir_ / "instance.sock").c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string junk("\x08\x00\x00\x00\xff\xff\xff\xff\x01\x02\x03\x04", 12);
    ASSERT_EQ(::send(fd, junk.data(), junk.size(), 0), static_cast<ssize_t>(junk.size()));
    char ack = 0;
    EXPECT_LE(::recv(fd, &ack, 1, 0), 0) << "no acknowledgement for a damaged message";
    ::close(fd);

    UnixSingleInstance other(dir_);
    ASSERT_TRUE(other.claim({{"orlavine", "--toggle"}, "/"}, [](SecondLaunch) {}).has_value());
    auto got = rx.recv_timeout(10s);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->args, (std::vector<std::string>{"orlavine", "--toggle"}));
    EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
}

// Whether the running instance acknowledged the launch sent on `fd`, waiting
// up to 10 s for its answer.
bool acknowledged(int fd) {
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char ack = 0;
    return ::recv(fd, &ack, 1, 0) == 1 && ack == 'k';
}

// Running out of descriptors for a moment must not end the serving for good.
TEST_F(SingleInstanceTest, ServingSurvivesAMomentWithoutDescriptors) {
    auto [tx, rx] = make_channel<SecondLaunch>();
    UnixSingleInstance first(dir_);
    ASSERT_TRUE(first.claim({{"orlavine"}, "/"}, [tx = tx](SecondLaunch l) { tx.send(std::move(l)); }).has_value());

    rlimit old_limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old_limit), 0);
    rlimit low = old_limit;
    low.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    // Take every free descriptor but one, which the connecting socket uses.
    std::vector<int> fillers;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
    ASSERT_FALSE(fillers.empty());
    ::close(fillers.back());
    fillers.pop_back();
    int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, (dir_ / "instance.sock").c_str());
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The running instance cannot accept now; give it the chance to fail.
    std::this_thread::sleep_for(300ms);
    for (int fd : fillers) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old_limit), 0);

    auto message = encode_launch({{"orlavine", "--toggle"}, "/"});
    ASSERT_EQ(::send(client, message.data(), message.size(), 0), static_cast<ssize_t>(message.size()));
    EXPECT_TRUE(acknowledged(client)) << "the launch was never taken";
    ::close(client);
    auto got = rx.recv_timeout(10s);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->args, (std::vector<std::string>{"orlavine", "--toggle"}));
}

int connect_to(const fs::path& socket) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socket.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A peer that dribbles its message one byte at a time never gets to the end
// of it; a launch that comes meanwhile is taken at once all the same.
TEST_F(SingleInstanceTest, ASlowPeerDelaysNoLaunch) {
    auto [tx, rx] = make_channel<SecondLaunch>();
    UnixSingleInstance first(dir_);
    ASSERT_TRUE(first.claim({{"orlavine"}, "/"}, [tx = tx](SecondLaunch l) { tx.send(std::move(l)); }).has_value());

    int slow = connect_to(dir_ / "instance.sock");
    ASSERT_GE(slow, 0);
    auto [stop_tx, stop_rx] = make_channel<bool>();
    auto dribbler = std::thread([slow, stop = std::move(stop_rx)]() mutable {
        // 5 bytes a second: the whole message would take longer than a
        // launch waits for its answer.
        const std::string message = encode_launch({{"orlavine", "--settings", std::string(40, 'x')}, "/"});
        for (char c : message) {
            if (::send(slow, &c, 1, MSG_NOSIGNAL) != 1) return;
            if (stop.recv_timeout(200ms).has_value()) return;
        }
    });

    std::this_thread::sleep_for(100ms);  // the dribbler has begun
    UnixSingleInstance other(dir_);
    auto handed = other.claim({{"orlavine", "--toggle"}, "/"}, [](SecondLaunch) {});
    stop_tx.send(true);
    dribbler.join();
    ::close(slow);
    ASSERT_TRUE(handed.has_value()) << handed.error();
    auto got = rx.recv_timeout(10s);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->args, (std::vector<std::string>{"orlavine", "--toggle"}));
}

// One deadline for the whole message, however its bytes trickle in; and a
// crowd of idle peers makes room for the next launch.
TEST_F(SingleInstanceTest, IdlePeersAreDroppedAndCannotCrowdOutALaunch) {
    auto [tx, rx] = make_channel<SecondLaunch>();
    UnixSingleInstance first(dir_, 300ms);
    ASSERT_TRUE(first.claim({{"orlavine"}, "/"}, [tx = tx](SecondLaunch l) { tx.send(std::move(l)); }).has_value());

    // A byte every 100 ms, each well inside any per-read limit: the peer is
    // still dropped once the message's deadline is over.
    int trickle = connect_to(dir_ / "instance.sock");
    ASSERT_GE(trickle, 0);
    const std::string message = encode_launch({{"orlavine", "--settings"}, "/"});
    std::size_t sent = 0;
    while (sent < message.size() && ::send(trickle, message.data() + sent, 1, MSG_NOSIGNAL) == 1) {
        ++sent;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_LT(sent, message.size()) << "the peer was never dropped";
    ::close(trickle);

    std::vector<int> idle;
    for (int i = 0; i < 100; ++i) {
        int fd = connect_to(dir_ / "instance.sock");
        if (fd >= 0) idle.push_back(fd);
    }
    UnixSingleInstance other(dir_);
    auto handed = other.claim({{"orlavine", "--cancel"}, "/"}, [](SecondLaunch) {});
    for (int fd : idle) ::close(fd);
    ASSERT_TRUE(handed.has_value()) << handed.error();
    auto got = rx.recv_timeout(10s);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->args, (std::vector<std::string>{"orlavine", "--cancel"}));
    EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
}

// With a full house of idle peers, a launch whose message has come whole is
// taken, never dropped to make room for one more idle peer. Two launches
// that hold the serving thread place the last launch's message so that it
// arrives while new connections are being accepted, as it does among many
// peers that keep connecting.
TEST_F(SingleInstanceTest, ACompleteLaunchIsNeverDroppedForAnIdlePeer) {
    auto [tx, rx] = make_channel<SecondLaunch>();
    auto [release_tx, release_rx] = make_channel<bool>();
    auto release = std::make_shared<Receiver<bool>>(std::move(release_rx));
    UnixSingleInstance first(dir_, 60s);
    ASSERT_TRUE(first
                    .claim({{"orlavine"}, "/"},
                           [tx = tx, release](SecondLaunch l) {
                               const bool hold = l.args.size() > 1 && l.args[1] == "--hold";
                               tx.send(std::move(l));
                               // Never for long, whatever happens to the test.
                               if (hold) (void)release->recv_timeout(10s);
                           })
                    .has_value());
    std::vector<int> peers;
    auto connect_peer = [&] {
        int fd = connect_to(dir_ / "instance.sock");
        if (fd >= 0) peers.push_back(fd);
        return fd;
    };
    auto send_launch = [](int fd, const SecondLaunch& launch) {
        const auto message = encode_launch(launch);
        return ::send(fd, message.data(), message.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(message.size());
    };

    // The launch first, so that it is the oldest; then idle peers and the two
    // holders, a full house once the first holder is read.
    const int launch = connect_peer();
    ASSERT_GE(launch, 0);
    for (std::size_t i = 0; i + 3 < kMaxIncomingLaunches; ++i) ASSERT_GE(connect_peer(), 0);
    const int second_holder = connect_peer();
    const int first_holder = connect_peer();
    ASSERT_GE(second_holder, 0);
    ASSERT_GE(first_holder, 0);
    ASSERT_TRUE(send_launch(first_holder, {{"orlavine", "--hold"}, "/"}));
    ASSERT_TRUE(rx.recv_timeout(10s).has_value());
    // While held: the second holder's message and a new peer come, to be read
    // and accepted in the same round.
    ASSERT_TRUE(send_launch(second_holder, {{"orlavine", "--hold"}, "/"}));
    ASSERT_GE(connect_peer(), 0);
    release_tx.send(true);
    ASSERT_TRUE(rx.recv_timeout(10s).has_value());
    // Held inside that round: the launch's whole message arrives, and more
    // peers than there is room for wait to be accepted.
    ASSERT_TRUE(send_launch(launch, {{"orlavine", "--toggle"}, "/"}));
    for (int i = 0; i < 8; ++i) ASSERT_GE(connect_peer(), 0);
    release_tx.send(true);

    EXPECT_TRUE(acknowledged(launch)) << "the running instance did not take the launch";
    auto got = rx.recv_timeout(10s);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->args, (std::vector<std::string>{"orlavine", "--toggle"}));
    for (int fd : peers) ::close(fd);
}

// A connection that has not written yet may be a launch about to: within
// its grace it keeps its place, however many peers wait to be accepted.
TEST_F(SingleInstanceTest, AConnectionWithinItsGraceIsNeverDroppedToMakeRoom) {
    auto [tx, rx] = make_channel<SecondLaunch>();
    UnixSingleInstance first(dir_, 60s, 60s);
    ASSERT_TRUE(first.claim({{"orlavine"}, "/"}, [tx = tx](SecondLaunch l) { tx.send(std::move(l)); }).has_value());

    const int launch = connect_to(dir_ / "instance.sock");
    ASSERT_GE(launch, 0);
    std::vector<int> idle;
    for (std::size_t i = 0; i < kMaxIncomingLaunches + 8; ++i) {
        const int fd = connect_to(dir_ / "instance.sock");
        ASSERT_GE(fd, 0);
        idle.push_back(fd);
    }
    // Time for the running instance to accept all it will; the launch, the
    // oldest connection and silent so far, must not be the price.
    std::this_thread::sleep_for(300ms);
    const auto message = encode_launch({{"orlavine", "--toggle"}, "/"});
    EXPECT_EQ(::send(launch, message.data(), message.size(), MSG_NOSIGNAL), static_cast<ssize_t>(message.size()));
    EXPECT_TRUE(acknowledged(launch)) << "the launch was dropped to make room";
    auto got = rx.recv_timeout(10s);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->args, (std::vector<std::string>{"orlavine", "--toggle"}));
    ::close(launch);
    for (int fd : idle) ::close(fd);
}

// Every place held by a peer within its grace: a launch waits in the backlog
// and is taken once the oldest peer's grace is over, at the price of that
// peer alone.
TEST_F(SingleInstanceTest, ALaunchWaitingForRoomIsTakenWhenTheOldestGraceEnds) {
    auto [tx, rx] = make_channel<SecondLaunch>();
    UnixSingleInstance first(dir_, 60s, 200ms);
    ASSERT_TRUE(first.claim({{"orlavine"}, "/"}, [tx = tx](SecondLaunch l) { tx.send(std::move(l)); }).has_value());

    std::vector<int> idle;
    for (std::size_t i = 0; i < kMaxIncomingLaunches; ++i) {
        const int fd = connect_to(dir_ / "instance.sock");
        ASSERT_GE(fd, 0);
        idle.push_back(fd);
    }
    UnixSingleInstance other(dir_);
    auto handed = other.claim({{"orlavine", "--cancel"}, "/"}, [](SecondLaunch) {});
    ASSERT_TRUE(handed.has_value()) << handed.error();
    auto got = rx.recv_timeout(10s);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->args, (std::vector<std::string>{"orlavine", "--cancel"}));

    char byte = 0;
    EXPECT_EQ(::recv(idle.front(), &byte, 1, MSG_DONTWAIT), 0) << "the oldest peer made the room";
    for (std::size_t i = 1; i < idle.size(); ++i) {
        errno = 0;
        EXPECT_EQ(::recv(idle[i], &byte, 1, MSG_DONTWAIT), -1) << "peer " << i << " was dropped too";
        EXPECT_EQ(errno, EAGAIN) << "peer " << i;
    }
    for (int fd : idle) ::close(fd);
}

// A command line longer than the running instance reads is cut, not refused:
// the launch is taken with its first arguments, as many as fit.
TEST_F(SingleInstanceTest, ALongCommandLineIsCutNotRefused) {
    auto [tx, rx] = make_channel<SecondLaunch>();
    UnixSingleInstance first(dir_);
    ASSERT_TRUE(first.claim({{"orlavine"}, "/"}, [tx = tx](SecondLaunch l) { tx.send(std::move(l)); }).has_value());

    std::vector<std::string> many{"orlavine"};
    for (int i = 1; i < 70; ++i) many.push_back(i % 2 ? "--toggle" : "--cancel");
    // Three of these fit in one message beside the program path; a fourth would not.
    const std::string wide(300 * 1024, 'w');
    std::vector<std::string> wide_args{"orlavine"};
    wide_args.insert(wide_args.end(), 10, wide);
    struct Case {
        const char* name;
        SecondLaunch launch;
        SecondLaunch taken;
    };
    const Case cases[] = {
        {"70 arguments", {many, "/w"}, {{many.begin(), many.begin() + kMaxLaunchArgs}, "/w"}},
        {"arguments too long together", {wide_args, "/w"}, {{wide_args.begin(), wide_args.begin() + 4}, "/w"}},
        {"a folder too long", {{"orlavine", "--toggle"}, std::string(kMaxLaunchMessage, 'f')},
         {{"orlavine", "--toggle"}, ""}},
    };
    for (const auto& c : cases) {
        UnixSingleInstance other(dir_);
        auto handed = other.claim(c.launch, [](SecondLaunch) {});
        ASSERT_TRUE(handed.has_value()) << c.name << ": " << handed.error();
        auto got = rx.recv_timeout(10s);
        ASSERT_TRUE(got.has_value()) << c.name;
        EXPECT_TRUE(*got == c.taken) << c.name << ": " << got->args.size() << " arguments taken";
    }
}

void report(int fd, const std::string& text) { [[maybe_unused]] ssize_t n = ::write(fd, text.data(), text.size()); }

// The instance a start meets, as a process of its own: ending it, or killing
// it, is what gives its lock back. What it does once running is `life`; it
// reports on a pipe: 'r' once it holds the lock, then each launch it takes
// as its arguments on one line; on another, 'e' once its life is over.
class OtherProcess {
public:
    using Life = std::function<void(const fs::path& dir, int report)>;

    OtherProcess(const fs::path& dir, const Life& life) {
        int ends[2], last[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return;
        if (::pipe2(last, O_CLOEXEC) != 0) {
            ::close(ends[0]);
            ::close(ends[1]);
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ends[0]);
            ::close(last[0]);
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            life(dir, ends[1]);
            report(last[1], "e");
            ::_exit(0);
        }
        ::close(ends[1]);
        ::close(last[1]);
        report_ = ends[0];
        ending_ = last[0];
    }
    ~OtherProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (report_ >= 0) ::close(report_);
        if (ending_ >= 0) ::close(ending_);
    }

    // Whether it came to hold the lock; waits up to 10 s.
    bool running() {
        char byte = 0;
        return read_some(&byte, 1, 10s) == 1 && byte == 'r';
    }
    // Kills it as a crash or `kill -9` would, and waits until it has gone.
    void kill() {
        ::kill(pid_, SIGKILL);
        ::waitpid(std::exchange(pid_, -1), nullptr, 0);
    }
    // The first launch it reported taking; empty when it ended without one.
    // Waits up to 10 s.
    std::string taken() {
        std::string out;
        char byte = 0;
        while (!out.ends_with('\n') && read_some(&byte, 1, 10s) == 1) out.push_back(byte);
        return out;
    }
    // Whether it has ended by itself, or is ending: its life over, it says
    // so as the last thing before it exits. Whether it can be reaped yet
    // would not tell: an exiting process lets go of its lock and only then
    // becomes a zombie, so a start that has just taken the lock may still
    // find it there.
    bool ended() {
        pollfd pfd{ending_, POLLIN, 0};
        char byte = 0;
        if (!ending_said_ && ::poll(&pfd, 1, 0) == 1 && ::read(ending_, &byte, 1) == 1) ending_said_ = byte == 'e';
        return pid_ <= 0 || ending_said_;
    }

private:
    ssize_t read_some(char* out, std::size_t size, std::chrono::milliseconds limit) {
        pollfd pfd{report_, POLLIN, 0};
        if (::poll(&pfd, 1, static_cast<int>(limit.count())) <= 0) return -1;
        return ::read(report_, out, size);
    }

    pid_t pid_ = -1;
    int report_ = -1;
    int ending_ = -1;
    bool ending_said_ = false;
};

// The instance itself, reporting what it takes. `then` runs before it
// reports holding the lock, so that the start the test makes next meets
// the instance as `then` left it.
UnixSingleInstance* claim_reporting(const fs::path& dir, int fd,
                                    const std::function<void(UnixSingleInstance&)>& then = {}) {
    auto* instance = new UnixSingleInstance(dir);
    instance->refuse_launches_when(end_signal_caught);
    auto role = instance->claim({{"orlavine"}, "/"}, [fd](SecondLaunch launch) {
        std::string line;
        for (const auto& arg : launch.args) line += arg + " ";
        report(fd, line + "\n");
    });
    if (!role || *role != InstanceRole::Primary) ::_exit(3);
    if (then) then(*instance);
    report(fd, "r");
    return instance;
}

// Holds the lock as the instance does, and nothing else.
int hold_lock(const fs::path& dir) {
    ::mkdir(dir.c_str(), 0700);
    int fd = ::open((dir / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(3);
    return fd;
}

int listen_at(const fs::path& socket) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socket.c_str());
    ::unlink(socket.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) ::_exit(3);
    return fd;
}

// A start beside an instance in each state it can be in: a start hands over
// only to an instance that answers, and otherwise becomes the instance as
// soon as the lock is free, or ends with an error; never silently.
TEST_F(SingleInstanceTest, AStartHandsOverOnlyToAnInstanceThatAnswers) {
    enum class Outcome { HandedOver, Runs, Fails };
    struct Row {
        const char* name;
        OtherProcess::Life life;
        bool kill_it;                             // once it runs, with SIGKILL
        std::chrono::milliseconds holder_wait;    // of the start
        Outcome outcome;
    };
    const std::vector<Row> rows{
        {"running",
         [](const fs::path& dir, int fd) {
             claim_reporting(dir, fd);
             ::pause();
         },
         false, UnixSingleInstance::kHolderWait, Outcome::HandedOver},
        // Its loop has ended; the clipboard is being put back and handed on,
        // with the lock held until the process ends.
        {"ending its quit",
         [](const fs::path& dir, int fd) {
             claim_reporting(dir, fd, [](UnixSingleInstance& instance) { instance.withdraw(); });
             std::this_thread::sleep_for(300ms);
         },
         false, UnixSingleInstance::kHolderWait, Outcome::Runs},
        // A signal to end has come and its loop has yet to take it: a launch
        // it took now would go with the quit.
        {"asked to end by a signal",
         [](const fs::path& dir, int fd) {
             claim_reporting(dir, fd, [](UnixSingleInstance&) {
                 new EndSignals([] {});
                 ::raise(SIGTERM);
             });
             std::this_thread::sleep_for(300ms);
         },
         false, UnixSingleInstance::kHolderWait, Outcome::Runs},
        // The launch was read, then the instance went on ending without an answer.
        {"ending its quit with the launch unanswered",
         [](const fs::path& dir, int fd) {
             hold_lock(dir);
             int listener = listen_at(dir / "instance.sock");
             report(fd, "r");
             int conn = ::accept(listener, nullptr, nullptr);
             char some[16];
             [[maybe_unused]] ssize_t n = ::recv(conn, some, sizeof some, 0);
             ::close(conn);
             ::close(listener);
             std::this_thread::sleep_for(200ms);
         },
         false, UnixSingleInstance::kHolderWait, Outcome::Runs},
        {"killed, its socket and lock file left",
         [](const fs::path& dir, int fd) {
             claim_reporting(dir, fd);
             ::pause();
         },
         true, UnixSingleInstance::kHolderWait, Outcome::Runs},
        {"holding the lock and never listening",
         [](const fs::path& dir, int fd) {
             hold_lock(dir);
             report(fd, "r");
             ::pause();
         },
         false, 300ms, Outcome::Fails},
        {"holding the lock, taking the connection and never answering",
         [](const fs::path& dir, int fd) {
             hold_lock(dir);
             int listener = listen_at(dir / "instance.sock");
             report(fd, "r");
             [[maybe_unused]] int conn = ::accept(listener, nullptr, nullptr);
             ::pause();
         },
         false, 300ms, Outcome::Fails},
    };
    const SecondLaunch launch{{"orlavine", "--toggle"}, "/w"};
    int row_number = 0;
    // A row that fails stops there; the next row still runs.
    auto check = [&](const Row& row) {
        const fs::path dir = root_ / ("row-" + std::to_string(++row_number));
        OtherProcess other(dir, row.life);
        ASSERT_TRUE(other.running());
        if (row.kill_it) {
            other.kill();
            ASSERT_TRUE(fs::exists(dir / "instance.sock"));
            ASSERT_TRUE(fs::exists(dir / "instance.lock"));
        }

        auto [tx, rx] = make_channel<SecondLaunch>();
        UnixSingleInstance start(dir, 5s, 1s, row.holder_wait);
        auto role = start.claim(launch, [tx = tx](SecondLaunch l) { tx.send(std::move(l)); });
        switch (row.outcome) {
            case Outcome::HandedOver:
                ASSERT_TRUE(role.has_value()) << role.error();
                EXPECT_EQ(*role, InstanceRole::HandedOver);
                EXPECT_EQ(other.taken(), "orlavine --toggle \n");
                break;
            case Outcome::Runs: {
                ASSERT_TRUE(role.has_value()) << role.error();
                ASSERT_EQ(*role, InstanceRole::Primary) << "handed to an instance that was not running";
                EXPECT_TRUE(other.ended()) << "runs beside the one it followed";
                EXPECT_EQ(other.taken(), "");
                // It serves as the instance: the next start comes to it.
                UnixSingleInstance next(dir);
                auto handed = next.claim({{"orlavine", "--settings"}, "/"}, [](SecondLaunch) {});
                ASSERT_TRUE(handed.has_value()) << handed.error();
                EXPECT_EQ(*handed, InstanceRole::HandedOver);
                auto got = rx.recv_timeout(10s);
                ASSERT_TRUE(got.has_value());
                EXPECT_EQ(got->args, (std::vector<std::string>{"orlavine", "--settings"}));
                break;
            }
            case Outcome::Fails:
                ASSERT_FALSE(role.has_value()) << "a start that nobody took must not end as handed over";
                EXPECT_NE(role.error().find("took no launch"), std::string::npos) << role.error();
                EXPECT_FALSE(other.ended());
                break;
        }
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        check(row);
    }
}

// Sends `launch` as a second launch does, `delay` after its connection, and
// waits for the acknowledgement. Empty when the launch was taken; otherwise
// what happened to it.
std::string launch_after(const fs::path& socket, std::chrono::milliseconds delay, const SecondLaunch& launch) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "no socket";
    // Bounds, not expectations: a connect waits while the backlog is full.
    timeval tv{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socket.c_str());
    std::string outcome;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        outcome = std::string("connect: ") + std::strerror(errno);
    } else {
        std::this_thread::sleep_for(delay);
        const auto message = encode_launch(launch);
        char ack = 0;
        if (::send(fd, message.data(), message.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(message.size()))
            outcome = "dropped before its message was written";
        else if (::recv(fd, &ack, 1, 0) != 1 || ack != 'k')
            outcome = "dropped after its message was written";
    }
    ::close(fd);
    return outcome;
}

// Many same-user clients that connect, perhaps write half a message, give up
// and connect again, for as long as the flood lasts.
class Flood {
public:
    Flood(fs::path socket, int clients) {
        for (int i = 0; i < clients; ++i) threads_.emplace_back([this, socket, i] { run(socket, i); });
    }
    ~Flood() {
        stop_ = true;
        for (auto& t : threads_) t.join();
    }

private:
    void run(const fs::path& socket, int seed) {
        std::minstd_rand random(static_cast<unsigned>(seed) + 1);
        const std::string whole = encode_launch({{"orlavine", "--settings"}, "/"});
        const std::string half = whole.substr(0, whole.size() / 2);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, socket.c_str());
        while (!stop_) {
            int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            timeval tv{1, 0};  // a connect gives up now and then, and the client tries again
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
                if (random() % 4 != 0) (void)::send(fd, half.data(), half.size(), MSG_NOSIGNAL);
                std::this_thread::sleep_for(std::chrono::milliseconds(random() % 40));
            }
            ::close(fd);
        }
    }

    std::atomic<bool> stop_ = false;
    std::vector<std::thread> threads_;
};

// Launches among a flood of reconnecting clients: each is taken, whether it
// writes its message at once or a little after its connection, when the
// running instance may already be full of clients that never finish theirs.
TEST_F(SingleInstanceTest, EveryLaunchIsTakenDuringAFloodOfReconnectingClients) {
    auto [tx, rx] = make_channel<SecondLaunch>();
    // Bounds for a loaded machine: a launch that writes 100 ms after its
    // connection stays well within its grace however its thread is scheduled.
    UnixSingleInstance first(dir_, 30s, 5s);
    ASSERT_TRUE(first.claim({{"orlavine"}, "/"}, [tx = tx](SecondLaunch l) { tx.send(std::move(l)); }).has_value());
    const auto socket = dir_ / "instance.sock";

    constexpr int kLaunchesPerDelay = 8;
    const std::chrono::milliseconds delays[] = {0ms, 5ms, 20ms, 100ms};
    std::vector<std::vector<std::string>> failures(std::size(delays));
    std::set<std::string> sent;
    {
        Flood flood(socket, 120);
        std::this_thread::sleep_for(200ms);  // the flood is under way
        std::vector<std::thread> launchers;
        for (std::size_t d = 0; d < std::size(delays); ++d) {
            for (int k = 0; k < kLaunchesPerDelay; ++k)
                sent.insert("launch-" + std::to_string(delays[d].count()) + "ms-" + std::to_string(k));
            launchers.emplace_back([&, d] {
                for (int k = 0; k < kLaunchesPerDelay; ++k) {
                    const std::string tag = "launch-" + std::to_string(delays[d].count()) + "ms-" + std::to_string(k);
                    const SecondLaunch launch{{"orlavine", "--toggle", tag}, "/"};
                    std::string outcome;
                    if (delays[d] == 0ms) {
                        // The real sender, which writes as soon as it is connected.
                        UnixSingleInstance other(dir_);
                        auto handed = other.claim(launch, [](SecondLaunch) {});
                        if (!handed) outcome = handed.error();
                    } else {
                        outcome = launch_after(socket, delays[d], launch);
                    }
                    if (!outcome.empty()) failures[d].push_back(tag + ": " + outcome);
                }
            });
        }
        for (auto& t : launchers) t.join();
    }
    std::size_t lost = 0;
    for (const auto& group : failures) {
        lost += group.size();
        for (const auto& failure : group) ADD_FAILURE() << failure;
    }
    EXPECT_EQ(lost, 0u) << "of " << sent.size() << " launches";

    std::set<std::string> received;
    for (std::size_t i = 0; i < sent.size() - lost; ++i) {
        auto got = rx.recv_timeout(10s);
        ASSERT_TRUE(got.has_value()) << "a taken launch was not handed on";
        ASSERT_EQ(got->args.size(), 3u);
        EXPECT_TRUE(received.insert(got->args[2]).second) << got->args[2] << " handed on twice";
    }
    if (lost == 0) {
        EXPECT_EQ(received, sent);
    }
    EXPECT_EQ(rx.try_recv().error(), RecvError::Empty) << "half messages are never handed on";
}

// A message from a sender that does not cut its command line is read, with
// its first arguments kept; the rest must still be well-formed.
TEST(LaunchMessage, ArgumentsBeyondTheCapAreCut) {
    std::vector<std::string> args;
    for (std::size_t i = 0; i < kMaxLaunchArgs + 6; ++i) args.push_back("arg-" + std::to_string(i));
    const std::vector<std::string> first(args.begin(), args.begin() + kMaxLaunchArgs);
    auto exact = decode_launch(encode_launch({first, "/w"}));
    ASSERT_TRUE(exact.has_value()) << exact.error();
    EXPECT_EQ(*exact, (SecondLaunch{first, "/w"}));
    auto cut = decode_launch(encode_launch({args, "/w"}));
    ASSERT_TRUE(cut.has_value()) << cut.error();
    EXPECT_EQ(*cut, (SecondLaunch{first, "/w"}));

    // Damage past the kept arguments is still damage.
    auto message = encode_launch({args, "/w"});
    message.erase(message.size() - 8, 3);
    message[0] = static_cast<char>(message[0] - 3);
    EXPECT_FALSE(decode_launch(message).has_value());
}

TEST(LaunchMessage, DecodeRefusesDamage) {
    auto good = encode_launch({{"a", "bc"}, "/x"});
    ASSERT_TRUE(decode_launch(good).has_value());
    for (std::size_t cut = 0; cut < good.size(); ++cut)
        EXPECT_FALSE(decode_launch(std::string_view(good).substr(0, cut)).has_value()) << cut;
    EXPECT_FALSE(decode_launch(good + "x").has_value());
}

}  // namespace
}  // namespace orlavine::platform::linux_backend

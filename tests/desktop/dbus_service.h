#pragma once
// A service of the test's own on the headless desktop's session bus, served
// from a thread with a main context of its own: it answers while the test's
// thread is blocked in the code under test, and no toolkit loop has to run.
// What the service does with a call stays with its test (on_call, on_get).

#include <gio/gio.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace orlavine::desktop_test {

// The interface of the desktop's notification service, as libnotify calls it.
extern const char* const kNotificationsXml;

class BusService {
public:
    struct Options {
        const char* name = nullptr;  // the well-known name it owns
        const char* path = nullptr;  // where its one object is
        const char* xml = nullptr;   // the object serves the first interface described
        GDBusInterfaceMethodCallFunc on_call = nullptr;
        GDBusInterfaceGetPropertyFunc on_get = nullptr;
        gpointer user_data = nullptr;  // handed to on_call and on_get, on the service's thread
    };

    // Returns once the bus has granted or refused the name (20 s at most, so a
    // broken bus cannot hang the test).
    explicit BusService(const Options& options);
    // Gives the name up and ends the thread.
    ~BusService();
    BusService(const BusService&) = delete;
    BusService& operator=(const BusService&) = delete;

    // Whether it owns its name, and so answers calls.
    bool ready();

private:
    enum class State { Starting, Owned, Failed };
    void set_state(State s);
    void run(const Options& options);

    GDBusInterfaceVTable vtable_{};
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    State state_ = State::Starting;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
};

}  // namespace orlavine::desktop_test

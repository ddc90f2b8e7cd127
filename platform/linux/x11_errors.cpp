/*
 * Keeps, for each adopted X display, the code of its latest error, behind one mutex shared with
 * the process-wide Xlib error handler. adopt_x_connection installs that handler once and keeps the
 * one it replaced. The handler records the errors of adopted displays and passes all others on.
 * take_x_error reads the record and clears it.
 */
#include "platform/linux/x11_errors.h"

#include <map>
#include <mutex>

namespace orlavine::platform::linux_backend {

namespace {

struct Registry {
    std::mutex lock;
    // Success (0) means no error since the last take; a display missing from the map is not
    // adopted, and its errors go to the previous handler.
    std::map<Display*, int> last_error;
    XErrorHandler previous = nullptr;
};

// Never destroyed: the handler may run while the process ends.
Registry& registry() {
    static auto* r = new Registry();
    return *r;
}

int on_x_error(Display* display, XErrorEvent* event) {
    auto& r = registry();
    XErrorHandler previous;
    {
        std::lock_guard guard(r.lock);
        if (auto it = r.last_error.find(display); it != r.last_error.end()) {
            it->second = event->error_code;
            return 0;
        }
        previous = r.previous;
    }
    // The previous handler runs after the lock is released, so a handler that reaches this
    // registry itself cannot block on the mutex.
    return previous ? previous(display, event) : 0;
}

}  // namespace

void adopt_x_connection(Display* display) {
    static std::once_flag installed;
    std::call_once(installed, [] {
        auto previous = XSetErrorHandler(on_x_error);
        std::lock_guard guard(registry().lock);
        registry().previous = previous;
    });
    std::lock_guard guard(registry().lock);
    registry().last_error[display] = Success;
}

void forget_x_connection(Display* display) {
    std::lock_guard guard(registry().lock);
    registry().last_error.erase(display);
}

int take_x_error(Display* display) {
    std::lock_guard guard(registry().lock);
    auto it = registry().last_error.find(display);
    if (it == registry().last_error.end()) return Success;
    int code = it->second;
    it->second = Success;
    return code;
}

}  // namespace orlavine::platform::linux_backend

#include "platform/linux/clipboard_x11.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XRes.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "core/lib/spawn.h"
#include "platform/linux/x11_errors.h"

namespace orlavine::platform::linux_backend {

namespace {

using std::chrono::steady_clock;

// Larger offers go out in pieces of this size (the INCR protocol); every X
// server takes a request of this size.
constexpr std::size_t kChunk = 128 * 1024;
// A requestor that stops taking pieces is given up after this long.
constexpr auto kTransferIdle = std::chrono::seconds(5);
// How long an exit with no clipboard manager waits for a watching history
// tool to fetch what we hold; tools that poll do so about twice a second.
constexpr auto kHistoryToolLook = std::chrono::seconds(1);
constexpr const char* kNoAnswer = "the program that holds the clipboard did not answer";

struct Atoms {
    Atom clipboard, targets, timestamp, incr, utf8_string, text_plain_utf8, text_plain, text, compound_text, png,
        history_hint, receive, stamp, multiple, atom_pair, clipboard_manager, save_targets, save_list, wm_check;
};

struct Received {
    Atom type = None;
    int format = 8;
    std::string bytes;
};

// The code points of a UTF-8 text; a byte that starts no valid sequence
// stands for U+FFFD.
std::vector<char32_t> code_points(const std::string& utf8) {
    std::vector<char32_t> out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        auto byte = static_cast<unsigned char>(utf8[i]);
        int extra = byte < 0x80 ? 0 : (byte >> 5) == 0x6 ? 1 : (byte >> 4) == 0xE ? 2 : (byte >> 3) == 0x1E ? 3 : -1;
        char32_t point = extra == 0 ? byte : extra == 1 ? byte & 0x1F : extra == 2 ? byte & 0x0F : byte & 0x07;
        bool valid = extra >= 0 && i + extra < utf8.size();
        for (int k = 1; valid && k <= extra; ++k) {
            auto next = static_cast<unsigned char>(utf8[i + k]);
            valid = (next & 0xC0) == 0x80;
            point = (point << 6) | (next & 0x3F);
        }
        // Overlong forms, surrogates and values past Unicode are not text.
        static constexpr char32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
        if (valid && (point < kLeast[extra] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF))) valid = false;
        if (!valid) {
            out.push_back(0xFFFD);
            ++i;
        } else {
            out.push_back(point);
            i += extra + 1;
        }
    }
    return out;
}

void append_utf8(std::string& out, char32_t point) {
    if (point < 0x80) {
        out.push_back(static_cast<char>(point));
    } else if (point < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (point >> 6)));
        out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
    } else if (point < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (point >> 12)));
        out.push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (point >> 18)));
        out.push_back(static_cast<char>(0x80 | ((point >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
    }
}

// Characters of ISO 8859-1 as STRING and COMPOUND_TEXT carry them: its
// graphic characters; the C1 controls between have no place in either.
bool in_latin1(char32_t point) { return point < 0x80 || (point >= 0xA0 && point <= 0xFF); }

// The text as STRING; none when a character has no place there.
std::optional<std::string> utf8_to_latin1(const std::vector<char32_t>& points) {
    std::string out;
    out.reserve(points.size());
    for (char32_t point : points) {
        if (!in_latin1(point)) return std::nullopt;
        out.push_back(static_cast<char>(point));
    }
    return out;
}

// The text as COMPOUND_TEXT. Its initial state reads bytes as ISO 8859-1,
// so those characters go as they are; a run of any other characters goes as
// a UTF-8 segment (ESC % G ... ESC % @), which Xlib reads back since long
// ago. Written here rather than by Xlib's converters, whose output depends
// on the process's locale.
std::string utf8_to_compound_text(const std::vector<char32_t>& points) {
    std::string out;
    bool in_utf8 = false;
    for (char32_t point : points) {
        bool latin1 = in_latin1(point);
        if (latin1 && in_utf8) out += "\x1b%@";
        if (!latin1 && !in_utf8) out += "\x1b%G";
        in_utf8 = !latin1;
        if (latin1) {
            out.push_back(static_cast<char>(point));
        } else {
            append_utf8(out, point);
        }
    }
    if (in_utf8) out += "\x1b%@";
    return out;
}

std::string latin1_to_utf8(const std::string& latin1) {
    std::string out;
    out.reserve(latin1.size());
    for (unsigned char c : latin1) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

}  // namespace

struct X11Clipboard::Impl {
    // What a target is answered with: the bytes and the type they go as
    // (TEXT goes as STRING or COMPOUND_TEXT).
    struct Offered {
        Atom type;
        std::shared_ptr<const std::string> data;
        bool text = false;  // a fetch of it is a fetch of our text
    };
    using Offer = std::map<Atom, Offered>;

    // An X client as the X-Resource extension tells it: the base of its
    // resource ids, and its process where the server knows it.
    struct Client {
        XID base = 0;
        std::optional<pid_t> pid;
        bool same_application(const Client& other) const {
            return base == other.base || (pid && other.pid && *pid == *other.pid);
        }
    };

    struct Transfer {
        Window requestor;
        Atom property;
        Atom type;
        std::shared_ptr<const std::string> data;
        std::size_t offset = 0;
        steady_clock::time_point deadline;
        bool counted = false;  // counts as a fetch of our text once complete
    };

    Impl(std::optional<std::string> name, std::chrono::milliseconds timeout)
        : display_name(std::move(name)), read_timeout(timeout) {}

    ~Impl() {
        {
            std::lock_guard guard(lock);
            if (!started) return;
            stopping = true;
        }
        wake();
        thread.join();
        forget_x_connection(display);
        XDestroyWindow(display, window);
        XCloseDisplay(display);
        close(wake_fd);
    }

    // Runs `job` on the clipboard thread and returns its answer; none when
    // the X display cannot be reached.
    template <typename R>
    std::expected<R, std::string> run(std::function<R()> job) {
        {
            std::lock_guard guard(lock);
            if (!started) {
                if (auto opened = open(); !opened) return std::unexpected(opened.error());
            }
        }
        auto task = std::make_shared<std::packaged_task<R()>>(std::move(job));
        auto answer = task->get_future();
        {
            std::lock_guard guard(lock);
            jobs.push_back([task] { (*task)(); });
        }
        wake();
        return answer.get();
    }

    // Called under `lock`.
    std::expected<void, std::string> open() {
        display = XOpenDisplay(display_name ? display_name->c_str() : nullptr);
        if (!display) return std::unexpected("cannot open the X display");
        adopt_x_connection(display);
        window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
        XSelectInput(display, window, PropertyChangeMask);
        auto intern = [&](const char* name) { return XInternAtom(display, name, False); };
        atoms = {intern("CLIPBOARD"),
                 intern("TARGETS"),
                 intern("TIMESTAMP"),
                 intern("INCR"),
                 intern("UTF8_STRING"),
                 intern("text/plain;charset=utf-8"),
                 intern("text/plain"),
                 intern("TEXT"),
                 intern("COMPOUND_TEXT"),
                 intern("image/png"),
                 intern("x-kde-passwordManagerHint"),
                 intern("ORLAVINE_CLIPBOARD_IN"),
                 intern("ORLAVINE_CLIPBOARD_STAMP"),
                 intern("MULTIPLE"),
                 intern("ATOM_PAIR"),
                 intern("CLIPBOARD_MANAGER"),
                 intern("SAVE_TARGETS"),
                 intern("ORLAVINE_SAVE_TARGETS"),
                 intern("_NET_SUPPORTING_WM_CHECK")};
        int event_base, error_base, major = 0, minor = 0;
        client_ids = XResQueryExtension(display, &event_base, &error_base) &&
                     XResQueryVersion(display, &major, &minor) && (major > 1 || (major == 1 && minor >= 2));
        XFlush(display);
        wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        started = true;
        thread = spawn_joinable("clipboard owner", [this] { loop(); });
        return {};
    }

    void wake() {
        std::uint64_t one = 1;
        (void)!::write(wake_fd, &one, sizeof one);
    }

    // ---- everything below runs on the clipboard thread ----

    // Xlib reads whatever the server has sent into a queue of its own on
    // many calls, any round trip and any flush among them, and poll() on the
    // connection never sees what sits there: a request left in it would wait
    // for the next X traffic, minutes away maybe. So the last X call before
    // every poll() is XPending (which flushes, reads and counts) finding
    // nothing; no other X call may come between.
    void loop() {
        for (;;) {
            expire_transfers();
            while (XPending(display)) {
                XEvent event;
                XNextEvent(display, &event);
                handle(event);
            }
            std::deque<std::function<void()>> batch;
            {
                std::lock_guard guard(lock);
                if (stopping) return;
                batch.swap(jobs);
            }
            for (auto& job : batch) job();
            if (!batch.empty()) continue;
            pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {wake_fd, POLLIN, 0}};
            poll(fds, 2, transfers.empty() ? -1 : 1000);
            if (fds[1].revents & POLLIN) {
                std::uint64_t count;
                (void)!::read(wake_fd, &count, sizeof count);
            }
        }
    }

    // Waits for an event that `match` accepts, serving every other event
    // meanwhile. False when the deadline passed first. As in `loop`, nothing
    // comes between the XPending that finds nothing and the poll().
    bool wait_for(const std::function<bool(const XEvent&)>& match, XEvent& out, steady_clock::time_point deadline) {
        for (;;) {
            while (XPending(display)) {
                XNextEvent(display, &out);
                if (match(out)) return true;
                handle(out);
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd fd{ConnectionNumber(display), POLLIN, 0};
            poll(&fd, 1, static_cast<int>(std::min<long long>(left.count() + 1, 1000)));
        }
    }

    void handle(const XEvent& event) {
        switch (event.type) {
            case SelectionRequest:
                serve(event.xselectionrequest);
                break;
            case SelectionClear:
                // A clear from before our latest take is stale.
                if (event.xselectionclear.selection == atoms.clipboard &&
                    (own_time == CurrentTime || event.xselectionclear.time >= own_time)) {
                    own = false;
                    offer.clear();
                }
                break;
            case PropertyNotify:
                if (event.xproperty.state == PropertyDelete) next_piece(event.xproperty.window, event.xproperty.atom);
                break;
            default:
                break;
        }
    }

    // The server's current time, for taking and giving up the selection.
    Time server_time() {
        XChangeProperty(display, window, atoms.stamp, atoms.stamp, 8, PropModeAppend, nullptr, 0);
        XEvent event;
        auto is_stamp = [&](const XEvent& e) {
            return e.type == PropertyNotify && e.xproperty.window == window && e.xproperty.atom == atoms.stamp;
        };
        if (wait_for(is_stamp, event, steady_clock::now() + std::chrono::seconds(1))) return event.xproperty.time;
        return CurrentTime;
    }

    void serve(const XSelectionRequestEvent& request) {
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.display = display;
        reply.requestor = request.requestor;
        reply.selection = request.selection;
        reply.target = request.target;
        reply.time = request.time;
        reply.property = None;
        // Clients from before ICCCM name no property.
        Atom property = request.property != None ? request.property : request.target;
        if (request.selection == atoms.clipboard && own && request.owner == window) {
            if (request.target == atoms.multiple) {
                if (request.property != None && serve_multiple(request.requestor, request.property))
                    reply.property = request.property;
            } else if (answer(request.requestor, request.target, property)) {
                reply.property = property;
            }
        }
        XSendEvent(display, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
        count_once_delivered(std::exchange(fetches_in_reply, 0));
    }

    // A fetch is counted only once the server has its answer: the paste's
    // Space, timed from the count, goes through another connection, and on
    // a loaded machine it could otherwise reach the application before the
    // words, which it would then type in front of them.
    void count_once_delivered(unsigned counted) {
        if (counted == 0) {
            XFlush(display);
            return;
        }
        XSync(display, False);
        fetches.fetch_add(counted);
    }

    // Puts the clipboard as `target` into the requestor's property; false
    // when we do not offer that target.
    bool answer(Window requestor, Atom target, Atom property) {
        if (target == atoms.targets) {
            std::vector<long> list{static_cast<long>(atoms.targets), static_cast<long>(atoms.timestamp),
                                   static_cast<long>(atoms.multiple), static_cast<long>(atoms.save_targets)};
            for (const auto& [offered, value] : offer) list.push_back(static_cast<long>(offered));
            XChangeProperty(display, requestor, property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
            return true;
        }
        if (target == atoms.timestamp) {
            long time = static_cast<long>(own_time);
            XChangeProperty(display, requestor, property, XA_INTEGER, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&time), 1);
            return true;
        }
        looked_at = true;
        auto it = offer.find(target);
        if (it == offer.end()) return false;
        const auto& [type, data, text] = it->second;
        bool counted = text && fetched_by_focus(requestor);
        if (text && !counted) watched = true;
        if (data->size() > kChunk) {
            XSelectInput(display, requestor, PropertyChangeMask);
            long size = static_cast<long>(data->size());
            XChangeProperty(display, requestor, property, atoms.incr, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&size), 1);
            transfers.push_back({requestor, property, type, data, 0, steady_clock::now() + kTransferIdle, counted});
        } else {
            XChangeProperty(display, requestor, property, type, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(data->data()), static_cast<int>(data->size()));
            if (counted) ++fetches_in_reply;
        }
        return true;
    }

    // Whether a fetch by `requestor` is the paste: it comes from the
    // application that has the keyboard focus, which is where the paste keys
    // went. Clipboard history tools and managers fetch on their own, at any
    // time; their fetches are served and not counted. Where the focused
    // application cannot be told, every fetch counts, as a paste may then
    // come from anywhere: no window or the root has the focus (PointerRoot
    // follows the pointer), the server cannot name clients (no X-Resource
    // 1.2) or the focused window's client, or a window of the window manager
    // has it (a frame, or the window it focuses while a Wayland application
    // has the keyboard, whose pastes the compositor fetches for it).
    //
    // Where it can be told, a requestor that is gone by the time it is
    // served (its window destroyed, or its client disconnected) is not it: a
    // history tool that gives up or ends before its answer, say. Nothing of
    // ours reaches such a requestor, so no paste came of it either.
    //
    // An application is one X client (the ids of a client's windows share
    // its resource base) or one process: some programs, Wine among them,
    // speak to the server on several connections.
    bool fetched_by_focus(Window requestor) {
        Window focus = None;
        int revert;
        XGetInputFocus(display, &focus, &revert);
        if (focus == None || focus == PointerRoot || focus == DefaultRootWindow(display) || !client_ids) return true;
        auto focused = client_of(focus);
        if (!focused) return true;
        if (auto manager = window_manager(); manager && manager->same_application(*focused)) return true;
        auto asker = client_of(requestor);
        return asker && asker->same_application(*focused) && window_exists(requestor);
    }

    bool window_exists(Window window) {
        Window root;
        int x, y;
        unsigned width, height, border, depth;
        return XGetGeometry(display, window, &root, &x, &y, &width, &height, &border, &depth) != 0;
    }

    // The client that made `id`; none when it is gone or the server does not say.
    std::optional<Client> client_of(XID id) {
        XResClientIdSpec spec{id, XRES_CLIENT_ID_XID_MASK | XRES_CLIENT_ID_PID_MASK};
        long count = 0;
        XResClientIdValue* values = nullptr;
        if (XResQueryClientIds(display, 1, &spec, &count, &values) != Success) return std::nullopt;
        std::optional<Client> client;
        for (long i = 0; i < count; ++i) {
            if (!client) client = Client{values[i].spec.client, std::nullopt};
            if (XResGetClientIdType(&values[i]) == XRES_CLIENT_ID_PID) {
                if (pid_t pid = XResGetClientPid(&values[i]); pid > 0) client->pid = pid;
            }
        }
        XResClientIdsDestroy(count, values);
        return client;
    }

    // The window manager, as the window it names on the root tells it.
    std::optional<Client> window_manager() {
        Atom type;
        int format;
        unsigned long count, after;
        unsigned char* data = nullptr;
        Window check = None;
        if (XGetWindowProperty(display, DefaultRootWindow(display), atoms.wm_check, 0, 1, False, XA_WINDOW, &type,
                               &format, &count, &after, &data) == Success &&
            data && format == 32 && count == 1) {
            check = static_cast<Window>(*reinterpret_cast<unsigned long*>(data));
        }
        if (data) XFree(data);
        if (check == None) return std::nullopt;
        return client_of(check);
    }

    // A MULTIPLE request: the property holds pairs of target and property;
    // a pair we cannot answer gets None in place of its property.
    bool serve_multiple(Window requestor, Atom property) {
        Atom type;
        int format;
        unsigned long count, after;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display, requestor, property, 0, 1024, False, AnyPropertyType, &type, &format, &count,
                               &after, &data) != Success) {
            return false;
        }
        std::vector<long> pairs;
        if (data && format == 32) pairs.assign(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + count);
        if (data) XFree(data);
        if (pairs.empty() || pairs.size() % 2 != 0) return false;
        for (std::size_t i = 0; i < pairs.size(); i += 2) {
            auto target = static_cast<Atom>(pairs[i]);
            auto into = static_cast<Atom>(pairs[i + 1]);
            if (target == atoms.multiple || into == None || !answer(requestor, target, into)) pairs[i + 1] = None;
        }
        XChangeProperty(display, requestor, property, atoms.atom_pair, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(pairs.data()), static_cast<int>(pairs.size()));
        return true;
    }

    // The requestor took the last piece: the next one, or the empty end.
    void next_piece(Window requestor, Atom property) {
        auto it = std::find_if(transfers.begin(), transfers.end(), [&](const Transfer& t) {
            return t.requestor == requestor && t.property == property;
        });
        if (it == transfers.end()) return;
        std::size_t size = std::min(kChunk, it->data->size() - it->offset);
        XChangeProperty(display, requestor, property, it->type, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(it->data->data() + it->offset), static_cast<int>(size));
        unsigned counted = 0;
        if (size == 0) {
            counted = it->counted ? 1 : 0;
            transfers.erase(it);
            stop_watching(requestor);
        } else {
            it->offset += size;
            it->deadline = steady_clock::now() + kTransferIdle;
        }
        count_once_delivered(counted);
    }

    void stop_watching(Window requestor) {
        bool busy = std::any_of(transfers.begin(), transfers.end(),
                                [&](const Transfer& t) { return t.requestor == requestor; });
        if (!busy) XSelectInput(display, requestor, NoEventMask);
    }

    void expire_transfers() {
        auto now = steady_clock::now();
        std::vector<Window> gone;
        std::erase_if(transfers, [&](const Transfer& t) {
            if (t.deadline > now) return false;
            gone.push_back(t.requestor);
            return true;
        });
        for (Window w : gone) stop_watching(w);
    }

    std::expected<void, std::string> take(Offer next) {
        Time time = server_time();
        XSetSelectionOwner(display, atoms.clipboard, window, time);
        if (XGetSelectionOwner(display, atoms.clipboard) != window) {
            return std::unexpected("could not take the clipboard");
        }
        offer = std::move(next);
        own = true;
        own_time = time;
        looked_at = false;
        return {};
    }

    std::expected<void, std::string> give_up() {
        XSetSelectionOwner(display, atoms.clipboard, None, server_time());
        own = false;
        offer.clear();
        if (XGetSelectionOwner(display, atoms.clipboard) != None) return std::unexpected("failed to clear clipboard");
        return {};
    }

    Received property_value() {
        Received value;
        Atom type;
        int format;
        unsigned long count, after;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display, window, atoms.receive, 0, 0x1fffffff, True, AnyPropertyType, &type, &format,
                               &count, &after, &data) == Success) {
            value.type = type;
            value.format = format;
            std::size_t unit = format == 8 ? 1 : format == 16 ? sizeof(short) : sizeof(long);
            if (data) value.bytes.assign(reinterpret_cast<const char*>(data), count * unit);
        }
        if (data) XFree(data);
        return value;
    }

    // Asks the owner for the clipboard as `target`: none when it refuses.
    std::expected<std::optional<Received>, std::string> convert(Atom target, steady_clock::time_point deadline) {
        XDeleteProperty(display, window, atoms.receive);
        XConvertSelection(display, atoms.clipboard, target, atoms.receive, window, CurrentTime);
        XEvent event;
        auto answered = [&](const XEvent& e) {
            return e.type == SelectionNotify && e.xselection.requestor == window &&
                   e.xselection.selection == atoms.clipboard && e.xselection.target == target;
        };
        if (!wait_for(answered, event, deadline)) return std::unexpected(kNoAnswer);
        if (event.xselection.property == None) return std::nullopt;
        Received value = property_value();
        if (value.type != atoms.incr) return value;
        // Deleting the INCR property (done by the read) asks for the pieces.
        auto piece = [&](const XEvent& e) {
            return e.type == PropertyNotify && e.xproperty.window == window && e.xproperty.atom == atoms.receive &&
                   e.xproperty.state == PropertyNewValue;
        };
        Received whole;
        for (;;) {
            if (!wait_for(piece, event, deadline)) return std::unexpected(kNoAnswer);
            Received part = property_value();
            if (part.bytes.empty()) break;
            whole.type = part.type;
            whole.format = part.format;
            whole.bytes += part.bytes;
        }
        return whole;
    }

    std::expected<ClipboardContent, std::string> read() {
        Window owner = XGetSelectionOwner(display, atoms.clipboard);
        if (owner == None) return ClipboardContent{};
        if (owner == window && own) return own_content();

        auto deadline = steady_clock::now() + read_timeout;
        auto listed = convert(atoms.targets, deadline);
        if (!listed) return std::unexpected(listed.error());
        std::vector<Atom> targets;
        if (*listed && (*listed)->format == 32) {
            const auto& bytes = (*listed)->bytes;
            for (std::size_t i = 0; i + sizeof(long) <= bytes.size(); i += sizeof(long)) {
                long atom;
                std::memcpy(&atom, bytes.data() + i, sizeof atom);
                targets.push_back(static_cast<Atom>(atom));
            }
        }
        // An owner that lists no targets may still give text when asked.
        bool listed_none = targets.empty();
        auto offers = [&](Atom target) {
            return listed_none || std::find(targets.begin(), targets.end(), target) != targets.end();
        };
        for (Atom text : {atoms.utf8_string, atoms.text_plain_utf8, static_cast<Atom>(XA_STRING)}) {
            if (!offers(text)) continue;
            auto value = convert(text, deadline);
            if (!value) return std::unexpected(value.error());
            if (!*value) continue;
            if (text == XA_STRING) return ClipboardContent(latin1_to_utf8((*value)->bytes));
            return ClipboardContent(std::move((*value)->bytes));
        }
        if (!listed_none && offers(atoms.png)) {
            auto value = convert(atoms.png, deadline);
            if (!value) return std::unexpected(value.error());
            if (*value) return ClipboardContent(ClipboardImage{std::move((*value)->bytes)});
        }
        return ClipboardContent{};
    }

    ClipboardContent own_content() const {
        if (auto it = offer.find(atoms.utf8_string); it != offer.end()) return std::string(*it->second.data);
        if (auto it = offer.find(atoms.png); it != offer.end()) return ClipboardImage{*it->second.data};
        return {};
    }

    // Text as X programs ask for it: UTF-8 under its names old and new,
    // ISO 8859-1 as STRING, COMPOUND_TEXT, and TEXT (the owner's choice of
    // the two, STRING where it will do). Text with characters outside ISO
    // 8859-1 offers no STRING: a program that can read nothing else is
    // refused rather than given the words with characters lost, so the words
    // stay on the clipboard and the person is told.
    Offer text_offer(const std::string& text) const {
        auto utf8 = std::make_shared<const std::string>(text);
        auto points = code_points(text);
        auto compound = std::make_shared<const std::string>(utf8_to_compound_text(points));
        Offer next{{atoms.utf8_string, {atoms.utf8_string, utf8, true}},
                   {atoms.text_plain_utf8, {atoms.text_plain_utf8, utf8, true}},
                   {atoms.text_plain, {atoms.text_plain, utf8, true}},
                   {atoms.compound_text, {atoms.compound_text, compound, true}},
                   {atoms.text, {atoms.compound_text, compound, true}}};
        if (auto latin1 = utf8_to_latin1(points)) {
            auto string = std::make_shared<const std::string>(std::move(*latin1));
            next[XA_STRING] = {XA_STRING, string, true};
            next[atoms.text] = {XA_STRING, string, true};
        }
        return next;
    }

    bool holds_own_write() { return own && XGetSelectionOwner(display, atoms.clipboard) == window; }

    // Asks the clipboard manager to take over what we offer (the manager
    // fetches it from us, so requests are served while we wait) and waits for
    // its answer until `deadline`.
    void hand_to_manager(steady_clock::time_point deadline) {
        if (!holds_own_write() || offer.empty()) return;
        // Words marked to stay out of history are not handed to a manager.
        if (offer.contains(atoms.history_hint)) return;
        if (XGetSelectionOwner(display, atoms.clipboard_manager) == None) {
            let_history_tool_look(std::min(deadline, steady_clock::now() + kHistoryToolLook));
            return;
        }
        std::vector<long> list;
        for (const auto& [target, value] : offer) list.push_back(static_cast<long>(target));
        XChangeProperty(display, window, atoms.save_list, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
        XConvertSelection(display, atoms.clipboard_manager, atoms.save_targets, atoms.save_list, window, own_time);
        XFlush(display);
        XEvent event;
        auto answered = [&](const XEvent& e) {
            return e.type == SelectionNotify && e.xselection.requestor == window &&
                   e.xselection.selection == atoms.clipboard_manager && e.xselection.target == atoms.save_targets;
        };
        // A manager that sends its answer before its pieces are taken still
        // gets them: they are served until the deadline or until none is left.
        if (wait_for(answered, event, deadline)) {
            serve_while([&] { return !transfers.empty(); }, deadline);
        }
        XDeleteProperty(display, window, atoms.save_list);
        XFlush(display);
    }

    // With no manager, a history tool that watches the clipboard is what
    // keeps it: once the clipboard is empty, such tools put their newest entry
    // back. What we hold now (often the person's text, just put back) must be
    // fetched before we go, or that entry is an older one, usually the
    // dictated words, which they keep whatever the mark says. So when a
    // client other than the focused application has fetched from us, the
    // first request for what we hold now, and its pieces, are waited for
    // until `until`. Nobody else watching costs nothing.
    void let_history_tool_look(steady_clock::time_point until) {
        serve_while([&] { return watched && (!looked_at || !transfers.empty()); }, until);
    }

    // Serves requests and the pieces under way while `busy` holds, until
    // `until`; stalled transfers are given up as they expire.
    void serve_while(const std::function<bool()>& busy, steady_clock::time_point until) {
        while (busy() && steady_clock::now() < until) {
            XEvent other;
            (void)wait_for([](const XEvent&) { return false; }, other,
                           std::min(until, steady_clock::now() + std::chrono::milliseconds(50)));
            expire_transfers();
        }
    }

    // Set once, then read only.
    const std::optional<std::string> display_name;
    const std::chrono::milliseconds read_timeout;

    // Shared between the callers and the thread, under `lock`.
    std::mutex lock;
    bool started = false;
    bool stopping = false;
    std::deque<std::function<void()>> jobs;
    JoinableThread thread;
    int wake_fd = -1;

    // The clipboard thread's own, after `open`.
    Display* display = nullptr;
    Window window = None;
    Atoms atoms{};
    Offer offer;
    bool own = false;
    Time own_time = CurrentTime;
    std::vector<Transfer> transfers;
    bool looked_at = false;  // a request for data has come since our latest take
    bool watched = false;    // a client other than the focused application has fetched our text
    bool client_ids = false;  // the server names the client of an id (X-Resource 1.2)
    // Read by any thread without the clipboard thread's help.
    std::atomic<std::uint64_t> fetches{0};
    // Counted fetches in the answer being made, counted once it is delivered.
    unsigned fetches_in_reply = 0;
};

X11Clipboard::X11Clipboard(std::optional<std::string> display_name, std::chrono::milliseconds read_timeout)
    : impl_(std::make_unique<Impl>(std::move(display_name), read_timeout)) {}

X11Clipboard::~X11Clipboard() = default;

std::expected<ClipboardContent, std::string> X11Clipboard::read() {
    auto answer = impl_->run<std::expected<ClipboardContent, std::string>>([this] { return impl_->read(); });
    if (!answer) return std::unexpected(answer.error());
    return *answer;
}

std::expected<void, std::string> X11Clipboard::write_text(const std::string& text, bool keep_out_of_history) {
    auto answer = impl_->run<std::expected<void, std::string>>([this, text, keep_out_of_history] {
        auto offer = impl_->text_offer(text);
        if (keep_out_of_history) {
            offer[impl_->atoms.history_hint] = {impl_->atoms.history_hint,
                                                std::make_shared<const std::string>("secret"), false};
        }
        return impl_->take(std::move(offer));
    });
    if (!answer) return std::unexpected(answer.error());
    return *answer;
}

std::expected<void, std::string> X11Clipboard::write_image(const ClipboardImage& image) {
    auto answer = impl_->run<std::expected<void, std::string>>([this, image] {
        return impl_->take(
            {{impl_->atoms.png, {impl_->atoms.png, std::make_shared<const std::string>(image.png), false}}});
    });
    if (!answer) return std::unexpected(answer.error());
    return *answer;
}

std::expected<void, std::string> X11Clipboard::clear() {
    auto answer = impl_->run<std::expected<void, std::string>>([this] { return impl_->give_up(); });
    if (!answer) return std::unexpected(answer.error());
    return *answer;
}

bool X11Clipboard::holds_own_write() {
    auto answer = impl_->run<bool>([this] { return impl_->holds_own_write(); });
    return answer && *answer;
}

std::uint64_t X11Clipboard::text_fetches() { return impl_->fetches.load(); }

void X11Clipboard::hand_to_manager(std::chrono::milliseconds limit) {
    {
        // Nothing was ever put on the clipboard: no connection to open for it.
        std::lock_guard guard(impl_->lock);
        if (!impl_->started) return;
    }
    auto deadline = steady_clock::now() + limit;
    (void)impl_->run<bool>([this, deadline] {
        impl_->hand_to_manager(deadline);
        return true;
    });
}

}  // namespace orlavine::platform::linux_backend

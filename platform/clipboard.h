#pragma once
// The system clipboard as the paste delivery needs it: read what is there,
// put text or an image on it, empty it, and ask whether it still holds what
// this program last put there.
//
// Threads: every call may come from any thread and returns without waiting on
// the event-loop thread. A read of another program's clipboard is bounded in
// time (about a second); a program that does not answer is an error.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <variant>

namespace orlavine::platform {

// An image as PNG bytes.
struct ClipboardImage {
    std::string png;
    bool operator==(const ClipboardImage&) const = default;
};

// What the clipboard offers: nothing, a UTF-8 text, or an image. When both a
// text and an image are offered, the text is read.
using ClipboardContent = std::variant<std::monostate, std::string, ClipboardImage>;

class Clipboard {
public:
    virtual ~Clipboard() = default;

    virtual std::expected<ClipboardContent, std::string> read() = 0;
    // `keep_out_of_history` marks the entry so that clipboard managers that
    // honour the mark keep it out of their history.
    virtual std::expected<void, std::string> write_text(const std::string& text, bool keep_out_of_history) = 0;
    virtual std::expected<void, std::string> write_image(const ClipboardImage& image) = 0;
    // Leaves the clipboard empty.
    virtual std::expected<void, std::string> clear() = 0;
    // True while the clipboard still holds this program's last write: nobody
    // else copied since and the program did not clear it.
    virtual bool holds_own_write() = 0;
    // How many times, in this run, the application with the keyboard focus
    // has taken the text this program put on the clipboard as text: a paste
    // that really fetched the words. Other programs' fetches (clipboard
    // history tools, managers) do not count, except where the system cannot
    // tell which program has the focus. A transfer in pieces counts once its
    // last piece was taken. Cheap enough to be polled.
    virtual std::uint64_t text_fetches() = 0;
    // At exit: when a clipboard manager runs and the clipboard holds this
    // program's content, asks the manager to keep a copy, so the content
    // outlives the program; waits for its answer at most `limit`. Does
    // nothing otherwise.
    virtual void hand_to_manager(std::chrono::milliseconds limit) = 0;
};

}  // namespace orlavine::platform

#pragma once
// The system clipboard as the paste delivery needs it: read what is there,
// put text or an image on it, empty it, and ask whether it still holds what
// this program last put there.
//
// Threads: every call may come from any thread and returns without waiting on
// the event-loop thread. A read of another program's clipboard is bounded in
// time (about a second); a program that does not answer is an error.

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
};

}  // namespace orlavine::platform

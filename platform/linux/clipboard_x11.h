#pragma once
// The X11 CLIPBOARD selection, owned by a window of our own on an X
// connection of our own, served by a thread of our own. Nothing here waits on
// the toolkit's event loop, so any thread (the event-loop thread included)
// may call it, and the words stay available to the pasting application while
// the calling thread sleeps.
//
// Text is offered as UTF8_STRING, text/plain;charset=utf-8, text/plain
// (UTF-8), STRING (ISO 8859-1, only for text that has no other characters),
// COMPOUND_TEXT and TEXT; images as image/png. Text kept out of history also
// offers the target x-kde-passwordManagerHint holding "secret", which
// clipboard managers that know the mark honour. MULTIPLE requests are
// answered, and at exit the content can be handed to a clipboard manager
// (SAVE_TARGETS on the CLIPBOARD_MANAGER selection).
//
// A fetch of our text counts (text_fetches) when it comes from the
// application that holds the keyboard focus, told by the X-Resource
// extension; see fetched_by_focus in the source for when any fetch counts.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/clipboard.h"

namespace orlavine::platform::linux_backend {

class X11Clipboard final : public Clipboard {
public:
    // No display name: $DISPLAY. The connection and the thread start on
    // first use. `read_timeout` bounds a read of another program's clipboard.
    explicit X11Clipboard(std::optional<std::string> display_name = std::nullopt,
                          std::chrono::milliseconds read_timeout = std::chrono::milliseconds(1000));
    // Stops the thread; what we own on the clipboard goes away with it.
    ~X11Clipboard() override;

    std::expected<ClipboardContent, std::string> read() override;
    std::expected<void, std::string> write_text(const std::string& text, bool keep_out_of_history) override;
    std::expected<void, std::string> write_image(const ClipboardImage& image) override;
    std::expected<void, std::string> clear() override;
    bool holds_own_write() override;
    std::uint64_t text_fetches() override;
    void hand_to_manager(std::chrono::milliseconds limit) override;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace orlavine::platform::linux_backend

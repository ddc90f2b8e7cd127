#pragma once
// The tray on Linux: a StatusNotifier item through libayatana-appindicator3
// with a GtkMenu. The item shows icon files, so every image is written as a
// PNG under $XDG_RUNTIME_DIR/orlavine. The desktop's light or dark choice is
// its GSettings colour scheme, watched on the event-loop thread. Without a
// StatusNotifier host the item simply shows nowhere and the program runs on.

#include <chrono>
#include <functional>
#include <memory>

#include "platform/tray.h"

namespace orlavine::platform::linux_backend {

class AppIndicatorTray final : public Tray {
public:
    // Hands a job to the event-loop thread (false when it cannot), and tells
    // whether the caller is on that thread.
    using Post = std::function<bool(std::function<void()>)>;
    using OnMain = std::function<bool()>;

    // `register_limit`: how long an item may take to connect to a panel's
    // watcher that is there before it is made again (see build).
    AppIndicatorTray(Post post, OnMain on_main, std::chrono::milliseconds register_limit = std::chrono::seconds(5));
    ~AppIndicatorTray() override;
    AppIndicatorTray(const AppIndicatorTray&) = delete;
    AppIndicatorTray& operator=(const AppIndicatorTray&) = delete;

    std::expected<void, std::string> build(TrayOptions options) override;
    void set_image(TrayImage image) override;
    void set_tooltip(std::string tooltip) override;
    void set_item_text(std::string id, std::string text) override;
    void set_item_enabled(std::string id, bool enabled) override;
    void set_item_accelerator(std::string id, std::optional<Hotkey> accelerator) override;
    double system_dpi() override;
    bool light_theme() override;
    bool watch_theme(std::function<void()> on_change) override;
    bool host_present() override;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

// Writes the image as a PNG file (through a temporary file and a rename).
std::expected<void, std::string> write_tray_png(const TrayImage& image, const std::string& path);

}  // namespace orlavine::platform::linux_backend

#pragma once

#include <mutex>

#include "platform/notifier.h"

namespace orlavine::platform::linux_backend {

// The program's identifier: the name of its installed desktop entry (without
// ".desktop") and of its installed icon.
inline constexpr const char* kDesktopEntryId = "app.orlavine.desktop";

// Notifications through libnotify; only ever called on the event-loop thread.
class LinuxNotifier final : public Notifier {
public:
    void show(const std::string& title, const std::string& body) override;

private:
    std::once_flag init_;
    bool ready_ = false;
};

}  // namespace orlavine::platform::linux_backend

#pragma once
// Desktop notifications.

#include <string>

namespace orlavine::platform {

class Notifier {
public:
    virtual ~Notifier() = default;
    // Shows a notification with this title and body. Runs on the event-loop
    // thread. A notification the system refuses (no notification service,
    // for example) is dropped without a word.
    virtual void show(const std::string& title, const std::string& body) = 0;
};

}  // namespace orlavine::platform

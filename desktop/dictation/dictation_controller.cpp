#include "desktop/dictation/dictation_controller.h"

#include <mutex>
#include <optional>

namespace orlavine::desktop {

namespace {

struct CommandChannel {
    std::mutex lock;
    std::optional<Sender<DictationCommand>> sender;
};

// Never destroyed: threads may still send while the process ends.
CommandChannel& command_channel() {
    static auto* channel = new CommandChannel();
    return *channel;
}

}  // namespace

Receiver<DictationCommand> open_dictation_channel() {
    auto [sender, receiver] = make_channel<DictationCommand>();
    auto& channel = command_channel();
    std::lock_guard guard(channel.lock);
    channel.sender = std::move(sender);
    return std::move(receiver);
}

void send_dictation_command(DictationCommand command) {
    auto& channel = command_channel();
    std::optional<Sender<DictationCommand>> sender;
    {
        std::lock_guard guard(channel.lock);
        sender = channel.sender;
    }
    if (sender) (void)sender->send(command);
}

}  // namespace orlavine::desktop

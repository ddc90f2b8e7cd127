/*
 * Responder wraps a send function in shared state together with a used flag. The first resolve or
 * reject delivers and every later one is dropped. The atomic exchange keeps this true when answers
 * race from several threads.
 */
#include "platform/shell.h"

#include <atomic>

namespace orlavine::platform {

struct Responder::Shared {
    Send send;
    std::atomic<bool> used{false};
};

Responder::Responder(Send send) : shared_(std::make_shared<Shared>()) { shared_->send = std::move(send); }

void Responder::resolve(nlohmann::json answer) const {
    if (shared_->used.exchange(true)) return;
    shared_->send(std::move(answer));
}

void Responder::reject(std::string error) const {
    if (shared_->used.exchange(true)) return;
    shared_->send(std::unexpected(std::move(error)));
}

bool Responder::answered() const { return shared_->used.load(); }

std::string command_not_found_text(std::string_view name) {
    return "command " + std::string(name) + " not found";
}

}  // namespace orlavine::platform

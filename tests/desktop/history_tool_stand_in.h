#pragma once
// Runs the clipboard history tool stand-in (history_tool_stand_in.cpp) beside
// a test: a process of its own, as such tools are, that fetches the
// clipboard's text a fixed time after each owner change, or once asks and
// gives up before the answer. Stopped by process id with the test.

#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/desktop/processes.h"

extern char** environ;

namespace orlavine::desktop_test {

class HistoryToolStandIn {
public:
    // How it gives up on its request, as the stand-in's usage tells.
    enum class GivesUp { never, drops_window, drops_window_and_ends, ends };

    // Starts it and waits until it watches the clipboard (false from
    // `running` when it did not within 10 s).
    HistoryToolStandIn(std::chrono::milliseconds delay, std::filesystem::path log,
                       GivesUp gives_up = GivesUp::never)
        : log_(std::move(log)), gives_up_(gives_up) {
        std::filesystem::remove(log_);
        const std::string program = ORLAVINE_HISTORY_TOOL_STAND_IN;
        const std::string delay_ms = std::to_string(delay.count());
        std::string how = gives_up == GivesUp::drops_window            ? "drops-window"
                          : gives_up == GivesUp::drops_window_and_ends ? "drops-window-and-ends"
                          : gives_up == GivesUp::ends                  ? "ends"
                                                                       : "";
        std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>(delay_ms.c_str()),
                                const_cast<char*>(log_.c_str())};
        if (!how.empty()) argv.push_back(how.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
            pid_ = 0;
            return;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!(ready_ = !lines().empty()) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~HistoryToolStandIn() {
        if (pid_ > 0) stop_process(pid_);
    }
    HistoryToolStandIn(const HistoryToolStandIn&) = delete;
    HistoryToolStandIn& operator=(const HistoryToolStandIn&) = delete;

    bool running() const { return pid_ > 0 && ready_; }

    // One that gives up: has it ask now and waits up to 10 s until it has
    // given up, and ended too where that is how it gives up.
    bool ask_and_give_up() {
        if (pid_ <= 0 || ::kill(pid_, SIGUSR1) != 0) return false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        auto gave_up = [&] {
            auto all = fetches();
            return std::find(all.begin(), all.end(), "gave up") != all.end();
        };
        while (!gave_up()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (gives_up_ == GivesUp::drops_window) return true;
        while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        pid_ = 0;
        return true;
    }

    // Each fetch so far: "fetched: TEXT" or "refused".
    std::vector<std::string> fetches() const {
        auto all = lines();
        if (!all.empty()) all.erase(all.begin());
        return all;
    }
    bool fetched(const std::string& text) const {
        for (const auto& line : fetches())
            if (line == "fetched: " + text) return true;
        return false;
    }
    std::string fetches_text() const {
        std::string text;
        for (const auto& line : fetches()) text += "[" + line + "] ";
        return text.empty() ? "none" : text;
    }

private:
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::ifstream in(log_);
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

    std::filesystem::path log_;
    GivesUp gives_up_;
    pid_t pid_ = 0;
    bool ready_ = false;
};

}  // namespace orlavine::desktop_test

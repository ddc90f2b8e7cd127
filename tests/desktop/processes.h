#pragma once
// Other processes as the desktop tests see them: a command's output, a child
// stopped, the processes below one of them, and what this process has mapped,
// all through a shell, signals or /proc so that a test needs no helper
// program of its own.

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ios>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace orlavine::desktop_test {

// Runs a shell command; what it wrote on standard output.
inline std::string run_command(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[65536];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

// Ends a child process and reaps it: asked to stop, then killed when it has
// not within two seconds, so that a hung program cannot hold up the test.
inline void stop_process(pid_t pid) {
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 100 && ::waitpid(pid, nullptr, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (::waitpid(pid, nullptr, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

struct Process {
    pid_t pid = 0;
    char state = 0;       // 'Z' for a zombie, which has ended already
    std::string command;  // the name the kernel knows it by
    // When it started, in clock ticks since boot: with the number, who it
    // is. Once a process is gone and reaped its number goes to the next
    // process made, another test's program maybe.
    unsigned long long started = 0;
};

// A process as /proc/<pid>/stat tells it, with its parent; none once it
// has gone (or went while being read).
inline std::optional<std::pair<Process, pid_t>> read_process(pid_t pid) {
    std::string stat;
    try {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        stat.assign(std::istreambuf_iterator<char>(in), {});
    } catch (const std::ios_base::failure&) {
        return std::nullopt;
    }
    // The command sits in parentheses and may hold any character itself.
    auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size()) return std::nullopt;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    // Fields 5 to 21 lie between the parent and the start time.
    std::string skipped;
    for (int field = 5; field <= 21; ++field) rest >> skipped;
    unsigned long long started = 0;
    rest >> started;
    return std::pair{Process{pid, state, stat.substr(open + 1, close - open - 1), started}, parent};
}

// Whether that process (not merely its number) still runs.
inline bool still_running(const Process& process) {
    const auto now = read_process(process.pid);
    return now && now->first.started == process.started && now->first.state != 'Z';
}

// Kills that process if it still runs; never another that took its number.
inline void kill_if_still_running(const Process& process) {
    if (still_running(process)) ::kill(process.pid, SIGKILL);
}

// Every process below `root`, zombies too, parents before their children.
inline std::vector<Process> descendants(pid_t root) {
    std::map<pid_t, std::vector<Process>> children;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (auto read = read_process(std::stoi(name))) children[read->second].push_back(read->first);
    }
    std::vector<Process> found;
    std::vector<pid_t> todo{root};
    while (!todo.empty()) {
        pid_t pid = todo.back();
        todo.pop_back();
        for (const auto& child : children[pid]) {
            found.push_back(child);
            todo.push_back(child.pid);
        }
    }
    return found;
}

// Ends a child process as stop_process does, then waits for the processes it
// had started (a window host and its engine) to end as well, killing those
// left after ten seconds: a window they still show must not be taken for the
// next test's.
inline void stop_process_and_its_own(pid_t pid) {
    const auto own = descendants(pid);
    stop_process(pid);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (const auto& p : own) {
        while (still_running(p) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        kill_if_still_running(p);
    }
}

// The files mapped into this process that `wanted` picks, by file name, each once.
inline std::vector<std::string> mapped_files(const std::function<bool(const std::string&)>& wanted) {
    std::ifstream maps("/proc/self/maps");
    std::vector<std::string> found;
    for (std::string line; std::getline(maps, line);) {
        auto slash = line.rfind('/');
        if (slash == std::string::npos) continue;
        std::string file = line.substr(slash + 1);
        if (wanted(file) && std::ranges::find(found, file) == found.end()) found.push_back(file);
    }
    return found;
}

}  // namespace orlavine::desktop_test

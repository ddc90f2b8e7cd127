#include "core/lib/clock.h"

#include <thread>

namespace orlavine {

namespace {
class SteadyClock final : public Clock {
public:
    time_point now() override { return std::chrono::steady_clock::now(); }
    void sleep_for(duration d) override { std::this_thread::sleep_for(d); }
};
}  // namespace

Clock& steady_clock() {
    static SteadyClock* clock = new SteadyClock();  // never destroyed: threads may outlive main
    return *clock;
}

}  // namespace orlavine

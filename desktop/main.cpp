#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "desktop/app/app_main.h"
#include "platform/linux/backend.h"

int main(int argc, char** argv) {
    pthread_setname_np(pthread_self(), "main");
    orlavine::platform::install(orlavine::platform::linux_backend::make_backend());
    std::vector<std::string> args(argv, argv + argc);
    int code = orlavine::desktop::app_main(args);
    // Other threads may still run: end without static destructors.
    std::fflush(nullptr);
    std::_Exit(code);
}

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "desktop/app/app_main.h"
#include "platform/linux/backend.h"

int main(int argc, char** argv) {
    // The main thread keeps the program's name: on Linux, naming it would
    // rename the whole process in every process list.
    orlavine::platform::install(orlavine::platform::linux_backend::make_backend());
    std::vector<std::string> args(argv, argv + argc);
    int code = orlavine::desktop::app_main(args);
    // Other threads may still run: end without static destructors.
    std::fflush(nullptr);
    std::_Exit(code);
}

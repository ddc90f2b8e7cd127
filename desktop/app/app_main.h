#pragma once

#include <string>
#include <vector>

namespace orlavine::desktop {

// The program's main function; `argv` holds the program path first. Returns
// the process's exit code.
int app_main(const std::vector<std::string>& argv);

}  // namespace orlavine::desktop

// The program itself, built for the end-to-end test: the same entry point as
// the shipped executable, except that it talks to the local fake service named
// by ORLAVINE_TEST_SERVICE_URL and also trusts the throwaway CA in the file
// ORLAVINE_TEST_CA_FILE. Only tests build or run it.
//
// Its windows run in the test build of the window host beside it
// (e2e_windows_main.cpp), which can report where the page's controls are.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/api/builtin_roots.h"
#include "desktop/app/app_main.h"
#include "desktop/base/api_client_builder.h"
#include "platform/linux/backend.h"

int main(int argc, char** argv) {
    if (const char* url = std::getenv("ORLAVINE_TEST_SERVICE_URL")) orlavine::desktop::set_test_service_url(url);
    if (const char* ca_file = std::getenv("ORLAVINE_TEST_CA_FILE")) {
        std::ifstream in(ca_file);
        std::stringstream pem;
        pem << in.rdbuf();
        if (!in || pem.str().empty()) {
            std::fprintf(stderr, "[orlavine] test CA: cannot read %s\n", ca_file);
            return 2;
        }
        orlavine::core::set_test_root_ca(pem.str());
    }
    orlavine::platform::install(orlavine::platform::linux_backend::make_backend());
    std::vector<std::string> args(argv, argv + argc);
    int code = orlavine::desktop::app_main(args);
    std::fflush(nullptr);
    std::_Exit(code);
}

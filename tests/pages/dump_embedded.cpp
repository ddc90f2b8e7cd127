// Writes the program's embedded page files out for the page tests, exactly as
// the program serves them: <out>/files/<path> with each file's bytes,
// <out>/types.json from path to content type, and <out>/policy.txt with the
// content security policy the program sends with every page.
//
// usage: page_files_dump OUT_DIR

#include <filesystem>
#include <fstream>
#include <iostream>

#include <nlohmann/json.hpp>

#include "core/embed/embedded_files.h"
#include "desktop/windows/app_context.h"

namespace fs = std::filesystem;
using namespace orlavine;

namespace {

void write(const fs::path& file, std::string_view bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: page_files_dump OUT_DIR\n";
        return 2;
    }
    try {
        fs::path out = argv[1];
        fs::remove_all(out);
        auto files = desktop::ui_files();
        nlohmann::json types = nlohmann::json::object();
        for (const auto& entry : files.list()) {
            std::string path(entry.path);
            auto bytes = files.look_up(path);
            if (!bytes) throw std::runtime_error("the embedded file " + path + " does not unpack");
            write(out / "files" / path.substr(1), *bytes);
            types[path] = std::string(core::mime_type(path));
        }
        write(out / "types.json", types.dump());
        write(out / "policy.txt", desktop::content_security_policy());
    } catch (const std::exception& e) {
        std::cerr << "[orlavine] page files: " << e.what() << "\n";
        return 1;
    }
    return 0;
}

#pragma once
// A temporary folder for one test: made when constructed, removed with all it
// holds when destroyed. A folder that cannot be made fails the test at once,
// so that no test goes on working in a folder that is not its own.

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include <gtest/gtest.h>

namespace orlavine::test_support {

class TempDir {
public:
    explicit TempDir(std::string_view prefix = "orlavine-test") {
        std::error_code ec;
        std::filesystem::path base = std::filesystem::temp_directory_path(ec);
        if (ec) base = "/tmp";
        std::string pattern = (base / (std::string(prefix) + "-XXXXXX")).string();
        if (!::mkdtemp(pattern.data())) {
            std::string text = "cannot make a temporary folder " + pattern + ": " + std::strerror(errno);
            ADD_FAILURE() << text;
            // Ends the test (GoogleTest reports the exception) instead of
            // letting it run on without a folder.
            throw std::runtime_error(text);
        }
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace orlavine::test_support

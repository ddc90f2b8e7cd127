#pragma once
// Services that exist only on Windows: package identity, activation, running
// the uninstaller of a copy installed from the website. Other systems answer with
// stand-ins ("not packaged", "no copy"), but the callers' logic is the same
// everywhere and is tested against fakes.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace orlavine::platform {

// The activation kind reported when the start-up task launched a packaged app.
inline constexpr std::uint32_t kActivationStartupTask = 1020;

class WindowsGlue {
public:
    virtual ~WindowsGlue() = default;
    // The package full name of this process, or none when it has no package identity.
    virtual std::optional<std::string> package_full_name() = 0;
    // The activation kind of this launch (packaged runs only).
    virtual std::expected<std::uint32_t, std::string> activation_kind() = 0;
    // Starts a program with the given arguments and waits, without a time
    // limit, until it ends; gives its exit code or the error of starting it.
    virtual std::expected<int, std::string> run_and_wait(const std::filesystem::path& program,
                                                         const std::vector<std::string>& args) = 0;

    // The current user's registry. Key paths are relative to HKEY_CURRENT_USER
    // and use backslashes; texts are UTF-8.
    //
    // Opens the key for reading and lists its subkeys from index 0 upward,
    // ending at the first index that fails (the end, or a name longer than
    // 255 units); an error when the key cannot be opened.
    virtual std::expected<std::vector<std::string>, std::string> registry_subkeys(const std::string& key) = 0;
    // A string value of at most 1023 units; an error when the key or value is
    // missing, longer, or not a string.
    virtual std::expected<std::string, std::string> registry_string(const std::string& key,
                                                                    const std::string& value) = 0;
    // Opens the key with the right to set values and writes a DWORD.
    virtual std::expected<void, std::string> set_registry_dword(const std::string& key, const std::string& value,
                                                                std::uint32_t data) = 0;
};

}  // namespace orlavine::platform

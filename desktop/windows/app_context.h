#pragma once
// The program's fixed description for the shell: identity, the policy of its
// pages, what the settings window may do in the shell, the window icon, and
// the embedded files of ui/.

#include <optional>
#include <string>
#include <vector>

#include "core/embed/embedded_files.h"
#include "platform/shell.h"

namespace orlavine::desktop {

inline constexpr const char* kProductName = "Orlavine";
inline constexpr const char* kExecutableName = "orlavine";
inline constexpr const char* kVersion = ORLAVINE_VERSION;
inline constexpr const char* kIdentifier = "app.orlavine.desktop";

struct Capability {
    std::string identifier;
    std::string description;
    std::vector<std::string> windows;
    bool close_window = false;
    bool start_dragging = false;
};

struct AppContext {
    std::string product_name;
    std::string executable_name;
    std::string version;
    std::string identifier;
    std::string content_security_policy;
    Capability capability;
    std::optional<std::string> window_icon_png;
    core::EmbeddedFiles files;
};

// The policy sent with every page. Only the program's own files run and
// style the pages; images may also be data URLs and account pictures.
std::string content_security_policy();

// The table of every file under ui/, made at build time.
core::EmbeddedFiles ui_files();

// Built once per run on the descriptor thread.
AppContext build_app_context(core::EmbeddedFiles files);

// What the shell needs of the descriptor.
platform::ShellConfig shell_config(const AppContext& context);

}  // namespace orlavine::desktop

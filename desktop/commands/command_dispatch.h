#pragma once
// Where a page's command arrives: the name is matched exactly against the
// command table, the arguments are decoded by the command's declaration, and
// the command runs on the event-loop thread (synchronous) or on the blocking
// pool (asynchronous); its answer or error text goes back to the page.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/commands/blocking_pool.h"
#include "platform/shell.h"

namespace orlavine::desktop {

enum class ArgType { Text, OptionalText, Bool, Object, OptionalNumber };

struct ArgDecl {
    std::string_view name;
    ArgType type;
    std::uint64_t default_number = 0;  // OptionalNumber when null or absent
};

enum class ExecKind { Sync, Async };

// The decoded arguments of one call; asking for a name the command does not
// declare, or as another type, is a programming error.
class CommandArgs {
public:
    using Value = std::variant<std::string, std::optional<std::string>, bool, nlohmann::json, std::uint64_t>;

    const std::string& text(std::string_view name) const;
    const std::optional<std::string>& optional_text(std::string_view name) const;
    bool flag(std::string_view name) const;
    const nlohmann::json& object(std::string_view name) const;
    std::uint64_t number(std::string_view name) const;
    // The label of the window whose page made the call.
    const std::string& caller() const { return caller_; }

    void set(std::string_view name, Value value);
    void set_caller(std::string window) { caller_ = std::move(window); }

private:
    const Value& get(std::string_view name) const;
    std::map<std::string, Value, std::less<>> values_;
    std::string caller_;
};

using CommandResult = std::expected<nlohmann::json, std::string>;
using CommandRun = std::function<CommandResult(const CommandArgs& args)>;

struct CommandDecl {
    std::string_view name;
    std::vector<ArgDecl> args;
    ExecKind kind;
    // Empty while the command is not built: the call is then not handled.
    CommandRun run;
};

// Decodes in declaration order; the first bad argument refuses the call with
// a text that names it and the command. Undeclared members are ignored.
std::expected<CommandArgs, std::string> decode_args(const CommandDecl& command, const nlohmann::json& args);

// Handles one call against `table`; false when the name is not a built command.
bool dispatch(std::span<const CommandDecl> table, platform::CommandCall& call, BlockingPool& pool);

// The program's handler of the pages' commands.
bool invoke_handler(platform::CommandCall& call);

}  // namespace orlavine::desktop

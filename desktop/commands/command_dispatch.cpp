/*
 * Turns a page's command call into a typed run. dispatch finds the command by name, and
 * decode_args checks each declared argument against its ArgType to build a CommandArgs. The
 * command then runs either on the calling thread or as a job on the BlockingPool. Every path that
 * returns true answers the responder once, by resolve or reject. Reading an undeclared name, or
 * reading a value as another type, stops the program.
 */
#include "desktop/commands/command_dispatch.h"

#include "core/lib/fatal.h"
#include "desktop/commands/command_table.h"

namespace orlavine::desktop {

namespace {

// Phrases each type for the "must be" error; the final empty return covers only a value outside
// the enum.
const char* expected_text(ArgType type) {
    switch (type) {
    case ArgType::Text:
        return "a text";
    case ArgType::OptionalText:
        return "a text or null";
    case ArgType::Bool:
        return "true or false";
    case ArgType::Object:
        return "an object";
    case ArgType::OptionalNumber:
        return "a whole number of zero or more, or null";
    }
    return "";
}

// Gives the typed value, or none to reject it. A missing key and a JSON null both count as absent,
// and only the optional types accept absent. For OptionalText, null gives an empty optional, while
// 3 is rejected because it is not a string.
std::optional<CommandArgs::Value> accept(const ArgDecl& decl, const nlohmann::json* value) {
    bool absent = value == nullptr || value->is_null();
    switch (decl.type) {
    case ArgType::Text:
        if (!absent && value->is_string()) return value->get<std::string>();
        return std::nullopt;
    case ArgType::OptionalText:
        if (absent) return std::optional<std::string>{};
        if (value->is_string()) return std::optional<std::string>{value->get<std::string>()};
        return std::nullopt;
    case ArgType::Bool:
        if (!absent && value->is_boolean()) return value->get<bool>();
        return std::nullopt;
    case ArgType::Object:
        if (!absent && value->is_object()) return *value;
        return std::nullopt;
    case ArgType::OptionalNumber:
        // For example, an absent value takes the declaration's default, 5 is taken as it is, and
        // -1 and 2.5 are rejected.
        if (absent) return decl.default_number;
        if (value->is_number_unsigned()) return value->get<std::uint64_t>();
        // A page's number may arrive signed although it is not negative.
        if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
            return static_cast<std::uint64_t>(value->get<std::int64_t>());
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

// An undeclared name means the command's code and its declaration disagree, so it stops the
// program rather than failing the call.
const CommandArgs::Value& CommandArgs::get(std::string_view name) const {
    auto it = values_.find(name);
    if (it == values_.end()) fatal("command argument " + std::string(name) + " not declared");
    return it->second;
}

template <typename T>
static const T& as(const CommandArgs::Value& value, std::string_view name) {
    auto* held = std::get_if<T>(&value);
    if (!held) fatal("command argument " + std::string(name) + " read as another type");
    return *held;
}

const std::string& CommandArgs::text(std::string_view name) const { return as<std::string>(get(name), name); }
const std::optional<std::string>& CommandArgs::optional_text(std::string_view name) const {
    return as<std::optional<std::string>>(get(name), name);
}
bool CommandArgs::flag(std::string_view name) const { return as<bool>(get(name), name); }
const nlohmann::json& CommandArgs::object(std::string_view name) const { return as<nlohmann::json>(get(name), name); }
std::uint64_t CommandArgs::number(std::string_view name) const { return as<std::uint64_t>(get(name), name); }

void CommandArgs::set(std::string_view name, Value value) { values_.insert_or_assign(std::string(name), std::move(value)); }

// Checks the declarations in table order and stops at the first bad one. When args is not an
// object, every argument counts as missing. A present null is reported by type, so an email Text
// argument set to null fails with "invalid argument email of command X: it must be a text".
std::expected<CommandArgs, std::string> decode_args(const CommandDecl& command, const nlohmann::json& args) {
    CommandArgs decoded;
    for (const auto& decl : command.args) {
        const nlohmann::json* value = nullptr;
        if (args.is_object()) {
            auto it = args.find(decl.name);
            if (it != args.end()) value = &*it;
        }
        auto accepted = accept(decl, value);
        if (!accepted) {
            std::string problem = value == nullptr ? "is missing" : std::string("must be ") + expected_text(decl.type);
            return std::unexpected("invalid argument " + std::string(decl.name) + " of command " +
                                   std::string(command.name) + ": it " + problem);
        }
        decoded.set(decl.name, std::move(*accepted));
    }
    return decoded;
}

namespace {

void answer(const platform::Responder& responder, CommandResult result) {
    if (result) {
        responder.resolve(std::move(*result));
    } else {
        responder.reject(std::move(result.error()));
    }
}

}  // namespace

// The scan keeps the last entry with the call's name. An unknown name, or an entry without run,
// gives false and leaves the responder unanswered.
bool dispatch(std::span<const CommandDecl> table, platform::CommandCall& call, BlockingPool& pool) {
    const CommandDecl* command = nullptr;
    for (const auto& candidate : table)
        if (candidate.name == call.name) command = &candidate;
    if (!command || !command->run) return false;

    auto args = decode_args(*command, call.args);
    if (!args) {
        call.responder.reject(args.error());
        return true;
    }
    args->set_caller(call.window);
    if (command->kind == ExecKind::Sync) {
        answer(call.responder, command->run(*args));
        return true;
    }
    // The job holds its own copies of run and the responder and the moved arguments, so it does
    // not depend on call after dispatch returns.
    pool.submit([run = command->run, args = std::move(*args), responder = call.responder] {
        CommandResult result;
        // Only the pool path catches exceptions; an exception thrown by a synchronous command
        // leaves dispatch.
        try {
            result = run(args);
        } catch (...) {
            // The blocking work ended abnormally: no answer of its own.
            responder.reject("worker thread");
            return;
        }
        answer(responder, std::move(result));
    });
    return true;
}

// Binds the program's command table and pool.
bool invoke_handler(platform::CommandCall& call) { return dispatch(command_table(), call, command_pool()); }

}  // namespace orlavine::desktop

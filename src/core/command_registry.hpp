// Bodies registered by the command areas, looked up by the dispatcher.
#pragma once
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/command.hpp"

namespace quillora {

struct CommandRegistry {
    static CommandRegistry& get();
    std::mutex mutex;
    std::unordered_map<std::string, AsyncBody> async_bodies;
    std::unordered_map<std::string, InlineBody> inline_bodies;
    std::vector<CommandSpec> interface_specs;
    std::vector<CommandSpec> internal_specs;
    // Set when the tables are first read: a command declared after that would be missed.
    bool tables_fixed = false;
};

}  // namespace quillora

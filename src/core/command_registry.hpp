// Bodies registered by the command areas, looked up by the dispatcher.
#pragma once
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/command.hpp"

namespace quillora {

struct CommandRegistry {
    static CommandRegistry& get();
    std::mutex mutex;
    std::unordered_map<std::string, AsyncBody> async_bodies;
    std::unordered_map<std::string, InlineBody> inline_bodies;
    std::unordered_map<std::string, RecordCheck> record_checks;
    std::unordered_map<std::string, RecordLocalPaths> record_local_paths;
};

}  // namespace quillora

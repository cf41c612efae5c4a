// The argument records several commands share: a session, a path on it, one or more local paths.
#pragma once
#include <optional>
#include <string>

#include "core/arg_record.hpp"

namespace quillora {

struct SessionArgs {
    std::string sessionId;
};
BOOST_DESCRIBE_STRUCT(SessionArgs, (), (sessionId))

// Every session, or only the one named.
struct SessionFilterArgs {
    std::optional<std::string> sessionId;
};
BOOST_DESCRIBE_STRUCT(SessionFilterArgs, (), (sessionId))

struct SessionPathArgs {
    std::string sessionId;
    std::string path;
};
BOOST_DESCRIBE_STRUCT(SessionPathArgs, (), (sessionId, path))

struct LocalPathArgs {
    LocalPath path;
};
BOOST_DESCRIBE_STRUCT(LocalPathArgs, (), (path))

struct LocalPathsArgs {
    LocalPaths paths;
};
BOOST_DESCRIBE_STRUCT(LocalPathsArgs, (), (paths))

}  // namespace quillora

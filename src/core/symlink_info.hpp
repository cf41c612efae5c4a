// Where a link finally leads, answered by both panes' link resolution.
#pragma once
#include <string>

#include "core/json.hpp"

namespace quillora {

inline constexpr const char* kEmptySymlinkPath = "Empty symlink path";

struct SymlinkInfo {
    std::string resolved_path;
    bool is_dir = false;
};
BOOST_DESCRIBE_STRUCT(SymlinkInfo, (), (resolved_path, is_dir))

}  // namespace quillora

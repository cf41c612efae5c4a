// Whether a transfer's destination already exists, with its size and time, for both panes.
#pragma once
#include <cstdint>

#include "core/json.hpp"

namespace quillora {

struct ConflictInfo {
    bool exists = false;
    std::uint64_t size = 0;      // 0 when not found or not given
    std::uint64_t modified = 0;  // seconds since 1970; 0 when not found, not given or earlier
};
BOOST_DESCRIBE_STRUCT(ConflictInfo, (), (exists, size, modified))

}  // namespace quillora

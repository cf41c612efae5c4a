// Random version-4 UUIDs in hyphenated lower case, for session and request ids.
#pragma once
#include <string>

namespace quillora {

std::string new_uuid_v4();

}  // namespace quillora

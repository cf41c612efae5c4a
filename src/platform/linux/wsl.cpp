/*
 * Gives an empty list, as Linux has no WSL distributions.
 */
#include "platform/wsl.hpp"

namespace quillora::platform {

std::vector<std::string> list_wsl_distributions() { return {}; }

}  // namespace quillora::platform

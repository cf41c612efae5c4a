#include "webext/navigation.hpp"

namespace quillora::shell {

bool is_own_page(std::string_view uri) {
    if (!uri.starts_with(kPageOrigin)) return false;
    std::string_view rest = uri.substr(kPageOrigin.size());
    // "quillora://localhost.evil" or "quillora://localhost:1" is another origin.
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

bool navigation_allowed(std::string_view uri) {
    if (is_own_page(uri)) return true;
    if (uri == "about:blank" || uri == "about:srcdoc") return true;
    // Frames the page fills itself (previews); they never get the bridge.
    if (uri.starts_with("blob:")) return is_own_page(uri.substr(5));
    return uri.starts_with("data:");
}

}  // namespace quillora::shell

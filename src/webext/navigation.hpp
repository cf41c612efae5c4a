// Which addresses the web view may show: only our own pages (and the inert local documents a page
// makes itself). Only our own top-level page reaches the bridge.
#pragma once
#include <string_view>

namespace quillora::shell {

// The origin the page is served from.
inline constexpr std::string_view kPageOrigin = "quillora://localhost";

// True for quillora://localhost and any path below it.
bool is_own_page(std::string_view uri);

// True when a navigation to uri may go ahead.
bool navigation_allowed(std::string_view uri);

}  // namespace quillora::shell

// The HTTPS client of the update check and download: libcurl, https only (redirects too), the
// system's certificate store, one overall time-out for the whole exchange.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace quillora {

struct HttpResponseHead {
    long status = 0;
    std::optional<std::uint64_t> content_length;
};

struct HttpHandlers {
    // The final response's status and headers have arrived; false stops the exchange there.
    std::function<bool(const HttpResponseHead&)> on_head;
    // A piece of the body; false stops the exchange.
    std::function<bool(std::string_view)> on_body;
    // Asked while the exchange runs, also while nothing arrives; false stops it.
    std::function<bool()> keep_going;
};

struct HttpOutcome {
    // Set once the final response's headers were read: "no answer" has none.
    std::optional<HttpResponseHead> head;
    // The client's description of what went wrong, when the exchange did not complete.
    std::optional<std::string> error;
    // The exchange ended because a handler said so.
    bool stopped = false;
};

class UpdateHttpClient {
public:
    UpdateHttpClient(UpdateHttpClient&&) noexcept;
    UpdateHttpClient& operator=(UpdateHttpClient&&) noexcept;
    ~UpdateHttpClient();

    // GET, blocking until the exchange ends; the handlers run on the calling thread.
    HttpOutcome get(const std::string& url, const std::vector<std::string>& headers, const HttpHandlers& handlers);

private:
    friend Result<UpdateHttpClient> build_update_client(std::uint64_t timeout_seconds, std::string_view version);
    struct Handle;
    explicit UpdateHttpClient(std::unique_ptr<Handle> handle);
    std::unique_ptr<Handle> handle_;
};

// "Quillora/{version} (linux; x86_64)".
std::string update_user_agent(std::string_view version);

// A client whose every exchange ends after `timeout_seconds`; or "Failed to initialize HTTP client: {}".
Result<UpdateHttpClient> build_update_client(std::uint64_t timeout_seconds, std::string_view version);

}  // namespace quillora

/*
 * Runs blocking HTTPS GETs over a libcurl that is loaded on demand and initialised once per
 * process. Building a client creates one easy handle and sets the options that hold for its whole
 * life; each get() then adds the address, headers and callbacks of one exchange. The callbacks
 * share an Exchange on get()'s stack, which tracks the response being read and passes only the
 * final one to the handlers. A handler that answers false makes libcurl abort, and the outcome
 * reports that as a stop, not as an error.
 */
#include "updater/http_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <charconv>
#include <cstdlib>
#include <mutex>

#include "core/text.hpp"
#include "core/on_demand.hpp"
#include "updater/settings.hpp"

namespace quillora {
namespace {

// libcurl, loaded by the first exchange: linked, it and the chain below it (GnuTLS, Kerberos, LDAP,
// RTMP, ...) would be mapped, relocated and initialised by every start, while only an update check
// or download uses it.
struct CurlLibrary {
    OnDemandLibrary library{"libcurl.so.4"};
    QUILLORA_ON_DEMAND(global_init, curl_global_init);
    QUILLORA_ON_DEMAND(easy_init, curl_easy_init);
    QUILLORA_ON_DEMAND(easy_cleanup, curl_easy_cleanup);
    QUILLORA_ON_DEMAND(easy_setopt, curl_easy_setopt);
    QUILLORA_ON_DEMAND(easy_perform, curl_easy_perform);
    QUILLORA_ON_DEMAND(easy_strerror, curl_easy_strerror);
    QUILLORA_ON_DEMAND(slist_append, curl_slist_append);
    QUILLORA_ON_DEMAND(slist_free_all, curl_slist_free_all);
};

// Constructed once, on the first call, even when threads race for it. build_update_client checks
// library.ok() before it uses an entry.
const CurlLibrary& curl_library() {
    static const CurlLibrary loaded;
    return loaded;
}

bool is_followed_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What one GET has seen so far; the curl callbacks share it.
struct Exchange {
    explicit Exchange(const HttpHandlers& h) : handlers(h) {}
    // Borrowed from get()'s caller, so it is valid only while that call runs.
    const HttpHandlers& handlers;
    long status = 0;
    bool has_location = false;
    bool chunked = false;
    std::optional<std::uint64_t> content_length;
    // Stays empty through interim and followed redirect responses, and on_body drops bytes while
    // it is empty.
    std::optional<HttpResponseHead> head;
    // Tells a handler's refusal apart from a transfer failure, since libcurl returns an error code
    // for both.
    bool stopped = false;
};

// Without a colon, find() gives npos and npos + 1 wraps to 0, so the whole line would be kept.
std::string_view header_value(std::string_view line) {
    line.remove_prefix(line.find(':') + 1);
    return trim_unicode_space(line);
}

// Each response (interim, redirect or final) arrives as a status line, headers and a blank line.
size_t on_header(char* data, size_t, size_t size, void* user) {
    auto& ex = *static_cast<Exchange*>(user);
    // libcurl hands over one complete header line per call, with no terminating zero, so the
    // length must come from size.
    const std::string_view line(data, size);
    if (line.starts_with("HTTP/")) {
        // A status line opens a new response; a redirect's length or location must not carry over
        // to the one after it.
        ex.status = 0;
        ex.has_location = ex.chunked = false;
        ex.content_length.reset();
        // "HTTP/1.1 200 OK" leaves "200 OK", and from_chars stops at the space with 200. With no
        // space the rest is empty and the status stays 0, which counts as not final below.
        const std::string_view rest =
            line.substr(line.find(' ') == std::string_view::npos ? line.size() : line.find(' ') + 1);
        std::from_chars(rest.data(), rest.data() + rest.size(), ex.status);
        return size;
    }
    const std::string lower = ascii_lower(line);
    if (lower.starts_with("location:")) {
        ex.has_location = true;
    } else if (lower.starts_with("transfer-encoding:")) {
        ex.chunked = lower.find("chunked") != std::string::npos;
    } else if (lower.starts_with("content-length:")) {
        const std::string_view value = header_value(line);
        std::uint64_t n = 0;
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
        // The whole value must be a number that fits 64 bits; "12a" or an overflow leaves the
        // length unknown.
        if (ec == std::errc() && end == value.data() + value.size() && !value.empty()) ex.content_length = n;
    } else if (trim_unicode_space(line).empty()) {
        // A 100 before a 200 is interim, and a redirect with a location is about to be followed,
        // so neither is the answer. A redirect without a location is final.
        if (ex.status < 200 || (is_followed_redirect(ex.status) && ex.has_location)) return size;
        // HTTP lets chunked encoding override Content-Length, so the length is then reported as
        // unknown.
        ex.head = HttpResponseHead{ex.status, ex.chunked ? std::nullopt : ex.content_length};
        if (ex.handlers.on_head && !ex.handlers.on_head(*ex.head)) {
            ex.stopped = true;
            // A count other than size makes libcurl abort the transfer.
            return 0;
        }
    }
    return size;
}

size_t on_body(char* data, size_t, size_t size, void* user) {
    auto& ex = *static_cast<Exchange*>(user);
    // Claims the bytes as consumed, because a smaller count would end the exchange.
    if (!ex.head || !ex.handlers.on_body) return size;
    if (!ex.handlers.on_body(std::string_view(data, size))) {
        ex.stopped = true;
        return 0;
    }
    return size;
}

// libcurl calls this often while data flows and about once a second while it does not.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& ex = *static_cast<Exchange*>(user);
    if (ex.handlers.keep_going && !ex.handlers.keep_going()) {
        ex.stopped = true;
        return 1;
    }
    return 0;
}

// Must succeed before an easy handle is created. The result is kept, so a failure is repeated to
// later callers and not retried.
CURLcode global_init() {
    static std::once_flag once;
    static CURLcode code = CURLE_OK;
    std::call_once(once, [] { code = curl_library().global_init(CURL_GLOBAL_DEFAULT); });
    return code;
}

// An empty variable counts as unset.
const char* env_text(const char* name) {
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}

}  // namespace

// Owns the easy handle and the buffer libcurl writes error text into. It lives on the heap so that
// the buffer's address, which libcurl keeps, stays the same when the client is moved.
struct UpdateHttpClient::Handle {
    CURL* curl = nullptr;
    char error[CURL_ERROR_SIZE] = "";
    ~Handle() {
        if (curl) curl_library().easy_cleanup(curl);
    }
};

UpdateHttpClient::UpdateHttpClient(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
// The moves and the destructor are defaulted here because unique_ptr can delete a Handle only
// where that type is complete.
UpdateHttpClient::UpdateHttpClient(UpdateHttpClient&&) noexcept = default;
UpdateHttpClient& UpdateHttpClient::operator=(UpdateHttpClient&&) noexcept = default;
UpdateHttpClient::~UpdateHttpClient() = default;

std::string update_user_agent(std::string_view version) {
    return fmt::format("Quillora/{} ({}; {})", version, kUpdatePlatform, kUpdateArch);
}

Result<UpdateHttpClient> build_update_client(std::uint64_t timeout_seconds, std::string_view version) {
    auto failed = [](std::string_view why) { return fail(fmt::format("Failed to initialize HTTP client: {}", why)); };
    const CurlLibrary& lib = curl_library();
    if (!lib.library.ok()) return failed(lib.library.error());
    if (CURLcode code = global_init(); code != CURLE_OK) return failed(lib.easy_strerror(code));
    auto handle = std::make_unique<UpdateHttpClient::Handle>();
    handle->curl = lib.easy_init();
    if (!handle->curl) return failed("could not create a transfer handle");
    CURL* c = handle->curl;
    const std::string agent = update_user_agent(version);
    // Capped so that the cast fits a long: 5,000,000 becomes 1,000,000. Zero passes through, and
    // libcurl takes it as no time limit.
    const long timeout = timeout_seconds > 1'000'000 ? 1'000'000L : static_cast<long>(timeout_seconds);
    CURLcode code = CURLE_OK;
    // The first failure stays in code and later options are skipped, so the single check at the
    // end reports the option that failed first.
    auto set = [&](CURLoption option, auto value) {
        if (code == CURLE_OK) code = lib.easy_setopt(c, option, value);
    };
    set(CURLOPT_ERRORBUFFER, handle->error);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_PROTOCOLS_STR, "https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, 10L);
    set(CURLOPT_TIMEOUT, timeout);
    set(CURLOPT_USERAGENT, agent.c_str());  // copied by libcurl
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_NOPROGRESS, 0L);
    // The system store, or the one SSL_CERT_FILE / SSL_CERT_DIR name, as for every OpenSSL client here.
    if (const char* file = env_text("SSL_CERT_FILE")) set(CURLOPT_CAINFO, file);
    if (const char* dir = env_text("SSL_CERT_DIR")) set(CURLOPT_CAPATH, dir);
    if (code != CURLE_OK) return failed(lib.easy_strerror(code));
    return UpdateHttpClient(std::move(handle));
}

// One easy handle serves successive calls, so calls on the same client must not overlap. A
// moved-from client has no handle and must not be used.
HttpOutcome UpdateHttpClient::get(const std::string& url, const std::vector<std::string>& headers,
                                  const HttpHandlers& handlers) {
    const CurlLibrary& lib = curl_library();
    CURL* c = handle_->curl;
    Exchange ex(handlers);
    curl_slist* list = nullptr;
    for (const auto& header : headers) list = lib.slist_append(list, header.c_str());
    // Clears the previous exchange's text, which would otherwise be reported for a failure that
    // writes none.
    handle_->error[0] = '\0';
    lib.easy_setopt(c, CURLOPT_URL, url.c_str());
    lib.easy_setopt(c, CURLOPT_HTTPGET, 1L);
    lib.easy_setopt(c, CURLOPT_HTTPHEADER, list);
    lib.easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    // The data pointers refer to this call's ex, so each call has to set them again before it
    // performs.
    lib.easy_setopt(c, CURLOPT_HEADERDATA, &ex);
    lib.easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    lib.easy_setopt(c, CURLOPT_WRITEDATA, &ex);
    lib.easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    lib.easy_setopt(c, CURLOPT_XFERINFODATA, &ex);
    const CURLcode code = lib.easy_perform(c);
    // libcurl keeps the list's pointer without copying the list, so it is detached before the list
    // is freed.
    lib.easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
    lib.slist_free_all(list);

    HttpOutcome outcome;
    // Can be set together with an error, as when the connection breaks in the middle of the body.
    outcome.head = ex.head;
    outcome.stopped = ex.stopped;
    // The buffer's text is more specific; the generic text for the code stands in when it is
    // empty.
    if (code != CURLE_OK && !ex.stopped)
        outcome.error = handle_->error[0] ? std::string(handle_->error) : std::string(lib.easy_strerror(code));
    return outcome;
}

}  // namespace quillora

#include "shell/reply_context.hpp"

namespace quillora::shell {

ReplyContext::ReplyContext(Fetch fetch, Clock clock) : fetch_(std::move(fetch)), clock_(std::move(clock)) {}

ReplyContext::~ReplyContext() {
    if (quiet_source_) g_source_remove(quiet_source_);
    if (js_) g_object_unref(js_);
}

bool ReplyContext::trusted() const { return js_ && clock_() - used_at_ < kTrustedFor; }

void ReplyContext::use(JSCContext* js) {
    if (js != js_) {
        if (js) g_object_ref(js);
        if (js_) g_object_unref(js_);
        js_ = js;
    }
    used_at_ = clock_();
    // Holding a context WebKit has dropped keeps a whole engine alive.
    if (js_ && !quiet_source_) quiet_source_ = g_timeout_add_seconds(kTrustedFor / G_USEC_PER_SEC, on_quiet, this);
}

gboolean ReplyContext::on_quiet(gpointer self) {
    auto* contexts = static_cast<ReplyContext*>(self);
    if (contexts->trusted()) return G_SOURCE_CONTINUE;
    contexts->quiet_source_ = 0;
    if (contexts->js_) g_object_unref(contexts->js_);
    contexts->js_ = nullptr;
    return G_SOURCE_REMOVE;
}

void ReplyContext::seen(JSCContext* js) {
    use(js);
    run_waiting();
}

void ReplyContext::answer(Answer answer) {
    waiting_.push_back(std::move(answer));
    if (trusted()) return run_waiting();
    if (fetching_) return;
    fetching_ = true;
    fetch_([this](JSCContext* js) {
        fetching_ = false;
        if (js) return seen(js);
        // No script runs in the page (it is gone): nothing can be answered in a context.
        auto waiting = std::move(waiting_);
        waiting_.clear();
        for (auto& a : waiting) a(nullptr);
    });
}

void ReplyContext::run_waiting() {
    if (!trusted()) return;
    auto waiting = std::move(waiting_);
    waiting_.clear();
    for (auto& a : waiting) {
        a(js_);
        // Copying the answer out was a use of the same context.
        used_at_ = clock_();
    }
}

}  // namespace quillora::shell

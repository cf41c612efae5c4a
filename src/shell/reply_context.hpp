// The JS context that answers to the page's calls are made in. WebKit copies an answer out with
// the context it currently shares among all script messages, whatever context the answer was made
// in, and drops that context after 10 s without use for a new one. An answer made in a dropped
// context crosses engines: its text lands in the new engine's table of unique strings, which
// frees it a second time later and aborts the process. So an answer is made in the context WebKit
// handed over last while that is surely still its own, and after a quiet spell in the context of
// a script result fetched for the purpose. Main thread only.
#pragma once
#include <jsc/jsc.h>

#include <functional>
#include <vector>

namespace quillora::shell {

class ReplyContext {
public:
    // Gets `done` called with the context of a value WebKit has just made, or with nullptr.
    using Fetch = std::function<void(std::function<void(JSCContext*)> done)>;
    // Makes and returns an answer in `js`; nullptr when no context could be had.
    using Answer = std::function<void(JSCContext* js)>;
    using Clock = std::function<gint64()>;  // microseconds, monotonic
    // Half of WebKit's idle limit: a context used this recently is still WebKit's.
    static constexpr gint64 kTrustedFor = 5 * G_USEC_PER_SEC;

    explicit ReplyContext(Fetch fetch, Clock clock = g_get_monotonic_time);
    ~ReplyContext();
    ReplyContext(const ReplyContext&) = delete;
    ReplyContext& operator=(const ReplyContext&) = delete;

    // A page message arrived made in `js`: WebKit's context at this moment.
    void seen(JSCContext* js);
    // Runs `answer` in a context WebKit still uses: now, or once one is fetched. Answers keep
    // their order.
    void answer(Answer answer);
    // True when an answer given now is made at once, not after a fetch.
    bool answers_now() const { return trusted() && waiting_.empty(); }

private:
    void use(JSCContext* js);
    void run_waiting();
    bool trusted() const;
    static gboolean on_quiet(gpointer self);

    Fetch fetch_;
    Clock clock_;
    JSCContext* js_ = nullptr;
    gint64 used_at_ = 0;
    bool fetching_ = false;
    std::vector<Answer> waiting_;
    guint quiet_source_ = 0;  // lets an idle context go
};

}  // namespace quillora::shell

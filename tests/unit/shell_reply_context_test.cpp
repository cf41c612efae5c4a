// Which JS context the page's answers are made in: the one of the latest message while WebKit
// surely still uses it, else one fetched from WebKit first; answers keep their order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/reply_context.hpp"

namespace quillora::shell {
namespace {

constexpr gint64 kSecond = G_USEC_PER_SEC;

// Plays WebKit and the clock: fetch requests are queued until a test answers them, and time moves
// only when a test adds to now, so ages are exact.
struct Contexts {
    gint64 now = 100 * kSecond;
    std::vector<std::function<void(JSCContext*)>> fetches;  // asked of WebKit, not yet answered
    std::vector<std::pair<std::string, JSCContext*>> answered;
    ReplyContext contexts{[this](std::function<void(JSCContext*)> done) { fetches.push_back(std::move(done)); },
                          [this] { return now; }};
    JSCContext* first = jsc_context_new();
    JSCContext* second = jsc_context_new();

    ~Contexts() {
        g_object_unref(first);
        g_object_unref(second);
    }
    // The name is copied into the callback because the answer may run long after this call
    // returns.
    void answer(std::string name) {
        contexts.answer([this, name](JSCContext* js) { answered.emplace_back(name, js); });
    }
    void fetched(std::size_t i, JSCContext* js) { fetches.at(i)(js); }
};

using Answered = std::vector<std::pair<std::string, JSCContext*>>;

TEST(ShellReplyContext, AnswersAtOnceInTheLatestMessagesContextWhileItIsRecent) {
    Contexts c;
    c.contexts.seen(c.first);
    c.answer("a");
    c.now += 4 * kSecond;
    c.contexts.seen(c.second);
    c.answer("b");
    // Each answer is a use of the context as well: answers 4 s apart never need a fetch.
    for (const char* name : {"c", "d", "e"}) {
        // The second context was seen at 104 s and these answers come at 108, 112 and 116 s. The
        // last is 12 s after the message, longer than the 11 s that counts as quiet below, so it
        // passes only because each answer renews the trust.
        c.now += 4 * kSecond;
        c.answer(name);
    }
    EXPECT_EQ(c.answered,
              (Answered{{"a", c.first}, {"b", c.second}, {"c", c.second}, {"d", c.second}, {"e", c.second}}));
    EXPECT_TRUE(c.fetches.empty());
}

TEST(ShellReplyContext, AfterAQuietSpellAnswersWaitForOneFetchAndKeepTheirOrder) {
    // kTrustedFor itself is in the list because the limit is exclusive: at exactly that age the
    // context is no longer used.
    for (gint64 quiet : {ReplyContext::kTrustedFor, 11 * kSecond, 600 * kSecond}) {
        SCOPED_TRACE(quiet);
        Contexts c;
        EXPECT_FALSE(c.contexts.answers_now());
        c.contexts.seen(c.first);
        EXPECT_TRUE(c.contexts.answers_now());
        c.now += quiet;
        EXPECT_FALSE(c.contexts.answers_now());
        c.answer("late");
        c.answer("later");
        EXPECT_TRUE(c.answered.empty()) << "answered in a context WebKit may have dropped";
        ASSERT_EQ(c.fetches.size(), 1u);
        // The fetched context counts as recent once it arrives, so "next" is answered at once and
        // the fetch count stays 1.
        c.now += kSecond / 10;
        c.fetched(0, c.second);
        EXPECT_TRUE(c.contexts.answers_now());
        c.answer("next");
        EXPECT_EQ(c.answered, (Answered{{"late", c.second}, {"later", c.second}, {"next", c.second}}));
        EXPECT_EQ(c.fetches.size(), 1u);
    }
}

TEST(ShellReplyContext, AMessageDuringTheFetchAnswersTheWaitingOnes) {
    Contexts c;
    c.answer("before any message");
    ASSERT_EQ(c.fetches.size(), 1u);
    c.contexts.seen(c.second);
    EXPECT_EQ(c.answered, (Answered{{"before any message", c.second}}));
    // The late result does not run the waiting answer again, but it does become the current
    // context, which is why "after" is answered in first.
    c.fetched(0, c.first);  // late, and nothing waits any more
    c.answer("after");
    EXPECT_EQ(c.answered.back(), (std::pair<std::string, JSCContext*>{"after", c.first}));
    EXPECT_EQ(c.answered.size(), 2u);
}

TEST(ShellReplyContext, AFailedFetchAnswersWithoutAContextAndTheNextAnswerFetchesAgain) {
    Contexts c;
    c.contexts.seen(c.first);
    c.now += 30 * kSecond;
    c.answer("a");
    c.answer("b");
    // A null result still releases both waiting answers, in order, with no context. It is not
    // remembered as usable, so "c" has to wait for a second fetch.
    c.fetched(0, nullptr);
    EXPECT_EQ(c.answered, (Answered{{"a", nullptr}, {"b", nullptr}}));
    c.answer("c");
    ASSERT_EQ(c.fetches.size(), 2u);
    c.fetched(1, c.second);
    EXPECT_EQ(c.answered.back(), (std::pair<std::string, JSCContext*>{"c", c.second}));
}

}  // namespace
}  // namespace quillora::shell

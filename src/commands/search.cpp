// Remote search: the search itself and its cancellation by id.
#include "core/command.hpp"
#include "remote/search.hpp"

namespace quillora {

// Has the query argument read by read_remote_search_query. It stands outside the unnamed namespace
// because a specialisation must be declared in a namespace that encloses its template, and ahead
// of the registration below so that it is known before its first use.
template <>
struct RecordArg<RemoteSearchQuery> {
    static constexpr std::string_view name = "RemoteSearchQuery";
    static Result<RemoteSearchQuery> read(const json::value& value) { return read_remote_search_query(value); }
};

namespace {

struct SearchArgs {
    RemoteSearchQuery query;
};
BOOST_DESCRIBE_STRUCT(SearchArgs, (), (query))

struct CancelSearchArgs {
    std::string searchId;
};
BOOST_DESCRIBE_STRUCT(CancelSearchArgs, (), (searchId))

awaitable<Result<Reply>> search_remote_body(CommandContext ctx, SearchArgs args) {
    // The query is moved into the task, so `args.query` must not be read after this line.
    auto matches = co_await search_remote_task(ctx.state, std::move(args.query));
    if (!matches) co_return fail(matches.error());
    co_return Reply::value(*matches);
}

// Never fails; the id need not name a running search.
awaitable<Result<Reply>> cancel_search_body(CommandContext ctx, CancelSearchArgs args) {
    // Cancelling reaches a search only through the shared state, which search_remote_task receives
    // as well. The reply does not tell whether a search was stopped.
    ctx.state.cancel_search(args.searchId);
    co_return Reply::null();
}

const bool registered = [] {
    register_command<SearchArgs>("sftp_search_remote", search_remote_body);
    register_command<CancelSearchArgs>("sftp_cancel_search", cancel_search_body);
    return true;
}();

}  // namespace
}  // namespace quillora

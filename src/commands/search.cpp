// Remote search: the search itself and its cancellation by id.
#include "core/command.hpp"
#include "remote/search.hpp"

namespace quillora {
namespace {

awaitable<Result<Reply>> search_remote_body(CommandContext ctx, CommandArgs args) {
    auto query = read_remote_search_query(*args.raw("query"));
    if (!query) co_return fail(query.error());
    auto matches = co_await search_remote_task(ctx.state, std::move(*query));
    if (!matches) co_return fail(matches.error());
    co_return Reply::value(*matches);
}

// Never fails; the id need not name a running search.
awaitable<Result<Reply>> cancel_search_body(CommandContext ctx, CommandArgs args) {
    ctx.state.cancel_search(args.text("searchId"));
    co_return Reply::null();
}

const bool registered = [] {
    register_record_type("RemoteSearchQuery", [](const json::value& v) -> std::optional<std::string> {
        auto read = read_remote_search_query(v);
        if (read) return std::nullopt;
        return read.error();
    });
    register_command("sftp_search_remote", search_remote_body);
    register_command("sftp_cancel_search", cancel_search_body);
    return true;
}();

}  // namespace
}  // namespace quillora

// The profile, credential and vault commands: read the arguments, run the store operation on a
// blocking worker, shape the reply.
#include "core/command.hpp"
#include "keychain/credentials.hpp"
#include "keychain/profiles.hpp"
#include "keychain/store_task.hpp"
#include "keychain/vault.hpp"

namespace quillora {

// Connects the profile, secret and vault commands to the store functions. A handler moves its
// arguments into a closure and gives it to keychain_task or vault_task; these run it through
// run_store_task and let as_reply shape the outcome. The two differ only in the worker-failure
// constant they pass. The RecordArg specializations let argument records hold profiles, which are
// read from JSON by the keychain's own readers.
template <>
struct RecordArg<keychain::SavedConnectionProfile> {
    static constexpr std::string_view name = "SavedConnectionProfile";
    static Result<keychain::SavedConnectionProfile> read(const json::value& value) {
        return keychain::read_profile_value(value);
    }
};

// Both specializations stand outside the unnamed namespace, because a template can only be
// specialized in a namespace that encloses it. They must also come before the argument records
// that use these types are read.
template <>
struct RecordArg<keychain::ProfileList> {
    static constexpr std::string_view name = "Vec<SavedConnectionProfile>";
    static Result<keychain::ProfileList> read(const json::value& value) {
        return keychain::read_profile_list_value(value);
    }
};

namespace {

using namespace keychain;

// The branch must be decided at compile time: a Result<void> has no value to dereference, so the
// other branch would not compile for it. A void success answers null.
template <class T>
Result<Reply> as_reply(Result<T> outcome) {
    if (!outcome) return fail(std::move(outcome.error()));
    if constexpr (std::is_void_v<T>)
        return Reply::null();
    else
        return Reply::value(*outcome);
}

template <class Fn>
awaitable<Result<Reply>> keychain_task(Fn fn) {
    // The outcome is a single Result, so a failed worker and a failed store operation take the
    // same path through as_reply.
    auto outcome = co_await run_store_task(kKeychainWorkerFailed, std::move(fn));
    co_return as_reply(std::move(outcome));
}

template <class Fn>
awaitable<Result<Reply>> vault_task(Fn fn) {
    auto outcome = co_await run_store_task(kVaultWorkerFailed, std::move(fn));
    co_return as_reply(std::move(outcome));
}

struct SaveProfileArgs {
    SavedConnectionProfile profile;
    // Absent and empty stay distinct: no secret reaches save_profile as nullopt, an empty one as
    // an empty string.
    std::optional<std::string> secret;
};
BOOST_DESCRIBE_STRUCT(SaveProfileArgs, (), (profile, secret))

struct RenameProfileArgs {
    std::string id;
    std::string newName;
};
BOOST_DESCRIBE_STRUCT(RenameProfileArgs, (), (id, newName))

struct RenameGroupArgs {
    std::string oldName;
    std::string newName;
};
BOOST_DESCRIBE_STRUCT(RenameGroupArgs, (), (oldName, newName))

struct ProfileIdArgs {
    std::string id;
};
BOOST_DESCRIBE_STRUCT(ProfileIdArgs, (), (id))

struct ImportProfilesArgs {
    ProfileList profiles;
    bool replaceExisting = false;
};
BOOST_DESCRIBE_STRUCT(ImportProfilesArgs, (), (profiles, replaceExisting))

struct VaultContentArgs {
    std::string content;
};
BOOST_DESCRIBE_STRUCT(VaultContentArgs, (), (content))

const bool registered = [] {
    // This handler is a plain function, not a coroutine: it returns the awaitable, and its args
    // are gone before the task ends. The closure must therefore own what it uses; capturing args
    // by reference would leave it dangling. The same holds for the handlers below.
    register_command<SaveProfileArgs>("keychain_save_profile", [](CommandContext, SaveProfileArgs args) {
        return keychain_task([profile = std::move(args.profile), secret = std::move(args.secret)] {
            return save_profile(profile, secret);
        });
    });
    register_command<NoArgs>("keychain_list_profiles",
                             [](CommandContext, NoArgs) { return keychain_task([] { return list_profiles(); }); });
    register_command<RenameProfileArgs>("keychain_rename_profile", [](CommandContext, RenameProfileArgs args) {
        return keychain_task(
            [id = std::move(args.id), name = std::move(args.newName)] { return rename_profile(id, name); });
    });
    register_command<RenameGroupArgs>("keychain_rename_group", [](CommandContext, RenameGroupArgs args) {
        return keychain_task([old_name = std::move(args.oldName), name = std::move(args.newName)] {
            return rename_profile_group(old_name, name);
        });
    });
    register_command<ProfileIdArgs>("keychain_delete_profile", [](CommandContext, ProfileIdArgs args) {
        return keychain_task([id = std::move(args.id)] { return delete_profile(id); });
    });
    register_command<ImportProfilesArgs>("keychain_import_profiles", [](CommandContext, ImportProfilesArgs args) {
        return keychain_task([profiles = std::move(args.profiles), replace = args.replaceExisting] {
            return import_profiles(profiles, replace);
        });
    });
    // Shares its argument record with the deletion above; only the store function differs.
    register_command<ProfileIdArgs>("keychain_get_secret", [](CommandContext, ProfileIdArgs args) {
        return keychain_task([id = std::move(args.id)] { return keychain_read_secret(id); });
    });
    register_command<NoArgs>("vault_load_file",
                             [](CommandContext, NoArgs) { return vault_task([] { return load_vault_file(); }); });
    // The content is handed on as one string, with no parsing at this level.
    register_command<VaultContentArgs>("vault_save_file", [](CommandContext, VaultContentArgs args) {
        return vault_task([content = std::move(args.content)] { return save_vault_file(content); });
    });
    register_command<NoArgs>("vault_delete_file",
                             [](CommandContext, NoArgs) { return vault_task([] { return delete_vault_file(); }); });
    return true;
}();

}  // namespace
}  // namespace quillora

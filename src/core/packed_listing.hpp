// A remote folder's entries kept small, for listings of millions of entries: one fixed record per
// entry, the names in shared buffers, each owner or group text once, and no path at all, since
// every entry's path is the folder's prefix followed by its name. The listing reply is written
// from it byte for byte as write_remote_listing writes the same entries, and the records wait for
// their turn inside the reply's own buffer, so the reply's text is all that a large listing holds.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/json_reply.hpp"
#include "core/listing.hpp"
#include "core/page_allocator.hpp"

namespace quillora {

class PackedRemoteEntries {
public:
    struct Fields {
        bool is_dir = false;
        bool is_symlink = false;
        std::uint64_t size = 0;
        std::uint64_t modified = 0;
        std::uint32_t permissions = 0;
        std::optional<std::string_view> owner;
        std::optional<std::string_view> group;
    };

    // `path_prefix`: what every entry's path is before its name ("/srv/" for the folder /srv).
    explicit PackedRemoteEntries(std::string path_prefix = {});

    // Entries are numbered in the order they were added; `unique_id` is the server's id of the
    // entry, where it names one.
    void add(std::string_view name, const Fields& fields, std::optional<std::string_view> symlink_target = {},
             std::string_view unique_id = {});
    // An entry whose path is the prefix followed by its name.
    void add(const RemoteFileEntry& entry);
    std::size_t size() const { return count_; }
    std::string_view name(std::size_t index) const;
    bool is_symlink(std::size_t index) const;
    std::string path(std::size_t index) const;
    void set_symlink_target(std::size_t index, std::string target);

    // Puts the entries in listing order (stable) for entries() and write_listing().
    void sort();

    // The entries as records, in their present order.
    std::vector<RemoteFileEntry> entries() const;

    // The listing reply [folder, entries], the same bytes as write_remote_listing(folder,
    // entries()); leaves no entries behind.
    std::string write_listing(std::string_view folder);
    // The same bytes handed to `put` a stretch of entries at a time, as they are written.
    void write_listing(std::string_view folder, const TextSink& put);

private:
    static constexpr std::uint32_t kNone = 0xFFFFFFFF;
    // 40 bytes: a listing of millions holds one per entry.
    struct Record {
        std::uint64_t size = 0;
        std::uint64_t modified = 0;
        std::uint32_t name_at = 0;  // in its block's names, which stay within 4 GiB
        std::uint32_t name_size : 30 = 0;
        bool is_dir : 1 = false;
        bool is_symlink : 1 = false;
        std::uint32_t permissions = 0;
        std::uint32_t owners = kNone;  // in owners_
        std::uint32_t target = kNone;  // in targets_
        std::uint32_t unique = kNone;  // in uniques_
    };
    static_assert(sizeof(Record) == 40);
    // An entry's owner and group, each in texts_.
    struct Owners {
        std::uint32_t owner = kNone;
        std::uint32_t group = kNone;
    };
    // Given back whole when freed, as the reply grows.
    struct Block {
        PageVector<Record> records;
        PageString names;
    };

    const Record& record(std::size_t index) const;
    // One record's text, from its leading comma, after the end of `out`.
    void append_record(std::string& out, std::size_t position, const Record& record, std::string_view name,
                       RemoteFileEntry& entry) const;
    void clear();
    std::string_view name_of(const Block& block, const Record& record) const;
    std::uint32_t text_id(std::optional<std::string_view> text, std::uint32_t& last);
    std::uint32_t owners_id(Owners owners);
    void fill(RemoteFileEntry& entry, const Record& record, std::string_view name) const;
    std::size_t index_at(std::size_t position) const { return order_.empty() ? position : order_[position]; }

    std::string prefix_;
    std::vector<Block> blocks_;  // in the order of add()
    std::size_t count_ = 0;
    PageVector<std::uint32_t> order_;  // the index of each position once sorted
    std::vector<std::string> texts_;
    std::unordered_map<std::string, std::uint32_t> text_ids_;
    // most entries of a folder share their owner and their group
    std::uint32_t last_owner_ = kNone;
    std::uint32_t last_group_ = kNone;
    std::vector<Owners> owners_;
    std::unordered_map<std::uint64_t, std::uint32_t> owners_ids_;
    std::uint32_t last_owners_ = kNone;
    std::vector<std::string> targets_;
    std::vector<std::string> uniques_;
};

// The listing reply of `entries` in their present order, written as it is made.
std::shared_ptr<JsonSource> listing_reply(std::string folder, PackedRemoteEntries entries);

}  // namespace quillora

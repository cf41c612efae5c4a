/*
 * Packs a folder's entries into blocks of fixed records with their names, and turns them back into
 * entries or into the JSON reply. add() appends to the last block and replaces owner and group
 * texts by small ids; sort() leaves the records where they are and builds only order_, through
 * which index_at() maps a position to an entry. Both forms of write_listing build their text with
 * append_record and end by clearing the entries, so a listing is written once. One fills a single
 * string in place, the other streams pieces from a ring filled by threads. listing_reply wraps the
 * entries as a JsonSource that offers both.
 */
#include "core/packed_listing.hpp"

#include <array>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>

#include "core/in_parts.hpp"
#include "core/listing_order.hpp"
#include "core/record_json.hpp"

namespace quillora {

namespace {

constexpr std::size_t kBlockRecords = 16'384;
// Room for names of 32 bytes on average, 524,288 bytes in a block; longer names make the buffer
// grow.
constexpr std::size_t kBlockNames = kBlockRecords * 32;
constexpr std::size_t kSmallestPart = 16'384;
// name_size has 30 bits and holds at most 2^30 - 1, so add() refuses a name of exactly this length
// too.
constexpr std::size_t kLongestName = std::size_t{1} << 30;  // what Record::name_size holds

}  // namespace

PackedRemoteEntries::PackedRemoteEntries(std::string path_prefix) : prefix_(std::move(path_prefix)) {}

void PackedRemoteEntries::add(std::string_view name, const Fields& fields,
                              std::optional<std::string_view> symlink_target, std::string_view unique_id) {
    // A new block starts only when the last one is full, so the blocks before the last hold
    // exactly kBlockRecords records. record() depends on that to find an entry by division.
    if (blocks_.empty() || blocks_.back().records.size() == kBlockRecords) {
        // Untouched pages cost nothing, so a block takes its whole room at once.
        Block& block = blocks_.emplace_back();
        block.records.reserve(kBlockRecords);
        block.names.reserve(kBlockNames);
    }
    Block& block = blocks_.back();
    // A listing's reader stops it at far fewer bytes (listing_too_large).
    if (name.size() >= kLongestName || block.names.size() + name.size() > std::numeric_limits<std::uint32_t>::max())
        throw std::length_error("listing names beyond what a packed entry holds");
    Record record;
    record.size = fields.size;
    record.modified = fields.modified;
    // The length check above keeps this offset within 32 bits.
    record.name_at = static_cast<std::uint32_t>(block.names.size());
    record.name_size = static_cast<std::uint32_t>(name.size());
    record.permissions = fields.permissions;
    record.owners = owners_id({text_id(fields.owner, last_owner_), text_id(fields.group, last_group_)});
    record.is_dir = fields.is_dir;
    record.is_symlink = fields.is_symlink;
    // A target that is present but empty is still stored, unlike an empty unique_id, which means
    // none. Targets are not shared between entries, so set_symlink_target can overwrite one
    // without touching another.
    if (symlink_target) {
        record.target = static_cast<std::uint32_t>(targets_.size());
        targets_.emplace_back(*symlink_target);
    }
    if (!unique_id.empty()) {
        record.unique = static_cast<std::uint32_t>(uniques_.size());
        uniques_.emplace_back(unique_id);
    }
    block.names.append(name);
    block.records.push_back(record);
    ++count_;
    // An order made by an earlier sort() does not cover the new entry. Without one, index_at()
    // falls back to the order of adding.
    order_.clear();
}

// The entry's path is not stored; path() and fill() rebuild it from the prefix.
void PackedRemoteEntries::add(const RemoteFileEntry& entry) {
    add(entry.name,
        {.is_dir = entry.is_dir,
         .is_symlink = entry.is_symlink,
         .size = entry.size,
         .modified = entry.modified,
         .permissions = entry.permissions,
         .owner = entry.owner,
         .group = entry.group},
        entry.symlink_target, entry.unique_id);
}

// Gives equal texts the same id: "root", "www", "root" become 0, 1, 0. An absent text is kNone,
// which differs from an empty one.
std::uint32_t PackedRemoteEntries::text_id(std::optional<std::string_view> text, std::uint32_t& last) {
    if (!text) return kNone;
    // A run of entries with the same text skips both the temporary string and the hash lookup.
    if (last != kNone && texts_[last] == *text) return last;
    // The next free id is offered, and it is used only when the text is new; texts_ must then grow
    // by one to match.
    auto [at, added] = text_ids_.try_emplace(std::string(*text), static_cast<std::uint32_t>(texts_.size()));
    if (added) texts_.emplace_back(*text);
    return last = at->second;
}

// Stores each owner and group pair once, so a record spends one id on both. A pair with neither
// text gets an id as well.
std::uint32_t PackedRemoteEntries::owners_id(Owners owners) {
    const auto same = [owners](const Owners& other) {
        return other.owner == owners.owner && other.group == owners.group;
    };
    if (last_owners_ != kNone && same(owners_[last_owners_])) return last_owners_;
    // The owner id fills the upper half and the group id the lower: 1 and 2 give
    // 0x0000000100000002, so different pairs never share a key.
    const std::uint64_t key = std::uint64_t{owners.owner} << 32 | owners.group;
    auto [at, added] = owners_ids_.try_emplace(key, static_cast<std::uint32_t>(owners_.size()));
    if (added) owners_.push_back(owners);
    return last_owners_ = at->second;
}

// `index` is the number from add(), not a sorted position, and must be below count_. Index 20,000
// is record 3,616 of block 1.
const PackedRemoteEntries::Record& PackedRemoteEntries::record(std::size_t index) const {
    return blocks_[index / kBlockRecords].records[index % kBlockRecords];
}

// The view points into the block's buffer, which a later add() may move and clear() frees.
std::string_view PackedRemoteEntries::name_of(const Block& block, const Record& record) const {
    return std::string_view(block.names).substr(record.name_at, record.name_size);
}

std::string_view PackedRemoteEntries::name(std::size_t index) const {
    return name_of(blocks_[index / kBlockRecords], record(index));
}

bool PackedRemoteEntries::is_symlink(std::size_t index) const { return record(index).is_symlink; }

std::string PackedRemoteEntries::path(std::size_t index) const { return prefix_ + std::string(name(index)); }

void PackedRemoteEntries::set_symlink_target(std::size_t index, std::string target) {
    // An entry that already has a target reuses its slot, so repeated calls do not grow targets_.
    auto& slot = blocks_[index / kBlockRecords].records[index % kBlockRecords].target;
    if (slot == kNone) {
        slot = static_cast<std::uint32_t>(targets_.size());
        targets_.push_back(std::move(target));
    } else {
        targets_[slot] = std::move(target);
    }
}

void PackedRemoteEntries::sort() {
    // Keys are read through the present order, so sorting again keeps equal keys as they now
    // stand. The callback runs on several threads and only reads.
    auto order = listing_order(count_, [this](std::size_t k) {
        const std::size_t index = index_at(k);
        return ListingKey{name(index), record(index).is_dir};
    });
    // The result counts positions in the old order and is turned into entry numbers while order_
    // still holds that order. With order_ {2, 0, 1} and a result of {1, 0, 2}, the new order is
    // {0, 2, 1}.
    for (auto& position : order) position = static_cast<std::uint32_t>(index_at(position));
    order_ = std::move(order);
}

// Callers pass the same entry for many records so that its strings keep their capacity. Absent
// fields are therefore reset, or the previous record's value would show through.
void PackedRemoteEntries::fill(RemoteFileEntry& entry, const Record& record, std::string_view name) const {
    entry.name.assign(name);
    entry.path.assign(prefix_).append(name);
    entry.is_dir = record.is_dir;
    entry.is_symlink = record.is_symlink;
    const auto text = [](std::optional<std::string>& field, const std::vector<std::string>& all, std::uint32_t id) {
        if (id == kNone)
            field.reset();
        else if (field)
            field->assign(all[id]);
        else
            field.emplace(all[id]);
    };
    text(entry.symlink_target, targets_, record.target);
    entry.size = record.size;
    entry.modified = record.modified;
    entry.permissions = record.permissions;
    // No check for kNone is needed, since add() gives each record a valid pair id.
    const Owners& owners = owners_[record.owners];
    text(entry.owner, texts_, owners.owner);
    text(entry.group, texts_, owners.group);
    if (record.unique == kNone)
        entry.unique_id.clear();
    else
        entry.unique_id.assign(uniques_[record.unique]);
}

std::vector<RemoteFileEntry> PackedRemoteEntries::entries() const {
    std::vector<RemoteFileEntry> all(count_);
    for (std::size_t k = 0; k < count_; ++k) fill(all[k], record(index_at(k)), name(index_at(k)));
    return all;
}

// The reply is written at its exact size in parts at once. Before a part is written, its records
// are copied, in listing order, to the end of the part's own stretch of the reply; the part's text
// then grows over them from the front, each record read before it is overwritten. A record's text
// is always longer than the record, so the text never reaches a record not yet read. The blocks go
// once the records are in place: from then on the reply holds everything.
std::string PackedRemoteEntries::write_listing(std::string_view folder) {
    std::string head = "[";
    append_json_string(head, folder);
    head += ",[";
    constexpr std::string_view tail = "]]";

    // Shared by the measuring and the writing pass, because the part offsets hold only if both
    // produce identical text.
    const auto write_record = [this](std::size_t position, const Record& record, std::string_view name,
                                     RemoteFileEntry& entry, std::string& text) {
        text.clear();
        append_record(text, position, record, name, entry);
    };
    constexpr std::size_t kPacked = sizeof(Record);

    struct Part {
        std::size_t begin = 0, end = 0;
        std::size_t text = 0;    // the part's bytes in the reply
        std::size_t packed = 0;  // its records and names
        std::size_t at = 0;      // where its text begins
    };
    std::array<Part, kMostListingParts> parts{};
    std::size_t part_count = 0;
    std::mutex counted;
    // First pass: writes each record to a scratch string only to learn its length. Nothing is kept
    // but the sums for each part.
    in_parts(count_, kSmallestPart, [&](std::size_t p, std::size_t begin, std::size_t end) {
        Part part{begin, end};
        RemoteFileEntry entry;
        std::string text;
        for (std::size_t k = begin; k < end; ++k) {
            const std::size_t index = index_at(k);
            write_record(k, record(index), name(index), entry, text);
            part.text += text.size();
            // A record with a 10-byte name takes 50 bytes packed.
            part.packed += kPacked + record(index).name_size;
        }
        // Each part has its own slot, but part_count is shared by the threads.
        std::lock_guard guard(counted);
        parts[p] = part;
        part_count = std::max(part_count, p + 1);
    });
    // Running sums place the parts: with a head of 10 bytes and parts of 300 and 200, they start
    // at 10 and 310, and the total with the tail is 512.
    std::size_t total = head.size();
    for (std::size_t p = 0; p < part_count; ++p) {
        parts[p].at = total;
        total += parts[p].text;
    }
    total += tail.size();

    std::string out;
    // Avoids zeroing a large buffer that is about to be filled. The bytes start out indeterminate,
    // so head, parts and tail must cover it completely.
    out.resize_and_overwrite(total, [&](char* data, std::size_t) {
        std::memcpy(data, head.data(), head.size());
        // The ranges come from `parts` and not from the callback's arguments, which ties this pass
        // to what was measured.
        in_parts(count_, kSmallestPart, [&](std::size_t p, std::size_t, std::size_t) {
            // Packed records are set flush with the part's end: a part at 10 with 300 bytes of
            // text and 120 packed has them from 190 to 310.
            char* cursor = data + parts[p].at + parts[p].text - parts[p].packed;
            for (std::size_t k = parts[p].begin; k < parts[p].end; ++k) {
                const std::size_t index = index_at(k);
                const Record& packed = record(index);
                // Names of any length leave the next record unaligned, so records are copied in
                // and out with memcpy and never accessed in place.
                std::memcpy(cursor, &packed, kPacked);
                std::memcpy(cursor + kPacked, name(index).data(), packed.name_size);
                cursor += kPacked + packed.name_size;
            }
        });
        // The copying pass has finished here for all parts. Owners, texts, targets and unique ids
        // must stay, since fill() still looks them up by the ids in the copied records.
        blocks_.clear();
        blocks_.shrink_to_fit();
        order_ = {};
        in_parts(count_, kSmallestPart, [&](std::size_t p, std::size_t, std::size_t) {
            RemoteFileEntry entry;
            std::string text;
            char* write = data + parts[p].at;
            const char* read = write + parts[p].text - parts[p].packed;
            for (std::size_t k = parts[p].begin; k < parts[p].end; ++k) {
                Record packed;
                std::memcpy(&packed, read, kPacked);
                // The name is a view into the reply itself, so the text is completed in its own
                // string first; the copy below may overwrite that name.
                write_record(k, packed, std::string_view(read + kPacked, packed.name_size), entry, text);
                read += kPacked + packed.name_size;
                std::memcpy(write, text.data(), text.size());
                write += text.size();
            }
        });
        std::memcpy(data + total - tail.size(), tail.data(), tail.size());
        return total;
    });
    clear();
    return out;
}

void PackedRemoteEntries::append_record(std::string& out, std::size_t position, const Record& record,
                                        std::string_view name, RemoteFileEntry& entry) const {
    // The comma leads, and depends only on the position in the whole listing, so parts and pieces
    // made separately join without further work.
    if (position > 0) out += ',';
    fill(entry, record, name);
    append_json_record(out, entry);
}

// The owner and group tables stay, so the remembered last ids remain valid for a later add().
// Targets and unique ids go along with the records that pointed to them.
void PackedRemoteEntries::clear() {
    blocks_.clear();
    blocks_.shrink_to_fit();
    order_ = {};
    count_ = 0;
    targets_.clear();
    uniques_.clear();
}

// A piece of entries at a time. A few threads, started once for the whole reply, each write every
// few-th piece into a ring of texts that the caller hands on in order as they are ready: only the
// ring's pieces are ever held, and the threads keep ahead of `put`.
void PackedRemoteEntries::write_listing(std::string_view folder, const TextSink& put) {
    std::string head = "[";
    append_json_string(head, folder);
    head += ",[";
    put(head);
    constexpr std::size_t kPiece = 512;
    constexpr std::size_t kRing = 2 * kMostListingParts;
    // Rounds up: 1,025 entries make 3 pieces, and none make 0, which leaves only the head and the
    // tail.
    const std::size_t pieces = (count_ + kPiece - 1) / kPiece;
    const auto write_piece = [this](std::size_t piece, std::string& text, RemoteFileEntry& entry) {
        text.clear();
        for (std::size_t k = piece * kPiece, end = std::min(count_, k + kPiece); k < end; ++k) {
            const std::size_t index = index_at(k);
            append_record(text, k, record(index), name(index), entry);
        }
    };
    // A single piece is written on the calling thread, without the cost of starting others.
    if (pieces == 1) {
        std::string text;
        RemoteFileEntry entry;
        write_piece(0, text, entry);
        put(text);
    } else if (pieces > 1) {
        // Room enough that a piece seldom grows its text; pages never written cost nothing.
        std::array<std::string, kRing> ring;
        // 512 entries at 512 bytes each, 262,144 bytes for a slot.
        for (auto& text : ring) text.reserve(kPiece * 512);
        // Adding one leaves zero to mean an unused slot; otherwise piece 0 would look ready from
        // the start.
        std::array<std::size_t, kRing> written{};  // the number of the piece in each slot, plus one
        std::size_t handed = 0;                    // pieces handed to `put`
        bool stop = false;
        std::mutex mutex;
        std::condition_variable changed;
        const std::size_t writers = std::min(pieces, kMostListingParts);
        // Writers take fixed, interleaved pieces: of 4 writers, number 1 takes 1, 5, 9 and so on,
        // so no shared counter is needed.
        const auto writer = [&](std::size_t first) {
            RemoteFileEntry entry;
            for (std::size_t piece = first; piece < pieces; piece += writers) {
                {
                    std::unique_lock lock(mutex);
                    // The slot is free once the piece a ring before this one was handed on.
                    changed.wait(lock, [&] { return stop || piece < handed + kRing; });
                    if (stop) return;
                }
                // Done without the lock, since the slot belongs to this writer alone until its
                // number appears in `written`.
                write_piece(piece, ring[piece % kRing], entry);
                {
                    std::lock_guard lock(mutex);
                    written[piece % kRing] = piece + 1;
                }
                changed.notify_all();
            }
        };
        // The threads end even when `put` throws.
        struct Writers {
            std::vector<std::thread> threads;
            std::mutex& mutex;
            std::condition_variable& changed;
            bool& stop;
            ~Writers() {
                {
                    std::lock_guard lock(mutex);
                    // Set under the lock so that a writer about to wait cannot miss it.
                    stop = true;
                }
                changed.notify_all();
                for (auto& thread : threads) thread.join();
            }
        } running{{}, mutex, changed, stop};
        for (std::size_t first = 0; first < writers; ++first) running.threads.emplace_back(writer, first);
        for (std::size_t piece = 0; piece < pieces; ++piece) {
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return written[piece % kRing] == piece + 1; });
            }
            // Called without the lock, so a slow sink does not keep writers from marking their
            // pieces. The slot cannot be reused until `handed` moves on.
            put(ring[piece % kRing]);
            {
                std::lock_guard lock(mutex);
                handed = piece + 1;
            }
            // Writers and the caller wait on the same condition variable, so waking only one
            // thread could pick one that cannot proceed.
            changed.notify_all();
        }
    }
    put("]]");
    // Not reached when `put` throws; the entries then stay.
    clear();
}

namespace {

// Owns the folder and the entries. Both methods use up the entries, so only the first call gives
// the full listing and a later one gives an empty list.
class PackedListingReply final : public JsonSource {
public:
    PackedListingReply(std::string folder, PackedRemoteEntries entries)
        : folder_(std::move(folder)), entries_(std::move(entries)) {}
    void write(const TextSink& put) override { entries_.write_listing(folder_, put); }
    std::string text() override { return entries_.write_listing(folder_); }

private:
    std::string folder_;
    PackedRemoteEntries entries_;
};

}  // namespace

// Both arguments are taken by value and moved on, so a caller that moves its entries in avoids
// copying the listing.
std::shared_ptr<JsonSource> listing_reply(std::string folder, PackedRemoteEntries entries) {
    return std::make_shared<PackedListingReply>(std::move(folder), std::move(entries));
}

}  // namespace quillora

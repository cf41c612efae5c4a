#include "core/packed_listing.hpp"

#include <malloc.h>

#include <cstring>

#include "core/in_parts.hpp"
#include "core/listing_order.hpp"
#include "core/record_json.hpp"

namespace quillora {

namespace {

constexpr std::size_t kBlockRecords = 16'384;

}  // namespace

PackedRemoteEntries::PackedRemoteEntries(std::string path_prefix) : prefix_(std::move(path_prefix)) {}

void PackedRemoteEntries::append(Block& block, Record record, std::string_view name) {
    record.name_at = block.names.size();
    record.name_size = static_cast<std::uint32_t>(name.size());
    block.names.append(name);
    block.records.push_back(record);
}

void PackedRemoteEntries::add(std::string_view name, const Fields& fields) {
    if (blocks_.empty() || blocks_.back().records.size() == kBlockRecords) blocks_.emplace_back();
    Record record;
    record.size = fields.size;
    record.modified = fields.modified;
    record.permissions = fields.permissions;
    record.owner = text_id(fields.owner);
    record.group = text_id(fields.group);
    record.is_dir = fields.is_dir;
    record.is_symlink = fields.is_symlink;
    append(blocks_.back(), record, name);
    ++count_;
}

std::uint32_t PackedRemoteEntries::text_id(std::optional<std::string_view> text) {
    if (!text) return kNone;
    if (last_text_ != kNone && texts_[last_text_] == *text) return last_text_;
    auto [at, added] = text_ids_.try_emplace(std::string(*text), static_cast<std::uint32_t>(texts_.size()));
    if (added) texts_.emplace_back(*text);
    return last_text_ = at->second;
}

const PackedRemoteEntries::Record& PackedRemoteEntries::record(std::size_t index) const {
    return blocks_[index / kBlockRecords].records[index % kBlockRecords];
}

std::string_view PackedRemoteEntries::name_of(const Block& block, const Record& record) const {
    return std::string_view(block.names).substr(record.name_at, record.name_size);
}

std::string_view PackedRemoteEntries::name(std::size_t index) const {
    return name_of(blocks_[index / kBlockRecords], record(index));
}

bool PackedRemoteEntries::is_symlink(std::size_t index) const { return record(index).is_symlink; }

std::string PackedRemoteEntries::path(std::size_t index) const { return prefix_ + std::string(name(index)); }

void PackedRemoteEntries::set_symlink_target(std::size_t index, std::string target) {
    auto& slot = blocks_[index / kBlockRecords].records[index % kBlockRecords].target;
    if (slot == kNone) {
        slot = static_cast<std::uint32_t>(targets_.size());
        targets_.push_back(std::move(target));
    } else {
        targets_[slot] = std::move(target);
    }
}

void PackedRemoteEntries::sort() {
    std::vector<std::uint32_t> order;
    {
        std::vector<ListingKey> keys;
        keys.reserve(count_);
        for (const auto& block : blocks_)
            for (const auto& record : block.records) keys.push_back({name_of(block, record), record.is_dir});
        order = listing_order(keys);
    }
    std::vector<Block> sorted((count_ + kBlockRecords - 1) / kBlockRecords);
    for (std::size_t k = 0; k < order.size(); ++k) {
        Block& block = sorted[k / kBlockRecords];
        if (block.records.empty()) block.records.reserve(std::min(kBlockRecords, count_ - k));
        const std::size_t index = order[k];
        append(block, record(index), name(index));
    }
    blocks_ = std::move(sorted);
}

void PackedRemoteEntries::fill(RemoteFileEntry& entry, const Block& block, const Record& record) const {
    const std::string_view name = name_of(block, record);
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
    text(entry.owner, texts_, record.owner);
    text(entry.group, texts_, record.group);
}

std::vector<RemoteFileEntry> PackedRemoteEntries::entries() const {
    std::vector<RemoteFileEntry> all(count_);
    for (std::size_t i = 0; i < count_; ++i) fill(all[i], blocks_[i / kBlockRecords], record(i));
    return all;
}

std::string PackedRemoteEntries::write_listing(std::string_view folder) {
    std::string head = "[";
    append_json_string(head, folder);
    head += ",[";
    constexpr std::string_view tail = "]]";

    // Each record goes through the records' own writer into a small buffer and is copied from
    // there into its place, so the reply is built at its final size and never moved.
    const auto each_record = [this](std::size_t b, auto&& take) {
        RemoteFileEntry entry;
        std::string text;
        const Block& block = blocks_[b];
        for (std::size_t j = 0; j < block.records.size(); ++j) {
            text.clear();
            if (b > 0 || j > 0) text += ',';
            fill(entry, block, block.records[j]);
            append_json_record(text, entry);
            take(std::string_view(text));
        }
    };
    std::vector<std::size_t> at(blocks_.size() + 1, 0);  // where each block's text begins
    in_parts(blocks_.size(), 1, [&](std::size_t, std::size_t begin, std::size_t end) {
        for (std::size_t b = begin; b < end; ++b) each_record(b, [&](std::string_view text) { at[b + 1] += text.size(); });
    });
    for (std::size_t b = 0; b < blocks_.size(); ++b) at[b + 1] += at[b];
    const std::size_t total = head.size() + at.back() + tail.size();

    std::string out;
    out.resize_and_overwrite(total, [&](char* data, std::size_t) {
        std::memcpy(data, head.data(), head.size());
        char* records = data + head.size();
        in_parts(blocks_.size(), 1, [&](std::size_t, std::size_t begin, std::size_t end) {
            for (std::size_t b = begin; b < end; ++b) {
                char* cursor = records + at[b];
                each_record(b, [&](std::string_view text) {
                    std::memcpy(cursor, text.data(), text.size());
                    cursor += text.size();
                });
                // Given back as soon as it is written: the allocator keeps freed blocks of this
                // size for itself unless asked.
                blocks_[b] = Block{};
                malloc_trim(0);
            }
        });
        std::memcpy(records + at.back(), tail.data(), tail.size());
        return total;
    });
    blocks_.clear();
    count_ = 0;
    targets_.clear();
    return out;
}

}  // namespace quillora

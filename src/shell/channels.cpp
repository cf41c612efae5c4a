#include "shell/channels.hpp"

#include <glib.h>

namespace quillora::shell {

namespace {
constexpr std::size_t kScriptBytes = 2 * 1024 * 1024;
}  // namespace

void append_base64(std::string& out, std::span<const std::uint8_t> bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const std::size_t start = out.size();
    out.resize(start + (bytes.size() + 2) / 3 * 4);
    char* p = out.data() + start;
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        *p++ = kAlphabet[v >> 18];
        *p++ = kAlphabet[(v >> 12) & 63];
        *p++ = kAlphabet[(v >> 6) & 63];
        *p++ = kAlphabet[v & 63];
    }
    if (std::size_t rest = bytes.size() - i) {
        const std::uint32_t v = (bytes[i] << 16) | (rest == 2 ? bytes[i + 1] << 8 : 0);
        *p++ = kAlphabet[v >> 18];
        *p++ = kAlphabet[(v >> 12) & 63];
        *p++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        *p++ = '=';
    }
}

ChannelHub::~ChannelHub() {
    std::lock_guard lock(mutex_);
    if (flush_source_) g_source_remove(flush_source_);
}

std::uint64_t ChannelHub::reference(std::uint64_t local_id) {
    std::lock_guard lock(mutex_);
    auto it = by_local_.find(local_id);
    if (it != by_local_.end()) return it->second;
    const std::uint64_t id = next_id_++;
    by_local_.emplace(local_id, id);
    open_.emplace(id, local_id);
    return id;
}

bool ChannelHub::send(std::uint64_t id, std::span<const std::uint8_t> bytes) {
    {
        std::lock_guard lock(mutex_);
        if (!open_.contains(id)) return false;
    }
    // Encoded by the sender, so the main thread only joins the pieces.
    std::string encoded;
    append_base64(encoded, bytes);
    std::lock_guard lock(mutex_);
    auto it = open_.find(id);
    if (it == open_.end()) return false;
    pending_.emplace_back(it->second, std::move(encoded));
    schedule_locked();
    return true;
}

void ChannelHub::close(std::uint64_t local_id) {
    std::lock_guard lock(mutex_);
    auto it = by_local_.find(local_id);
    if (it == by_local_.end()) return;
    open_.erase(it->second);
    std::erase_if(pending_, [&](const auto& m) { return m.first == local_id; });
    // The number stays taken, so a late reference to it cannot reopen the channel.
    it->second = 0;
}

void ChannelHub::close_all() {
    std::lock_guard lock(mutex_);
    open_.clear();
    by_local_.clear();
    pending_.clear();
}

void ChannelHub::schedule_locked() {
    if (flush_source_) return;
    flush_source_ = g_idle_add_full(G_PRIORITY_DEFAULT, on_flush, this, nullptr);
}

int ChannelHub::on_flush(void* self) {
    auto* hub = static_cast<ChannelHub*>(self);
    {
        std::lock_guard lock(hub->mutex_);
        hub->flush_source_ = 0;
    }
    hub->flush();
    return G_SOURCE_REMOVE;
}

void ChannelHub::flush_all() {
    while (flush()) {
    }
}

bool ChannelHub::flush() {
    Batch batch;
    bool more = false;
    {
        std::lock_guard lock(mutex_);
        // Bounded scripts keep the page decoding one while the next is built.
        std::size_t size = 0, count = 0;
        while (count < pending_.size() && size < kScriptBytes) size += pending_[count++].second.size();
        if (count == pending_.size()) {
            batch.swap(pending_);
        } else {
            batch.assign(std::make_move_iterator(pending_.begin()), std::make_move_iterator(pending_.begin() + count));
            pending_.erase(pending_.begin(), pending_.begin() + count);
            schedule_locked();
            more = true;
        }
    }
    if (!batch.empty()) deliver_(batch);
    return more;
}

std::string ChannelHub::delivery_script(const Batch& batch) {
    std::size_t size = 64;
    for (const auto& [id, encoded] : batch) size += encoded.size() + 32;
    std::string script;
    script.reserve(size);
    // The bridge module defines the receiver; before it loads no channel exists.
    script += "window.__quilloraChannels&&window.__quilloraChannels([";
    for (std::size_t i = 0; i < batch.size(); ++i) {
        if (i) script += ',';
        script += '[';
        script += std::to_string(batch[i].first);
        script += ",\"";
        script += batch[i].second;
        script += "\"]";
    }
    script += "]);";
    return script;
}

}  // namespace quillora::shell

// A ring of bytes in memory shared with the page's web process. The host writes each channel
// message into it and tells the page where it is; the page copies it out and acknowledges. The
// memory stays mapped for the whole run, so bytes never pass through freshly faulted pages, which
// cost more than the copies themselves.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

namespace quillora::shell {

class SharedRing {
public:
    // An unusable ring (no shared memory) has size 0 and never has room.
    explicit SharedRing(std::size_t size);
    ~SharedRing();
    SharedRing(const SharedRing&) = delete;
    SharedRing& operator=(const SharedRing&) = delete;

    std::size_t size() const { return size_; }
    std::size_t room() const { return size_ - static_cast<std::size_t>(written_ - released_); }
    // Bytes written so far: the end of the latest write.
    std::uint64_t written() const { return written_; }
    // Copies bytes in; needs room() >= bytes.size(). Returns the offset they start at (they may wrap).
    std::uint64_t write(std::span<const std::uint8_t> bytes);
    // The page is done with everything written before `end`.
    void release_to(std::uint64_t end);
    // Forgets all contents (the page that read them is gone).
    void reset() { written_ = released_ = 0; }
    // A new read-only descriptor of the memory for the page (owned by the caller), or -1.
    int reader_fd() const;
    // The memory, for tests.
    const std::uint8_t* data() const { return memory_; }

private:
    int fd_ = -1;
    std::uint8_t* memory_ = nullptr;
    std::size_t size_ = 0;
    std::uint64_t written_ = 0, released_ = 0;
};

}  // namespace quillora::shell

// Storage straight from the system for the large buffers of a listing, given back whole when
// freed: the allocator keeps freed memory of worker threads for itself, and beside a listing's
// reply that would be tens of MB more at its peak.
#pragma once
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quillora {

void* map_pages(std::size_t bytes);
void unmap_pages(void* memory, std::size_t bytes);

template <class T>
struct PageAllocator {
    using value_type = T;
    PageAllocator() = default;
    template <class U>
    PageAllocator(const PageAllocator<U>&) {}
    T* allocate(std::size_t n) { return static_cast<T*>(map_pages(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) { unmap_pages(p, n * sizeof(T)); }
    template <class U>
    bool operator==(const PageAllocator<U>&) const {
        return true;
    }
};

template <class T>
using PageVector = std::vector<T, PageAllocator<T>>;
using PageString = std::basic_string<char, std::char_traits<char>, PageAllocator<char>>;

// A buffer that is filled soon and whole, in 2 MiB pages where it spans whole ones: each first
// touch of a fresh page costs a fault, and a listing's reply of tens of MB in 4 KiB pages pays
// thousands of them. Pages never touched cost nothing.
class PageStretch {
public:
    explicit PageStretch(std::size_t bytes);
    PageStretch(const PageStretch&) = delete;
    PageStretch& operator=(const PageStretch&) = delete;
    ~PageStretch();
    char* data() const { return data_; }
    std::size_t size() const { return size_; }

private:
    void* mapped_ = nullptr;
    std::size_t mapped_size_ = 0;
    char* data_ = nullptr;
    std::size_t size_ = 0;
};

// A text in a stretch, which it keeps.
struct StretchText {
    std::shared_ptr<const PageStretch> stretch;
    std::string_view text;
};

// Texts written one after another into stretches: the first of `first` bytes (a short text
// costs no large page), the next ones of `next` bytes or as large as the text in hand needs,
// which moves there whole.
class StretchWriter {
public:
    StretchWriter(std::size_t first, std::size_t next) : first_(first), next_(next) {}
    void append(std::string_view piece) {
        if (piece.size() > static_cast<std::size_t>(room_end_ - end_)) grow(piece.size());
        piece.copy(end_, piece.size());
        end_ += piece.size();
    }
    void append(char c) {
        if (end_ == room_end_) grow(1);
        *end_++ = c;
    }
    std::size_t size() const { return static_cast<std::size_t>(end_ - begin_); }
    // The text written since the last take(); the next one starts after it.
    StretchText take();
    // Forgets the text written since the last take().
    void drop() { end_ = begin_; }

private:
    void grow(std::size_t more);

    std::size_t first_;
    std::size_t next_;
    std::shared_ptr<PageStretch> stretch_;
    char* begin_ = nullptr;  // of the text in hand
    char* end_ = nullptr;
    char* room_end_ = nullptr;
};

}  // namespace quillora

#include "core/page_allocator.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

namespace quillora {

namespace {

constexpr std::size_t kLargePage = std::size_t{2} << 20;

}  // namespace

void* map_pages(std::size_t bytes) {
    void* memory = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) throw std::bad_alloc();
    return memory;
}

void unmap_pages(void* memory, std::size_t bytes) { ::munmap(memory, bytes); }

PageStretch::PageStretch(std::size_t bytes) : size_(bytes) {
    if (bytes < kLargePage) {
        mapped_size_ = std::max<std::size_t>(bytes, 1);
        mapped_ = map_pages(mapped_size_);
        data_ = static_cast<char*>(mapped_);
        return;
    }
    // Only a large page's worth aligned to one can be one: the mapping is cut to start at such a
    // boundary.
    const std::size_t whole = (bytes + kLargePage - 1) / kLargePage * kLargePage;
    mapped_size_ = whole + kLargePage;
    mapped_ = map_pages(mapped_size_);
    const auto start = reinterpret_cast<std::uintptr_t>(mapped_);
    const std::uintptr_t aligned = (start + kLargePage - 1) & ~(kLargePage - 1);
    data_ = reinterpret_cast<char*>(aligned);
    // The advice is only a wish: without large pages the stretch is as any other mapping.
    (void)::madvise(data_, whole, MADV_HUGEPAGE);
}

PageStretch::~PageStretch() { unmap_pages(mapped_, mapped_size_); }

StretchText StretchWriter::take() {
    StretchText text{stretch_, std::string_view(begin_, size())};
    begin_ = end_;
    return text;
}

void StretchWriter::grow(std::size_t more) {
    const std::size_t held = size();
    const std::size_t bytes = std::max(stretch_ ? next_ : first_, 2 * (held + more));
    auto stretch = std::make_shared<PageStretch>(bytes);
    if (held > 0) std::memcpy(stretch->data(), begin_, held);
    begin_ = stretch->data();
    end_ = begin_ + held;
    room_end_ = begin_ + stretch->size();
    stretch_ = std::move(stretch);
}

}  // namespace quillora

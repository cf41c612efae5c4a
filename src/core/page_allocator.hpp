// Storage straight from the system for the large buffers of a listing, given back whole when
// freed: the allocator keeps freed memory of worker threads for itself, and beside a listing's
// reply that would be tens of MB more at its peak.
#pragma once
#include <cstddef>
#include <string>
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

}  // namespace quillora

#include "failing_allocation.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::size_t> g_fail_size{0};

// Null when the armed size comes (which disarms it) or memory is out.
void* Allocate(std::size_t bytes) noexcept
{
    std::size_t armed = bytes;
    if (bytes != 0 && g_fail_size.compare_exchange_strong(armed, 0)) return nullptr;
    return std::malloc(bytes != 0 ? bytes : 1);
}

void* AllocateOrThrow(std::size_t bytes)
{
    void* p = Allocate(bytes);
    if (!p) throw std::bad_alloc();
    return p;
}

}  // namespace

namespace treelist_test {

void FailNextAllocationOf(std::size_t bytes)
{
    g_fail_size = bytes;
}

}  // namespace treelist_test

// The aligned forms stay the runtime's: they pair with its own deletes.
void* operator new(std::size_t bytes)
{
    return AllocateOrThrow(bytes);
}
void* operator new[](std::size_t bytes)
{
    return AllocateOrThrow(bytes);
}
void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept
{
    return Allocate(bytes);
}
void* operator new[](std::size_t bytes, const std::nothrow_t&) noexcept
{
    return Allocate(bytes);
}
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete[](void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept
{
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept
{
    std::free(p);
}

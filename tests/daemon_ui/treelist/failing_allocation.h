#pragma once
// A test double of the allocator for the tree-list tests: the program's
// operator new (the plain and nothrow forms) can be told to fail once, so
// that the control meets a real std::bad_alloc where it allocates.
#include <cstddef>

namespace treelist_test {

// The next allocation of exactly `bytes` bytes fails (0: none); one only.
void FailNextAllocationOf(std::size_t bytes);

}  // namespace treelist_test

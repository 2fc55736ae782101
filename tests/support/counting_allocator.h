// Counts the allocations that the calling thread makes through operator new while a counter is alive. The
// test binary's operator new and delete are replaced by ones that count and then use malloc and free, which
// the sanitizers still see.
#pragma once

#include <cstddef>

namespace vellumtide {

class AllocationCounter {
public:
    AllocationCounter() noexcept;
    ~AllocationCounter();
    AllocationCounter(const AllocationCounter&) = delete;
    AllocationCounter& operator=(const AllocationCounter&) = delete;

    // Allocations made on this thread since the counter was made (while an inner counter was alive, they went
    // to that one).
    std::size_t Count() const noexcept { return count_; }

private:
    std::size_t count_ = 0;
    std::size_t* outer_;
};

}  // namespace vellumtide

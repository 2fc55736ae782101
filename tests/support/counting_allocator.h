// Counts the allocations that the calling thread makes through operator new while a counter is alive, and
// makes them fail on demand. The test binary's operator new and delete are replaced by ones that count and
// then use malloc and free, which the sanitizers still see.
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

// While it lives, operator new on the constructing thread lets `succeedFirst` allocations succeed and then
// fails every one: the throwing forms raise std::bad_alloc, the nothrow forms give null. Other threads are
// not touched, so the stand-in's pool threads and the sanitizers' own work go on. An inner one takes over
// until it ends, and the outer one then goes on with what it had left. Make and end it on the same thread,
// and keep test assertions outside its life: they allocate too.
class AllocationFailure {
public:
    explicit AllocationFailure(std::size_t succeedFirst) noexcept;
    ~AllocationFailure();
    AllocationFailure(const AllocationFailure&) = delete;
    AllocationFailure& operator=(const AllocationFailure&) = delete;

private:
    std::size_t left_;
    std::size_t* outer_;
};

}  // namespace vellumtide

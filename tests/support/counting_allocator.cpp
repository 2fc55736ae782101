/*
 * Replaces every global operator new and delete in the test binary. Each allocation first passes
 * Admit, which reads two thread-local pointers, and then goes to malloc or aligned_alloc; every
 * delete form goes to free. AllocationCounter and AllocationFailure each point one of those
 * pointers at their own field while they live and keep the previous pointer. Nested instances on
 * one thread therefore form a stack, and ending one restores the outer one. The nothrow forms call
 * the throwing ones and turn any exception into null.
 */
#include "tests/support/counting_allocator.h"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <utility>

namespace {

// Per thread: a test counts only what its own thread allocates, whatever pool threads or sanitizer threads
// do.
thread_local std::size_t* counter = nullptr;
// The successes that the living AllocationFailure of this thread still allows, or none.
thread_local std::size_t* allowed = nullptr;

// A refused allocation is not counted: it made nothing that the code would have to give back.
void Admit() {
    // With no AllocationFailure alive on this thread, every allocation is admitted. With a budget
    // of 2, two pass, *allowed then stays 0, and each later call throws before anything is
    // counted.
    if (allowed) {
        if (*allowed == 0) throw std::bad_alloc();
        --*allowed;
    }
    if (counter) ++*counter;
}

void* Allocate(std::size_t size) {
    Admit();
    // malloc(0) may return null, which would read as failure, so a zero-byte request takes one
    // byte.
    void* block = std::malloc(size ? size : 1);
    if (!block) throw std::bad_alloc();
    return block;
}

void* AllocateAligned(std::size_t size, std::align_val_t alignment) {
    Admit();
    const auto align = std::max(static_cast<std::size_t>(alignment), sizeof(void*));
    // aligned_alloc wants a size that is a multiple of the alignment.
    const std::size_t rounded = (std::max<std::size_t>(size, 1) + align - 1) / align * align;
    // For example, size 20 with alignment 16 rounds to 32, and size 0 becomes 1 and then 16.
    void* block = std::aligned_alloc(align, rounded);
    if (!block) throw std::bad_alloc();
    return block;
}

template <class Function>
void* NoThrow(Function allocate) noexcept {
    // Catches the std::bad_alloc from Admit or from a failed malloc, so the nothrow forms report
    // failure as null instead of throwing.
    try {
        return allocate();
    } catch (...) {
        return nullptr;
    }
}

}  // namespace

namespace vellumtide {

// Installs this counter as the thread's current one and keeps the previous one for the destructor,
// so counters must end in reverse order of creation, on the same thread.
AllocationCounter::AllocationCounter() noexcept : outer_(std::exchange(counter, &count_)) {}

AllocationCounter::~AllocationCounter() {
    counter = outer_;
}

AllocationFailure::AllocationFailure(std::size_t succeedFirst) noexcept
    : left_(succeedFirst), outer_(std::exchange(allowed, &left_)) {}

AllocationFailure::~AllocationFailure() {
    allowed = outer_;
}

}  // namespace vellumtide

void* operator new(std::size_t size) {
    return Allocate(size);
}
void* operator new[](std::size_t size) {
    return Allocate(size);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
    return AllocateAligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return AllocateAligned(size, alignment);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return NoThrow([&] { return Allocate(size); });
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return NoThrow([&] { return Allocate(size); });
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return NoThrow([&] { return AllocateAligned(size, alignment); });
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return NoThrow([&] { return AllocateAligned(size, alignment); });
}

void operator delete(void* block) noexcept {
    std::free(block);
}
void operator delete[](void* block) noexcept {
    std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
    std::free(block);
}
void operator delete[](void* block, std::size_t) noexcept {
    std::free(block);
}
void operator delete(void* block, std::align_val_t) noexcept {
    std::free(block);
}
void operator delete[](void* block, std::align_val_t) noexcept {
    std::free(block);
}
void operator delete(void* block, std::size_t, std::align_val_t) noexcept {
    std::free(block);
}
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept {
    std::free(block);
}
void operator delete(void* block, const std::nothrow_t&) noexcept {
    std::free(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
    std::free(block);
}
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept {
    std::free(block);
}
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept {
    std::free(block);
}

/*
 * Counts the heap allocations the calling thread makes through any form of global operator new
 * while an AllocationCount is alive. Every new form goes through counted, which bumps a
 * thread_local counter when counting is on and then takes memory from malloc, or from
 * posix_memalign for over-aligned requests. Every delete form hands the pointer to free, which
 * releases memory from either source. Constructing an AllocationCount zeroes the counter and turns
 * counting on, value reads it, and destruction turns counting off.
 */
#include "AllocationCount.h"

#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

// Both are per thread, so allocations made by other threads never reach this thread's count.
thread_local bool tCounting = false;
thread_local long tAllocations = 0;

void* counted(std::size_t n, std::size_t align = 0) {
    // The count is taken before allocating, so a request that then fails is still counted.
    if (tCounting) ++tAllocations;
    // A zero-byte request becomes one byte, so malloc(0) cannot return null and make a throwing
    // form raise bad_alloc.
    if (n == 0) n = 1;
    void* p = nullptr;
    // malloc already meets any alignment up to that of max_align_t; align is 0 for the forms
    // without alignment.
    if (align > alignof(std::max_align_t)) {
        // posix_memalign reports failure only through its return value, so p is reset to null for
        // the callers' null check.
        if (posix_memalign(&p, align, n) != 0) p = nullptr;
    } else {
        p = std::malloc(n);
    }
    return p;
}

}  // namespace

namespace rtcheck {

AllocationCount::AllocationCount() {
    tAllocations = 0;
    tCounting = true;
}

AllocationCount::~AllocationCount() { tCounting = false; }

long AllocationCount::value() const { return tAllocations; }

}  // namespace rtcheck

// Replacing the global operators with malloc/free is the standard pairing; the compiler cannot
// see that and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
    // The throwing forms turn null into bad_alloc; the nothrow forms return counted's null
    // unchanged.
    if (void* p = counted(n)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
    if (void* p = counted(n)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return counted(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return counted(n); }
void* operator new(std::size_t n, std::align_val_t a) {
    if (void* p = counted(n, static_cast<std::size_t>(a))) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t a) {
    if (void* p = counted(n, static_cast<std::size_t>(a))) return p;
    throw std::bad_alloc();
}
// The aligned forms without exceptions too: left to the runtime, they would neither be counted
// nor pair with the deletes below (an object over-aligned and made with new (std::nothrow)).
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return counted(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return counted(n, static_cast<std::size_t>(a));
}
// free releases memory from both malloc and posix_memalign, so each delete form, sized, aligned or
// nothrow, can end in free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }

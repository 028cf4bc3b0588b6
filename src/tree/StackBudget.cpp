#include "tree/StackBudget.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include <pthread.h>
#if defined(__linux__)
#include <sys/resource.h>
#endif

#include "io/FirstThread.hpp"

namespace QVPack {
namespace {

// How much more stack a level takes in a build without optimisation, which
// gives every local a slot of its own, or with the address sanitizer,
// which puts red zones around them (bench/stack measures 3.4 and 5.5
// times as much).
#if defined(__SANITIZE_ADDRESS__)
#define QVXML_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QVXML_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(QVXML_ADDRESS_SANITIZER)
constexpr std::size_t kLevelFactor = 6;
#elif !defined(__OPTIMIZE__)
constexpr std::size_t kLevelFactor = 4;
#else
constexpr std::size_t kLevelFactor = 1;
#endif

// The lowest address of the thread's stack, which grows down, and its size.
struct StackExtent {
    std::uintptr_t low;
    std::size_t size;
};

[[maybe_unused]] [[noreturn]] void throwUnknownStack(int error) {
    throw std::runtime_error("Can't tell the size of this thread's stack: " +
                             std::generic_category().message(error));
}

#if defined(__APPLE__)

StackExtent threadStack() {
    const pthread_t self = pthread_self();
    const auto top = reinterpret_cast<std::uintptr_t>(pthread_get_stackaddr_np(self));
    const std::size_t size = pthread_get_stacksize_np(self);
    return {top - size, size};
}

#elif defined(__linux__)

#if defined(__GLIBC__)
// Where the C library found the top of the stack the process started with.
extern "C" void* __libc_stack_end;
#endif

// The stack the process started with grows on demand up to the process's
// limit (threadStack applies it); without one, this much is counted on.
constexpr std::size_t kUnlimitedStackBudget = std::size_t{8} << 20;

// The first thread's stack where the system cannot report it (it reads
// the process's memory map from /proc, which may not be mounted): from
// the end of the page where the C library found its top, which is no
// higher than the true top, down by the budget above. Other threads'
// stacks are always known.
StackExtent unreportedStack(int error) {
#if defined(__GLIBC__)
    if (inFirstThread()) {
        constexpr std::uintptr_t kPage = 4096;
        const auto top = (reinterpret_cast<std::uintptr_t>(__libc_stack_end) | (kPage - 1)) + 1;
        return {top - kUnlimitedStackBudget, kUnlimitedStackBudget};
    }
#endif
    throwUnknownStack(error);
}

StackExtent reportedStack() {
    pthread_attr_t attributes;
    if (const int error = pthread_getattr_np(pthread_self(), &attributes)) return unreportedStack(error);
    void* low = nullptr;
    std::size_t size = 0;
    const int error = pthread_attr_getstack(&attributes, &low, &size);
    pthread_attr_destroy(&attributes);
    if (error != 0) throwUnknownStack(error);
    return {reinterpret_cast<std::uintptr_t>(low), size};
}

// Whether `stack` is the one the process started with, which grows on
// demand up to the process's limit, so that this limit is what it may take;
// the other threads' stacks are fixed when they start. A child forked from
// a thread runs on that thread's stack, though its only thread has the
// process's id.
bool growsOnDemand(const StackExtent& stack) {
#if defined(__GLIBC__)
    const auto start = reinterpret_cast<std::uintptr_t>(__libc_stack_end);
    return start >= stack.low && start - stack.low < stack.size;
#else
    return inFirstThread();
#endif
}

StackExtent threadStack() {
    // Asking for the main thread's stack reads the process's whole memory
    // map, which costs more than converting a small file; a thread's stack
    // never moves, so it is asked once per thread. The limit it may grow
    // to can change, and is read each time.
    thread_local const StackExtent reported = reportedStack();
    StackExtent stack = reported;
    rlimit limit{};
    if (growsOnDemand(stack) && getrlimit(RLIMIT_STACK, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        const std::uintptr_t top = stack.low + stack.size;
        stack.size = static_cast<std::size_t>(limit.rlim_cur);
        stack.low = top - stack.size;
    }
    return stack;
}

#else

StackExtent threadStack() { throwUnknownStack(ENOSYS); }

#endif

// Where the caller's frame lies on the stack. An instrumented build may
// keep locals on a stack of its own, but never the frame.
std::uintptr_t currentPosition() { return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)); }

std::string kibibytes(std::size_t bytes) { return std::to_string(bytes >> 10) + " KiB"; }

}  // namespace

StackBudget stackBudget(const StackCost& cost) {
    const StackExtent stack = threadStack();
    const std::uintptr_t position = currentPosition();
    const std::size_t left = position > stack.low ? position - stack.low : 0;
    const std::size_t levels = left > cost.fixed ? (left - cost.fixed) / (cost.perLevel * kLevelFactor) : 0;
    return {levels > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<unsigned>(levels), stack.size};
}

std::string stackLimitText(const StackBudget& budget) {
    return "this thread's stack of " + kibibytes(budget.stackSize) + " takes at most " +
           std::to_string(budget.levels) + " levels";
}

void requireStack(unsigned depth, const StackCost& cost, const std::string& nesting) {
    const StackBudget budget = stackBudget(cost);
    if (depth <= budget.levels) return;
    throw std::runtime_error(nesting + " " + std::to_string(depth) + " levels deep, but " + stackLimitText(budget));
}

}  // namespace QVPack

// The stack the calling thread has left, for the conversions in which the
// libraries' code recurses once per level of the document: the XML
// library's parser, its reader and writer of the property tree, and the
// tree's destructor. Our own code walks every nesting with a stack of its
// own; these conversions are refused when the document is deeper than the
// thread's stack can take, instead of overflowing it.
#pragma once

#ifdef QVXML_CORE
#error "The core builds without the tree engine; include its headers only in the tree engine and the module"
#endif

#include <cstddef>
#include <string>

namespace QVPack {

// What a conversion takes of the stack: a fixed part (the frames down to
// the library's recursion, and its own large locals) and a part per level.
struct StackCost {
    std::size_t fixed;
    std::size_t perLevel;
};

struct StackBudget {
    unsigned levels;        // the deepest nesting that fits
    std::size_t stackSize;  // the whole stack of the thread, in bytes
};

// How many levels of a conversion that costs `cost` the calling thread's
// stack has room for below the caller. Throws std::runtime_error when the
// system cannot tell where the stack ends.
StackBudget stackBudget(const StackCost& cost);

// "this thread's stack of 128 KiB takes at most 140 levels", to end a
// message that refuses a deeper document.
std::string stackLimitText(const StackBudget& budget);

// Throws std::runtime_error ("<nesting> 700 levels deep, but this
// thread's stack ...") when `depth` levels do not fit.
void requireStack(unsigned depth, const StackCost& cost, const std::string& nesting);

}  // namespace QVPack

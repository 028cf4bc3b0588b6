// Which thread the calling one is, for the signal handling of a caller
// that runs handlers in one thread only.
#pragma once

namespace QVPack {

// Whether the calling thread is the process's first (on Linux, the one
// whose id is the process's: in a child forked from a thread, that
// thread); false where that cannot be told.
bool inFirstThread();

}  // namespace QVPack

/*
 * Compares the kernel's thread and process ids on Linux, keeping no state.
 */
#include "io/FirstThread.hpp"

#if defined(__linux__)
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace QVPack {

bool inFirstThread() {
#if defined(__linux__)
    // A raw system call, since some C libraries lack gettid().
    return syscall(SYS_gettid) == getpid();
#else
    return false;
#endif
}

}  // namespace QVPack

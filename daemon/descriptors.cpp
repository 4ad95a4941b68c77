/*
 * Recognises the errno values that mean descriptors or memory ran out, and counts the descriptors
 * open now and the soft limit on them.
 */
#include "descriptors.h"

#include <errno.h>
#include <stdint.h>
#include <sys/resource.h>

#include <filesystem>
#include <iterator>

namespace cmd {

bool OutOfDescriptors(int error)
{
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// Gives 0 when /proc/self/fd cannot be opened.
size_t CountOpenDescriptors()
{
    std::error_code error;
    std::filesystem::directory_iterator fds("/proc/self/fd", error);
    if (error)
        return 0;
    /* Less the one that reads the directory. */
    return static_cast<size_t>(std::distance(fds, std::filesystem::directory_iterator())) - 1;
}

size_t DescriptorLimit()
{
    struct rlimit limit;
    // A failed getrlimit counts as no limit.
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return SIZE_MAX;
    return static_cast<size_t>(limit.rlim_cur);
}

} // namespace cmd

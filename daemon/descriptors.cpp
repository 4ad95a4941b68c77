#include "descriptors.h"

#include <dirent.h>
#include <errno.h>
#include <stdint.h>
#include <sys/resource.h>

namespace cmd {

bool OutOfDescriptors(int error)
{
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

size_t CountOpenDescriptors()
{
    DIR *fds = opendir("/proc/self/fd");
    if (fds == nullptr)
        return 0;
    size_t count = 0;
    while (dirent *entry = readdir(fds))
        count += entry->d_name[0] != '.' ? 1 : 0;
    closedir(fds);
    return count - 1; /* the directory's own */
}

size_t DescriptorLimit()
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return SIZE_MAX;
    return static_cast<size_t>(limit.rlim_cur);
}

} // namespace cmd

#include "backend_registry.h"

#include "local_backend.h"
#ifdef CMDAEMON_HAVE_COROSYNC
#include "corosync_backend.h"
#endif

namespace cmd {

namespace {

#ifndef CMDAEMON_HAVE_COROSYNC
/* Still known by name, so that a configuration for it is refused for the right reason. */
BackendFactory PrepareCorosyncBackend(ClusterModel &)
{
    throw BackendError("this cmdaemon is built without the corosync backend");
}
#endif

constexpr BackendEntry kBackends[] = {
    {"model", "the config file, the default", true, false, &PrepareLocalBackend},
    {"corosync", "the local corosync", false, true, &PrepareCorosyncBackend},
};

/* "a", "a or b", "a, b or c", each name as `quoted` makes it. */
template <class Quote>
std::string ListOfBackends(Quote quoted)
{
    std::string list;
    for (size_t n = 0; n < std::size(kBackends); n++) {
        if (n > 0)
            list += n + 1 == std::size(kBackends) ? " or " : ", ";
        list += quoted(kBackends[n]);
    }
    return list;
}

} // namespace

std::span<const BackendEntry> Backends()
{
    return kBackends;
}

const BackendEntry *DefaultBackend()
{
    return &kBackends[0];
}

const BackendEntry *FindBackend(std::string_view name)
{
    for (const BackendEntry &entry : kBackends)
        if (entry.name == name)
            return &entry;
    return nullptr;
}

std::vector<std::string> BackendNames()
{
    std::vector<std::string> names;
    for (const BackendEntry &entry : kBackends)
        names.emplace_back(entry.name);
    return names;
}

std::string BackendChoices()
{
    return ListOfBackends(
        [](const BackendEntry &entry) { return "\"" + std::string(entry.name) + "\""; });
}

std::string BackendHelp()
{
    return ListOfBackends([](const BackendEntry &entry) {
        return "\"" + std::string(entry.name) + "\" (" + std::string(entry.help) + ")";
    });
}

} // namespace cmd

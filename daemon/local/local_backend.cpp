#include "local_backend.h"

#include "log.h"

namespace cmd {

void LocalBackend::Join(const std::string &groupName, ULONG askedNumber, Membership member,
                        std::function<void(Grant)> done)
{
    done(groups_.Admit(groupName, askedNumber, std::move(member)));
}

void LocalBackend::Exit(ClientId owner, ULONG number, ULONG token, std::function<void(LONG)> done)
{
    done(groups_.End(owner, number, token));
}

void LocalBackend::ClientGone(ClientId owner)
{
    groups_.EndAllOf(owner);
}

std::string LocalBackend::SetNodeState(ULONG node, bool up)
{
    if (std::string why = nodes_.Set(node, up); !why.empty())
        return why;
    LogLine("node %u marked %s by the operator", node, up ? "up" : "down");
    return {};
}

BackendHealth LocalBackend::Health() const
{
    BackendHealth health;
    health.backend = "model";
    health.state = "simulated";
    health.quorate = true;
    std::vector<ULONG> up;
    for (ULONG n = 0; n < nodes_.count(); n++)
        if (nodes_.IsUp(n))
            up.push_back(n);
    health.members = std::move(up);
    health.summary = "backend=model";
    return health;
}

BackendFactory PrepareLocalBackend(ClusterModel &)
{
    return [](const BackendContext &context) -> std::unique_ptr<ClusterBackend> {
        return std::make_unique<LocalBackend>(context.nodes, context.groups);
    };
}

} // namespace cmd

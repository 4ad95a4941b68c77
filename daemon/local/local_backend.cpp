/*
 * Answers joins and exits straight from the shared group table, so `done` runs before the call
 * returns. Node changes by the operator and by a reloaded configuration both go through MarkNode,
 * which writes the shared node states and logs. Reload applies what differs between the edited and
 * the running model and records it in the running one, the baseline of the next reload.
 */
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

std::string LocalBackend::MarkNode(ULONG node, bool up, const char *whom)
{
    // A refusal goes back to the caller as text, and no change is logged.
    if (std::string why = nodes_.Set(node, up); !why.empty())
        return why;
    LogLine("node %u marked %s by %s", node, up ? "up" : "down", whom);
    return {};
}

BackendHealth LocalBackend::Health() const
{
    BackendHealth health;
    health.backend = "model";
    health.state = "simulated";
    health.quorate = true;
    std::vector<ULONG> up;
    // In ascending order: of three nodes with node 1 down, the members are 0 and 2.
    for (ULONG n = 0; n < nodes_.count(); n++)
        if (nodes_.IsUp(n))
            up.push_back(n);
    health.members = std::move(up);
    health.summary = "backend=model";
    return health;
}

std::string LocalBackend::SetNodeState(ULONG node, bool up)
{
    return MarkNode(node, up, "the operator");
}

/*
 * Only the nodes whose `up` the file changed are set: a node the operator
 * marked since keeps that state until the file says otherwise. With nodes
 * added, removed or renamed no state is applied, as node numbers would no
 * longer name the same nodes.
 */
size_t LocalBackend::Reload(const ClusterModel &edited, ClusterModel &running)
{
    size_t applied = 0;
    if (SameNodes(edited, running)) {
        for (ULONG n = 0; n < edited.nodes.size(); n++) {
            bool up = edited.nodes[n].up;
            // Compared with the running model, not with nodes_: if the operator took node 2 down
            // and both models say up, it stays down.
            if (running.nodes[n].up == up)
                continue;
            if (std::string why = MarkNode(n, up, "the configuration"); !why.empty()) {
                LogWarning("node %u not marked %s: %s", n, up ? "up" : "down", why.c_str());
                continue;
            }
            // Only after success, so a refused node still differs and the next reload tries it
            // again.
            running.nodes[n].up = up;
            applied++;
        }
    }
    // Outside the SameNodes check: a new delay applies even when the node list changed.
    if (edited.eventDelay != running.eventDelay) {
        groups_.SetEventDelay(edited.eventDelay);
        std::string validity = edited.eventDelay.count() == 0
                                   ? "at once"
                                   : std::to_string(edited.eventDelay.count()) +
                                         " ms after they are written";
        LogLine("event_delay_ms %lld (was %lld): events from now on are valid %s",
                static_cast<long long>(edited.eventDelay.count()),
                static_cast<long long>(running.eventDelay.count()), validity.c_str());
        // After the log line, which still needs the old value.
        running.eventDelay = edited.eventDelay;
        applied++;
    }
    return applied;
}

BackendFactory PrepareLocalBackend(ClusterModel &)
{
    // The backend keeps references to both tables, so they must outlive it.
    return [](const BackendContext &context) -> std::unique_ptr<ClusterBackend> {
        return std::make_unique<LocalBackend>(context.nodes, context.groups);
    };
}

} // namespace cmd

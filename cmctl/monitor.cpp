/*
 * cmctl monitor: the cluster's nodes, groups and members, shown again on
 * every change the daemon reports and every few seconds. It joins nothing:
 * one admin connection subscribes to the changes, another asks the queries,
 * so no member sees a reconfiguration for the observer.
 */
#include <time.h>
#include <unistd.h>

#include <iostream>
#include <memory>

#include "admin_client.h"
#include "commands.h"
#include "output.h"
#include "render.h"
#include "session.h"

namespace cmctl {

namespace {

constexpr const char *kClearScreen = "\x1b[H\x1b[2J";
constexpr int kMostChangesAtOnce = 1000;

/* Nodes, groups and each group's members, in one object. */
Json TakeView(AdminConnection &queries)
{
    Json view = {{"nodes", queries.Query("NODES")}, {"groups", queries.Query("GROUPS")}};
    Json members = Json::object();
    const Json &groups = view["groups"].contains("groups") ? view["groups"]["groups"] : Json();
    if (groups.is_array())
        for (const Json &group : groups) {
            if (!group.contains("name") || !group["name"].is_string())
                continue;
            std::string name = group["name"].get<std::string>();
            /* Such a name cannot be asked on a line; the groups table still shows it. */
            if (name.find_first_of("\r\n") != std::string::npos)
                continue;
            try {
                Json answer = queries.Query("MEMBERS " + name);
                members[name] = answer.contains("members") ? answer["members"] : Json::array();
            } catch (const AdminRefusal &) {
                members[name] = Json::array(); /* it lost its last member since GROUPS */
            }
        }
    view["members"] = std::move(members);
    return view;
}

int64_t MonotonicMillis()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

/* The view less the members' ages, which grow by themselves: what counts as a change. */
Json WithoutAges(Json view)
{
    for (auto &[group, members] : view["members"].items())
        for (Json &member : members)
            if (member.is_object())
                member.erase("age_s");
    return view;
}

class MonitorView {
public:
    MonitorView(bool json, double intervalSeconds)
        : redrawInPlace_(!json && isatty(STDOUT_FILENO) == 1), intervalSeconds_(intervalSeconds)
    {
    }

    /* On a terminal the view is drawn again; elsewhere a JSON line is written when it changed. */
    void Show(const Json &view)
    {
        std::string time = Timestamp();
        if (redrawInPlace_) {
            std::cout << kClearScreen << MonitorText(view, time, intervalSeconds_) << std::flush;
            return;
        }
        Json facts = WithoutAges(view);
        if (facts == last_)
            return;
        last_ = std::move(facts);
        Json line = {{"time", time}, {"nodes", view["nodes"]}, {"groups", view["groups"]},
                     {"members", view["members"]}};
        std::cout << Dump(line) << std::endl;
    }

private:
    bool redrawInPlace_;
    double intervalSeconds_;
    Json last_;
};

AdminConnection *Subscribe(std::unique_ptr<AdminConnection> &subscription, const std::string &path)
{
    subscription = std::make_unique<AdminConnection>(path);
    std::string answer = subscription->Ask("SUBSCRIBE");
    if (answer.rfind("OK", 0) == 0)
        return subscription.get();
    if (answer.find("unknown command") != std::string::npos)
        throw AdminUnavailable("cmctl: the daemon does not answer SUBSCRIBE: it is older than "
                               "this cmctl; update cmdaemon");
    throw Failure("cmctl: the daemon refused SUBSCRIBE: " +
                  (answer.rfind("ERR ", 0) == 0 ? answer.substr(4) : answer));
}

} // namespace

void Monitor(const CommonOptions &options, double intervalSeconds)
{
    const int64_t interval = static_cast<int64_t>(intervalSeconds * 1000);
    std::unique_ptr<AdminConnection> subscription;
    Subscribe(subscription, options.adminSocket);
    AdminConnection queries(options.adminSocket);
    StopOnSignals();
    MonitorView shown(options.json, intervalSeconds);
    try {
        shown.Show(TakeView(queries));
        int64_t nextRefresh = MonotonicMillis() + interval;
        while (!StopRequested()) {
            int left = static_cast<int>(std::max<int64_t>(0, nextRefresh - MonotonicMillis()));
            std::optional<std::string> line = subscription->NextLine(left);
            if (StopRequested())
                break;
            if (line && *line == "OVERFLOW") {
                /* We fell behind and the daemon let us go: subscribe again and show it all. */
                Subscribe(subscription, options.adminSocket);
            } else if (line && line->rfind("CHANGE", 0) != 0) {
                continue; /* nothing this cmctl knows */
            } else if (!line && MonotonicMillis() < nextRefresh) {
                continue; /* a signal cut the wait short */
            }
            /* Changes that came together are shown once; a flood still gets a view now and then. */
            for (int drained = 0; line && drained < kMostChangesAtOnce && subscription->NextLine(0);
                 drained++)
                ;
            shown.Show(TakeView(queries));
            nextRefresh = MonotonicMillis() + interval;
        }
    } catch (const AdminConnectionLost &) {
        std::cout.flush();
        throw Failure("cmctl: the daemon went away: " + options.adminSocket +
                      " closed while monitoring; start cmdaemon and run monitor again");
    }
}

} // namespace cmctl

/*
 * Library groups on the three-node test cluster: groups started at once from
 * all nodes agree each in its own order, a client in two groups leaves both
 * when it dies, and groups of any name length travel in the one CPG group
 * the daemons share, the only one of theirs corosync shows.
 */
#include <signal.h>
#include <stdio.h>

#include <map>

#include "cluster_support.h"

namespace {

using namespace cmcluster;

/* The RECONFIGs a watcher saw end with `tail`. */
bool EndsWith(const Watcher &watcher, const std::vector<Members> &tail)
{
    return WaitUntil([&] { return IsSuffix(tail, watcher.Reconfigs()); }, kClusterChange);
}

/* Every watcher's RECONFIGs are the last ones of the watcher that saw most: one order for the group. */
void ExpectOneOrder(const std::vector<Watcher *> &watchers)
{
    const Watcher *longest = *std::max_element(
        watchers.begin(), watchers.end(), [](const Watcher *a, const Watcher *b) {
            return a->Reconfigs().size() < b->Reconfigs().size();
        });
    for (const Watcher *w : watchers)
        EXPECT_TRUE(IsSuffix(w->Reconfigs(), longest->Reconfigs()))
            << w->Output() << longest->Output();
    std::set<std::optional<ULONG>> numbers;
    for (const Watcher *w : watchers)
        numbers.insert(w->Number());
    EXPECT_EQ(numbers.size(), watchers.size()) << "a member number was granted twice";
}

/* The CPG group names node n's corosync knows. */
std::set<std::string> CpgGroupsOn(int node)
{
    std::string out;
    EXPECT_EQ(RunOn(node, {Which("corosync-cpgtool"), "-n", "-e"}, &out), 0) << out;
    std::set<std::string> names;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        line.erase(0, line.find_first_not_of(" \t"));
        line = Trimmed(line);
        if (line.rfind("vantikcm.", 0) == 0)
            names.insert(line);
    }
    return names;
}

class ClusterGroupsTest : public ClusterTest {};

TEST_F(ClusterGroupsTest, TwoGroupsStartedAtOnceOnThreeNodesAgreeEachInItsOwnOrder)
{
    /* All six at once: each node makes each group's CPG while the others may be sending in it. */
    std::map<std::string, std::vector<Watcher *>> groups;
    for (int node = 1; node <= 3; node++)
        for (const std::string group : {"a", "b"})
            groups[group].push_back(
                &Watch(node, group + std::to_string(node), {group}));
    for (auto &[group, watchers] : groups)
        for (Watcher *w : watchers)
            ASSERT_TRUE(w->SeesMap({0, 1, 2})) << group << ": " << w->Output() << w->Errors();
    for (auto &[group, watchers] : groups) {
        SCOPED_TRACE("group " + group);
        ExpectOneOrder(watchers);
        EXPECT_TRUE(GroupIsEverywhere(group, {0, 1, 2}));
    }

    /* One client in both groups: its death is one RECONFIG in each, on every node. */
    ChildProcess &both = Start(2, "both", {CLUSTER_GROUPS_HOST_PATH, "a", "b"});
    ASSERT_TRUE(WaitUntil([&] { return both.Output().find("READY") != std::string::npos; },
                          kClusterChange))
        << both.Output() << both.Errors();
    EXPECT_NE(both.Output().find("JOINED a 3"), std::string::npos) << both.Output();
    EXPECT_NE(both.Output().find("JOINED b 3"), std::string::npos) << both.Output();
    both.Signal(SIGKILL);
    for (auto &[group, watchers] : groups)
        for (Watcher *w : watchers)
            EXPECT_TRUE(EndsWith(*w, {{0, 1, 2, 3}, {0, 1, 2}})) << group << ": " << w->Output();
    EXPECT_TRUE(GroupIsEverywhere("a", {0, 1, 2}));
    EXPECT_TRUE(GroupIsEverywhere("b", {0, 1, 2}));
}

TEST_F(ClusterGroupsTest, GroupsNamedBy5To128BytesAgreeOnThreeNodesAndAllTravelInTheDaemonsOneCpgGroup)
{
    /*
     * The lengths around a CPG name's 128 bytes less an 11-byte prefix, and the
     * longest name the library sends: none of them is a CPG name any more.
     */
    for (size_t length : {5, 117, 118, 128}) {
        const std::string group(length, static_cast<char>('a' + length % 26));
        SCOPED_TRACE(std::to_string(length) + " bytes");
        for (int node = 1; node <= 3; node++) {
            Watcher &w = Watch(node, "len" + std::to_string(length) + "-" + std::to_string(node), {group});
            Members expected;
            for (int m = 0; m < node; m++)
                expected.push_back(static_cast<ULONG>(m));
            ASSERT_TRUE(w.Sees("JOINED", expected)) << w.Output() << w.Errors();
        }
        EXPECT_TRUE(GroupIsEverywhere(group, {0, 1, 2}));
    }
    for (int node = 1; node <= 3; node++)
        EXPECT_EQ(CpgGroupsOn(node), std::set<std::string>{"vantikcm.daemons"}) << "node " << node;
}

} // namespace

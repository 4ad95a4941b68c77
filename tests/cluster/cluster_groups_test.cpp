/*
 * Each library group as a CPG group of its own on the three-node test
 * cluster: groups started at once from all nodes agree each in its own
 * order, a client in two groups leaves both when it dies, and the CPG groups
 * corosync shows are the control group and one per library group, named
 * after the group or, when that does not fit CPG's 128 bytes, after its
 * SHA-256, kept when the group empties.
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

/* sha256sum's digest of the text, found apart from the daemon's own. */
std::string Sha256Hex(const std::string &text)
{
    std::string file = kOutDir + "/sha-input";
    cmtest::WriteFile(file, text);
    std::string out;
    EXPECT_EQ(RunToEnd({Which("sha256sum"), file}, "sha256sum", &out, 30s), 0) << out;
    return out.substr(0, 64);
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

TEST_F(ClusterGroupsTest, EachLibraryGroupIsOneCpgGroupNamedByItsNameOrItsHashAndKeptWhenEmptied)
{
    struct Case {
        std::string group;
        bool hashed;
    };
    /* "vantikcm.g." is 11 bytes: 117 bytes of name fill CPG's 128 exactly. */
    const std::vector<Case> cases = {
        {"short", false},
        {std::string(117, 'p'), false},
        {std::string(118, 'q'), true},
        {std::string(128, 'r'), true}, /* the longest name the library sends */
    };
    std::set<std::string> expected = {"vantikcm.daemons"};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.group.size()) + " bytes");
        Watcher &first = Watch(1, "first" + std::to_string(c.group.size()), {c.group});
        ASSERT_TRUE(first.SeesMap({0})) << first.Output() << first.Errors();
        Watcher &second = Watch(3, "second" + std::to_string(c.group.size()), {c.group});
        EXPECT_TRUE(second.SeesMap({0, 1})) << second.Output() << second.Errors();
        EXPECT_TRUE(first.SeesMap({0, 1})) << first.Output();
        EXPECT_TRUE(GroupIsEverywhere(c.group, {0, 1}));
        expected.insert(c.hashed ? "vantikcm.h." + Sha256Hex(c.group) : "vantikcm.g." + c.group);
        if (c.group != "short")
            continue;
        /* Emptied, the group keeps its CPG group; a join from a third node starts it afresh. */
        first.Stop();
        second.Stop();
        Watcher &again = Watch(2, "again", {c.group});
        EXPECT_TRUE(again.SeesMap({0})) << again.Output() << again.Errors();
        EXPECT_TRUE(GroupIsEverywhere(c.group, {0}));
    }
    for (int node = 1; node <= 3; node++)
        EXPECT_EQ(CpgGroupsOn(node), expected) << "node " << node;
}

} // namespace

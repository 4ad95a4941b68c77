/*
 * The cluster model: the sample configuration, the defaults, and the
 * configurations the daemon refuses with the place and the reason.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend_registry.h"
#include "child_process.h"
#include "cluster_model.h"

namespace cmd {
namespace {

/* Whom a backend serves without [access]: its registry entry says. */
bool ServesEveryone(std::string_view backend)
{
    // FindBackend gives null for a name it does not know, and the result is used here without a
    // check, so callers must pass a registered name. The tests below pass "model" and "corosync",
    // which are known in builds without corosync too.
    return FindBackend(backend)->servesEveryLocalUser;
}

TEST(ConfigTest, TheSampleThreeNodeClusterLoads)
{
    // CM_SOURCE_DIR is a string literal set by the build and joined to the path at compile time,
    // so the test reads the sample from the source tree whatever the working directory.
    ClusterModel model = LoadClusterModel(CM_SOURCE_DIR "/examples/cluster-3node.toml");
    // An ASSERT rather than an EXPECT, because the node list is indexed below and an empty one
    // must end the test first.
    ASSERT_EQ(model.nodes.size(), 3u);
    EXPECT_FALSE(model.clusterName.empty());
    EXPECT_LT(model.localNode, 3u);
    EXPECT_TRUE(model.nodes[model.localNode].up);
    EXPECT_LE(model.maxMembers, 64u);
}

TEST(ConfigTest, OmittedSettingsTakeTheirDefaults)
{
    // Node n0 leaves "up" out and n1 sets it, so the pair tells the default (up) from a value that
    // was read. Both local_node and max_members are missing from the text.
    ClusterModel model = ParseClusterModel("[cluster]\nname = \"c\"\n[[node]]\nname = \"n0\"\n"
                                           "[[node]]\nname = \"n1\"\nup = false\n",
                                           "t.toml");
    EXPECT_EQ(model.clusterName, "c");
    EXPECT_EQ(model.localNode, 0u);
    // The default is also the largest value accepted: the refusal cases below turn down 65.
    EXPECT_EQ(model.maxMembers, 64u);
    EXPECT_EQ(model.eventDelay.count(), 0);
    ASSERT_EQ(model.nodes.size(), 2u);
    EXPECT_TRUE(model.nodes[0].up);
    EXPECT_FALSE(model.nodes[1].up);
}

TEST(ConfigTest, TheCorosyncBackendTakesItsNodesFromCorosync)
{
    // No [[node]] is given, which the default backend refuses as "needs at least one [[node]]";
    // here the empty list is the valid form. The test is not conditional on the build, so parsing
    // must accept this backend even where preparing it fails.
    ClusterModel model = ParseClusterModel(
        "[cluster]\nname = \"c\"\nbackend = \"corosync\"\nmax_members = 8\n", "t.toml");
    EXPECT_EQ(model.backend, FindBackend("corosync"));
    EXPECT_TRUE(model.nodes.empty());
    EXPECT_EQ(model.maxMembers, 8u);
}

/* A configuration for a backend this build lacks is refused for that reason, not as a misspelling. */
TEST(ConfigTest, EveryBackendIsKnownByNameInEveryBuild)
{
    // Entries are compared by address, so looking a backend up twice must lead to the same
    // registry object.
    EXPECT_EQ(DefaultBackend(), FindBackend("model"));
    EXPECT_EQ(FindBackend("pacemaker"), nullptr);
    const BackendEntry *corosync = FindBackend("corosync");
    ASSERT_NE(corosync, nullptr);
#ifndef CMDAEMON_HAVE_COROSYNC
    // The corosync entry exists here although its code does not. The refusal comes from prepare,
    // as a BackendError, and not from the lookup or from parsing.
    ClusterModel model = DefaultClusterModel();
    try {
        corosync->prepare(model);
        // Reached when prepare returns normally, which would let a daemon start on a backend it
        // cannot run.
        ADD_FAILURE() << "prepared a backend this build lacks";
    } catch (const BackendError &error) {
        EXPECT_STREQ(error.what(), "this cmdaemon is built without the corosync backend");
    }
#endif
}

TEST(ConfigTest, WithoutAFileTheClusterIsThisHostAlone)
{
    // The buffer is zeroed and its last byte withheld from gethostname, which need not terminate a
    // name it cuts short. The comparisons below thus read a terminated string.
    char host[256] = {};
    gethostname(host, sizeof(host) - 1);
    ClusterModel model = DefaultClusterModel();
    EXPECT_EQ(model.clusterName, host);
    ASSERT_EQ(model.nodes.size(), 1u);
    EXPECT_EQ(model.nodes[0].name, host);
    EXPECT_EQ(model.localNode, 0u);
    EXPECT_EQ(model.maxMembers, 64u);
}

// Builds count [[node]] tables named n0, n1 and so on, two lines each; zero gives an empty string.
// The text ends inside the last node's table, so a bare key appended to it belongs to that node,
// and a new table header is needed to leave it.
std::string Nodes(int count)
{
    std::string text;
    for (int n = 0; n < count; n++)
        text += "[[node]]\nname = \"n" + std::to_string(n) + "\"\n";
    return text;
}

TEST(ConfigTest, UnusableConfigurationsAreRefusedWithPlaceAndReason)
{
    const std::string cluster = "[cluster]\nname = \"c\"\n";
    // Each text is meant to break one rule. Cluster keys come before Nodes(), since after a
    // [[node]] header they would be read as node keys, and "access = 1" comes before [cluster] to
    // stay at the top level. Bounds are tried one step outside: 33 nodes for a limit of 32, 128
    // bytes for 127, 60001 ms for 60000.
    struct {
        std::string text;
        // A part of the expected message, matched anywhere in it. Cases that start with "t.toml:"
        // also pin the line and, in most of them, the column: a wrong type is reported at the
        // value, an unknown key at the key.
        const char *error;
    } cases[] = {
        {"[cluster\n", "t.toml:1:"},
        {Nodes(1), "needs a [cluster] table"},
        {"[cluster]\n" + Nodes(1), "[cluster] needs \"name\""},
        {"[cluster]\nname = 5\n" + Nodes(1), "t.toml:2:8: \"name\" has the wrong type"},
        {"[cluster]\nname = \"\"\n" + Nodes(1), "the cluster name is empty"},
        {"[cluster]\nname = \"" + std::string(128, 'c') + "\"\n" + Nodes(1),
         "the cluster name is longer than 127 bytes"},
        {cluster + "colour = \"blue\"\n" + Nodes(1), "t.toml:3:1: unknown key \"colour\" in [cluster]"},
        {cluster + "[extra]\n" + Nodes(1), "unknown key \"extra\" in the file"},
        {cluster, "needs at least one [[node]]"},
        {cluster + Nodes(33), "a cluster has at most 32 nodes"},
        {cluster + "[[node]]\nname = \"a\"\n[[node]]\nname = \"a\"\n", "node name \"a\" is used twice"},
        {cluster + "[[node]]\nname = \"\"\n", "node 0's name is empty"},
        {cluster + "[[node]]\nname = \"" + std::string(128, 'n') + "\"\n",
         "node 0's name is longer than 127 bytes"},
        {cluster + "[[node]]\nname = \"a\"\nweight = 3\n", "unknown key \"weight\" in node 0"},
        {cluster + "[[node]]\nup = true\n", "node 0 needs \"name\""},
        {cluster + "local_node = 3\n" + Nodes(3), "\"local_node\" must be between 0 and 2"},
        {cluster + "local_node = 0\n[[node]]\nname = \"a\"\nup = false\n",
         "the local node cannot be down"},
        {cluster + "max_members = 0\n" + Nodes(1), "\"max_members\" must be between 1 and 64"},
        {cluster + "max_members = 65\n" + Nodes(1), "\"max_members\" must be between 1 and 64"},
        {cluster + "event_delay_ms = -1\n" + Nodes(1), "\"event_delay_ms\" must be between 0 and 60000"},
        {cluster + "event_delay_ms = 60001\n" + Nodes(1),
         "\"event_delay_ms\" must be between 0 and 60000"},
        {cluster + "event_delay_ms = 1.5\n" + Nodes(1), "\"event_delay_ms\" has the wrong type"},
        {cluster + "backend = \"pacemaker\"\n" + Nodes(1),
         "\"backend\" must be \"model\" or \"corosync\""},
        {cluster + "backend = \"corosync\"\n" + Nodes(1),
         "with the corosync backend corosync names the nodes"},
        {cluster + Nodes(1) + "[access]\nusers = [\"no-such-user-here\"]\n",
         "t.toml:6:10: no user is named \"no-such-user-here\""},
        {cluster + Nodes(1) + "[access]\ngroups = [\"no-such-group-here\"]\n",
         "no group is named \"no-such-group-here\""},
        {cluster + Nodes(1) + "[access]\nusers = \"nobody\"\n", "\"users\" must be an array"},
        {cluster + Nodes(1) + "[access]\nusers = [-1]\n", "user id -1 is out of range"},
        {cluster + Nodes(1) + "[access]\ngroups = [1.5]\n",
         "an entry of \"groups\" must be a name or a numeric id"},
        {cluster + Nodes(1) + "[access]\nuids = []\n", "unknown key \"uids\" in [access]"},
        {"access = 1\n" + cluster + Nodes(1), "\"access\" must be a table"},
        {cluster + Nodes(1) + "[[access.group_names]]\nusers = [0]\n",
         "access.group_names entry 0 needs \"prefix\""},
        {cluster + Nodes(1) + "[[access.group_names]]\nprefix = 5\n",
         "t.toml:6:10: \"prefix\" has the wrong type"},
        {cluster + Nodes(1) + "[[access.group_names]]\nprefix = \"db.\"\nuids = [0]\n",
         "t.toml:7:1: unknown key \"uids\" in access.group_names entry 0"},
        {cluster + Nodes(1) + "[[access.group_names]]\nprefix = \"a\"\n"
                              "[[access.group_names]]\nprefix = \"db.\"\n"
                              "[[access.group_names]]\nprefix = \"db.\"\n",
         "t.toml:9:1: prefix \"db.\" has two rules"},
        {cluster + Nodes(1) + "[[access.group_names]]\nprefix = \"db.\"\n"
                              "users = [\"no-such-user-here\"]\n",
         "t.toml:7:10: no user is named \"no-such-user-here\""},
        {cluster + Nodes(1) + "[[access.group_names]]\nprefix = \"db.\"\ngroups = [-2]\n",
         "group id -2 is out of range"},
        {cluster + Nodes(1) + "[[access.group_names]]\nprefix = \"" + std::string(129, 'g') +
             "\"\n",
         "access.group_names entry 0's prefix is longer than 128 bytes"},
        {cluster + Nodes(1) + "[[access.group_names]]\nprefix = \"a\\u0000\"\n",
         "prefix holds a NUL character"},
        {cluster + Nodes(1) + "[access]\ngroup_names = {prefix = \"db.\"}\n",
         "\"group_names\" must be an array of tables"},
        {cluster + Nodes(1) + "[access]\ngroup_names = [\"db.\"]\n",
         "access.group_names entry 0 is not a table"},
        {cluster + Nodes(1) + "[limits]\nmax_clients = 5\n", "unknown key \"max_clients\" in [limits]"},
        {cluster + Nodes(1) + "[limits]\nmax_connections = 0\n",
         "\"max_connections\" must be between 1 and"},
        {cluster + Nodes(1) + "[limits]\nconnections_per_user = \"8\"\n",
         "\"connections_per_user\" has the wrong type"},
        {cluster + Nodes(1) + "[limits]\nrequest_timeout_ms = 0\n",
         "\"request_timeout_ms\" must be between 1 and 3600000"},
        {cluster + Nodes(1) + "[log]\nlevel = \"loud\"\n",
         "t.toml:6:9: \"level\" must be \"debug\", \"info\", \"warning\" or \"error\", not \"loud\""},
        {cluster + Nodes(1) + "[log]\nfile = \"x\"\n", "unknown key \"file\" in [log]"},
        {cluster + Nodes(1) + "[limits]\nmax_connections = 10\nroot_reserve = 10\n",
         "\"root_reserve\" must be below \"max_connections\""},
    };
    for (const auto &c : cases) {
        try {
            ParseClusterModel(c.text, "t.toml");
            // Parsing returned, so the text was accepted. This records a failure without leaving
            // the loop, and the remaining cases still run.
            ADD_FAILURE() << "accepted:\n" << c.text;
        } catch (const ConfigError &error) {
            // A substring search, so a case may leave out the position or the end of the message.
            // Another exception type is not caught here and would end the test.
            EXPECT_NE(std::string(error.what()).find(c.error), std::string::npos)
                << "expected \"" << c.error << "\", got \"" << error.what() << "\"";
        }
    }
}

TEST(ConfigTest, AccessLimitsAndLogLevelTakeNamesIdsAndTheirDefaults)
{
    const std::string base = "[cluster]\nname = \"c\"\n" + Nodes(1);
    // With neither [access] nor [limits] in the text, what is checked next are the built-in
    // defaults.
    ServicePolicy defaults = ParseClusterModel(base, "t.toml").service;
    EXPECT_FALSE(defaults.access) << "without [access] the backend decides";
    EXPECT_EQ(defaults.limits.maxConnections, 1000u);
    EXPECT_EQ(defaults.limits.connectionsPerUser, 128u);
    EXPECT_EQ(defaults.limits.membershipsPerUser, 4096u);
    EXPECT_EQ(defaults.limits.pipesPerUser, 1024u);
    EXPECT_EQ(defaults.limits.requestTimeout.count(), 10000);
    EXPECT_EQ(defaults.limits.rootReserve, 16u);
    // The level stays unset instead of becoming some default level, so a caller can tell an
    // omitted [log] from a chosen one.
    EXPECT_FALSE(ParseClusterModel(base, "t.toml").logLevel);

    // Each limit differs from its default, so a key that was ignored or stored in the wrong field
    // shows up. Zero is a legal pipes_per_user, whereas max_connections must be at least 1.
    ServicePolicy set = ParseClusterModel(base + "[access]\nusers = [\"nobody\", 1234]\n"
                                                 "groups = [\"root\", 77]\n"
                                                 "[limits]\nmax_connections = 50\n"
                                                 "connections_per_user = 3\n"
                                                 "memberships_per_user = 4\npipes_per_user = 0\n"
                                                 "request_timeout_ms = 250\nroot_reserve = 2\n"
                                                 "[log]\nlevel = \"warning\"\n",
                                          "t.toml")
                            .service;
    // The log level is a member of the model and not of its service policy, so it takes a parse of
    // its own.
    EXPECT_EQ(ParseClusterModel(base + "[log]\nlevel = \"debug\"\n", "t.toml").logLevel, LogLevel::Debug);
    ASSERT_TRUE(set.access);
    // Names are turned into ids while parsing and keep their place among the numeric entries. The
    // numbers rely on this host's user database giving "nobody" the id 65534.
    EXPECT_EQ(set.access->users, (std::vector<uid_t>{65534, 1234}));
    EXPECT_EQ(set.access->groups, (std::vector<gid_t>{0, 77}));
    EXPECT_EQ(set.limits.maxConnections, 50u);
    EXPECT_EQ(set.limits.connectionsPerUser, 3u);
    EXPECT_EQ(set.limits.membershipsPerUser, 4u);
    EXPECT_EQ(set.limits.pipesPerUser, 0u);
    EXPECT_EQ(set.limits.requestTimeout.count(), 250);
    EXPECT_EQ(set.limits.rootReserve, 2u);
}

/* Who may connect, by the backend's default and by an access list. */
TEST(ConfigTest, RootAndTheDaemonsUserAlwaysConnectOthersAsListed)
{
    // The user id the daemon itself is taken to run as; it appears on no list, so its admission
    // can come from this rule alone.
    const uid_t self = 4000;
    // The second value is the user id and the third the group id. inGroup and other share user 5
    // and differ in the group, 77 against 9, so the group list alone separates them.
    const PeerCredentials root{1, 0, 0}, own{1, self, 9}, listed{1, 1234, 9}, inGroup{1, 5, 77},
        other{1, 5, 9};
    // Its access list stays unset, which leaves the decision to the backend's flag; an empty list
    // would be something else.
    ServicePolicy open;
    ServicePolicy closed;
    closed.access = AccessList{{1234}, {77}};
    // The first two cases differ in the backend's flag alone: without a list, corosync admits just
    // root and the daemon's user. The third keeps the flag that serves everyone but adds a list,
    // and other is now refused, so a list outweighs the flag.
    struct {
        const char *what;
        ClientPolicy policy;
        std::vector<bool> allowed; /* root, own, listed, inGroup, other */
    } cases[] = {
        {"simulated, no [access]", {open, ServesEveryone("model"), self}, {true, true, true, true, true}},
        {"corosync, no [access]", {open, ServesEveryone("corosync"), self}, {true, true, false, false, false}},
        {"with [access]", {closed, ServesEveryone("model"), self}, {true, true, true, true, false}},
    };
    for (const auto &c : cases) {
        std::vector<bool> allowed;
        for (const PeerCredentials &peer : {root, own, listed, inGroup, other})
            allowed.push_back(c.policy.MayConnect(peer));
        // Whole vectors are compared, so a failure prints the answers for the five peers together.
        EXPECT_EQ(allowed, c.allowed) << c.what;
    }
}

TEST(ConfigTest, GroupNameRulesTakeNamesAndIdsAndLeaveConnectingAlone)
{
    const std::string base = "[cluster]\nname = \"c\"\n" + Nodes(1);
    // The second rule has an empty prefix and no members. Both are accepted: the prefix key must
    // be present, but its value may be empty.
    ServicePolicy rules = ParseClusterModel(base + "[[access.group_names]]\nprefix = \"db.\"\n"
                                                   "users = [\"nobody\", 1001]\n"
                                                   "groups = [\"root\"]\n"
                                                   "[[access.group_names]]\nprefix = \"\"\n",
                                            "t.toml")
                              .service;
    EXPECT_FALSE(rules.access) << "group_names alone must not close the daemon to other users";
    // The rules are indexed below in file order, so the count has to hold first.
    ASSERT_EQ(rules.groupNames.size(), 2u);
    EXPECT_EQ(rules.groupNames[0].prefix, "db.");
    EXPECT_EQ(rules.groupNames[0].members.users, (std::vector<uid_t>{65534, 1001}));
    EXPECT_EQ(rules.groupNames[0].members.groups, (std::vector<gid_t>{0}));
    EXPECT_EQ(rules.groupNames[1].prefix, "");
    EXPECT_TRUE(rules.groupNames[1].members.users.empty());

    // [access] and its group_names can stand in one file, and neither may overwrite the other: the
    // user list governs connecting, the rules govern names.
    ServicePolicy both = ParseClusterModel(base + "[access]\nusers = [1234]\n"
                                                  "[[access.group_names]]\nprefix = \"x\"\n",
                                           "t.toml")
                             .service;
    ASSERT_TRUE(both.access);
    EXPECT_EQ(both.access->users, (std::vector<uid_t>{1234}));
    EXPECT_EQ(both.groupNames.size(), 1u);
}

/* The longest matching prefix decides; root, the daemon's user and unmatched names pass. */
TEST(ConfigTest, GroupNameRulesKeepUnlistedUsersOutOfTheirNames)
{
    const uid_t self = 4000;
    ServicePolicy settings;
    /* Out of order, so that the longest prefix must be found rather than the first. */
    settings.groupNames = {{"db.", {{1001}, {}}}, {"db.admin.", {{}, {77}}}, {"", {{1001, 1002}, {}}}};
    // Built while the empty-prefix rule is still in settings. The cases below expect this policy
    // to keep that rule after the pop_back that follows.
    ClientPolicy withCatchAll(settings, ServesEveryone("model"), self);
    // Drops the empty-prefix rule, which must stay last in the list above for this to remove the
    // right one.
    settings.groupNames.pop_back();
    ClientPolicy prefixesOnly(settings, ServesEveryone("model"), self);
    // dbUser is admitted by user id 1001, admin by group 77 alone, and other, 1002, is listed
    // under the empty prefix alone.
    const PeerCredentials root{1, 0, 0}, own{1, self, 9}, dbUser{1, 1001, 9}, admin{1, 5, 77},
        other{1, 1002, 9};
    // "db.admin.x" matches "db." and "db.admin."; the longer one decides by itself, so dbUser is
    // refused although "db." lists it. "db.admin" lacks the final dot and falls under "db.", which
    // refuses admin. "db" matches neither prefix. The empty prefix matches any name, yet gives way
    // to "db." for "db.main", so other is refused there and passes for "web".
    struct {
        const ClientPolicy &policy;
        const char *group;
        std::vector<std::string> rules; /* refusing root, own, dbUser, admin, other; "-": none */
    } cases[] = {
        {prefixesOnly, "db.main", {"-", "-", "-", "db.", "db."}},
        {prefixesOnly, "db.admin.x", {"-", "-", "db.admin.", "-", "db.admin."}},
        {prefixesOnly, "db.admin", {"-", "-", "-", "db.", "db."}},
        {prefixesOnly, "web", {"-", "-", "-", "-", "-"}},
        {prefixesOnly, "db", {"-", "-", "-", "-", "-"}},
        {withCatchAll, "web", {"-", "-", "-", "", "-"}},
        {withCatchAll, "db.main", {"-", "-", "-", "db.", "db."}},
    };
    for (const auto &c : cases) {
        std::vector<std::string> rules;
        for (const PeerCredentials &peer : {root, own, dbUser, admin, other}) {
            const GroupNameRule *rule = c.policy.RuleRefusing(peer, c.group);
            // Null means the peer may use the name. It is written as "-" because an empty string
            // is itself the prefix of a rule that can refuse.
            rules.push_back(rule == nullptr ? "-" : rule->prefix);
        }
        EXPECT_EQ(rules, c.rules) << c.group;
    }
}

/* A user at a limit, or a take into root's reserve, is refused; root only at the total. */
TEST(ConfigTest, LimitsRefuseOthersAtTheirShareAndKeepRootsReserve)
{
    ServicePolicy settings;
    // In order: 10 connections in all, 3 connections, 5 memberships and 2 pipes for a user, a 100
    // ms request timeout, and 2 kept in reserve for root.
    settings.limits = {10, 3, 5, 2, std::chrono::milliseconds(100), 2};
    ClientPolicy policy(settings, ServesEveryone("model"), 4000);
    // The reserve counts twice. Others stop at 10 - 2 = 8 connections, and also when no more than
    // 2 descriptors are free, which blocks a connection or a join but not a registration, as that
    // takes no descriptor. Root passes with 99 memberships and no free descriptor, and is refused
    // a connection at 10 of 10.
    struct {
        const char *what;
        uid_t uid;
        Usage usage; /* connections, of the user, memberships, pipes, free descriptors */
        // True means the request is admitted, the reverse of what the Refuse methods report; hence
        // the negations in the loop.
        bool connection, registration, join; /* taken */
    } cases[] = {
        {"room for all", 7, {0, 0, 0, 0, 100}, true, true, true},
        {"user's connections", 7, {3, 3, 0, 0, 100}, false, true, true},
        {"root's slots", 7, {8, 1, 0, 0, 100}, false, true, true},
        {"user's memberships", 7, {1, 1, 5, 0, 100}, true, false, false},
        {"user's pipes", 7, {1, 1, 2, 2, 100}, true, true, false},
        {"root's descriptors", 7, {1, 1, 0, 0, 2}, false, true, false},
        {"root in the reserve", 0, {9, 9, 99, 99, 0}, true, true, true},
        {"root at the total", 0, {10, 10, 0, 0, 100}, false, true, true},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(!policy.RefuseConnection(c.uid, c.usage), c.connection) << c.what;
        // The last argument says whether the membership is a join, which also needs a pipe. With 2
        // of 2 pipes in use a registration still passes and a join does not.
        EXPECT_EQ(!policy.RefuseMembership(c.uid, c.usage, false), c.registration) << c.what;
        EXPECT_EQ(!policy.RefuseMembership(c.uid, c.usage, true), c.join) << c.what;
    }
}

/* What a configuration read again would change, setting by setting: the reload's list. */
TEST(ConfigTest, EverySettingThatDiffersIsNamed)
{
    // local_node is 1 rather than the default 0, so an edit that omits it counts as a change. The
    // text ends in node n2's table, so the case that appends "up = false" takes down n2, not the
    // local node, which would be refused.
    const std::string base = "[cluster]\nname = \"c\"\nlocal_node = 1\n" + Nodes(3);
    ClusterModel running = ParseClusterModel(base, "t.toml");
    // The order of the names matters, as vectors are compared. When the node list itself differs,
    // "up" is not reported as well: replacing n2 by a node x that is down gives one entry. The
    // substr case cuts Nodes(4) after Nodes(3), leaving just the table of n3. Setting the level to
    // "info" counts as a change from an unset one.
    struct {
        std::string edited;
        std::vector<std::string> changed;
    } cases[] = {
        {base, {}},
        {"[cluster]\nname = \"d\"\nlocal_node = 0\nmax_members = 9\nevent_delay_ms = 5\n" + Nodes(3),
         {"[cluster] name", "[cluster] local_node", "[cluster] max_members",
          "[cluster] event_delay_ms"}},
        {"[cluster]\nname = \"c\"\nbackend = \"corosync\"\n",
         {"[cluster] local_node", "[cluster] backend",
          "[[node]] list (nodes added, removed or renamed)"}},
        {base + "up = false\n", {"[[node]] up"}},
        {"[cluster]\nname = \"c\"\nlocal_node = 1\n" + Nodes(2) + "[[node]]\nname = \"x\"\nup = false\n",
         {"[[node]] list (nodes added, removed or renamed)"}},
        {base + Nodes(4).substr(Nodes(3).size()), {"[[node]] list (nodes added, removed or renamed)"}},
        {base + "[access]\nusers = [0]\n", {"[access]"}},
        {base + "[[access.group_names]]\nprefix = \"db.\"\n", {"[access]"}},
        {base + "[limits]\nroot_reserve = 3\n", {"[limits]"}},
        {base + "[log]\nlevel = \"info\"\n", {"[log] level"}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ChangedSettings(running, ParseClusterModel(c.edited, "t.toml")), c.changed)
            << c.edited;
}

TEST(ConfigTest, TheDaemonDoesNotStartOnAnUnusableConfiguration)
{
    // Valid TOML with a named cluster but no node, so the refusal comes from the model's rules and
    // not from the syntax.
    cmtest::WriteFile("/tmp/bad.toml", "[cluster]\nname = \"c\"\n");
    // Runs the real program, to show that a refused configuration ends the process and that the
    // reason reaches its error output.
    cmtest::ChildProcess daemon({CMDAEMON_PATH, "--config", "/tmp/bad.toml"}, "/tmp/d.out",
                                "/tmp/d.err");
    // The wait is bounded, so a daemon that wrongly starts and keeps running fails the test
    // instead of hanging it.
    std::optional<int> status = daemon.Wait(std::chrono::milliseconds(10000));
    ASSERT_TRUE(status);
    // WEXITSTATUS has a meaning only after a normal exit, so WIFEXITED is tested first; death by a
    // signal fails here too.
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1);
    /* One line, after the time it was written. */
    EXPECT_THAT(daemon.Errors(),
                testing::MatchesRegex("[-0-9]+T[0-9:.]+Z cmdaemon: /tmp/bad.toml: the file needs at "
                                      "least one \\[\\[node]]\n"));
    // access returns 0 when the path exists, so a nonzero result shows that no socket file was
    // left there by the refused start.
    EXPECT_NE(access("/tmp/.vantikcmsock", F_OK), 0);
}

} // namespace
} // namespace cmd

/*
 * Turns the configuration's TOML text into a checked ClusterModel, or builds a one-node model from
 * the host name when there is no file. Parsing goes table by table through small helpers, and the
 * first error found throws ConfigError through Refuse, so a caller never gets a half-filled model.
 * The backend is chosen before the nodes are read, because it decides whether [[node]] tables are
 * required or refused. User and group names become ids during the parse, so a later change in the
 * user database shows only after another read. ChangedSettings compares two such models and names
 * the settings that differ.
 */
#include "cluster_model.h"

#include <errno.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include <toml++/toml.h>

#include "backend_registry.h"

namespace cmd {

namespace {

// Every parse error ends here. Being noreturn, it lets callers use a pointer or an optional right
// after the check that would have refused it. The text reads "SOURCE:LINE:COLUMN: why".
[[noreturn]] void Refuse(std::string_view sourceName, const toml::source_region &where,
                         const std::string &why)
{
    std::ostringstream text;
    text << sourceName;
    if (where.begin.line > 0)
        text << ':' << where.begin.line << ':' << where.begin.column;
    text << ": " << why;
    throw ConfigError(text.str());
}

/* A key this daemon does not know is refused: a misspelt key would otherwise be ignored. */
void RefuseUnknownKeys(std::string_view sourceName, const toml::table &table,
                       std::initializer_list<std::string_view> known, std::string_view where)
{
    for (const auto &[key, value] : table) {
        bool isKnown = false;
        for (std::string_view k : known)
            isKnown = isKnown || key.str() == k;
        if (!isKnown)
            Refuse(sourceName, key.source(),
                   "unknown key \"" + std::string(key.str()) + "\" in " + std::string(where));
    }
}

// The error for a missing key points at the table, as there is no node to point at; one for a
// wrong type points at the value. value_exact converts nothing, so 1 is no boolean and 2.0 no
// integer.
template <class T>
T Required(std::string_view sourceName, const toml::table &table, std::string_view key,
           std::string_view where)
{
    const toml::node *node = table.get(key);
    if (node == nullptr)
        Refuse(sourceName, table.source(),
               std::string(where) + " needs \"" + std::string(key) + "\"");
    std::optional<T> value = node->value_exact<T>();
    if (!value)
        Refuse(sourceName, node->source(),
               "\"" + std::string(key) + "\" has the wrong type");
    return *value;
}

// The fallback stands in for an absent key alone. A key that is present with the wrong type is
// refused, so a mistake does not quietly turn into the default.
template <class T>
T Optional(std::string_view sourceName, const toml::table &table, std::string_view key, T fallback)
{
    const toml::node *node = table.get(key);
    if (node == nullptr)
        return fallback;
    std::optional<T> value = node->value_exact<T>();
    if (!value)
        Refuse(sourceName, node->source(), "\"" + std::string(key) + "\" has the wrong type");
    return *value;
}

// Both bounds are allowed values. The value may be a fallback for a key that is not in the table,
// and the error then points at the table instead.
int64_t InRange(std::string_view sourceName, const toml::table &table, std::string_view key,
                int64_t value, int64_t low, int64_t high)
{
    if (value < low || value > high) {
        const toml::node *node = table.get(key);
        Refuse(sourceName, node != nullptr ? node->source() : table.source(),
               "\"" + std::string(key) + "\" must be between " + std::to_string(low) + " and " +
                   std::to_string(high));
    }
    return value;
}

/* Names travel in fixed slots with their terminator. */
void CheckName(std::string_view sourceName, const toml::source_region &where,
               const std::string &name, std::string_view what, size_t slot)
{
    if (name.empty())
        Refuse(sourceName, where, std::string(what) + " is empty");
    // The terminator takes one byte of the slot: a slot of 16 would hold a name of 15 bytes at
    // most.
    if (name.size() >= slot)
        Refuse(sourceName, where,
               std::string(what) + " is longer than " + std::to_string(slot - 1) + " bytes");
    // A TOML string can hold a NUL through an escape, and a reader of the fixed slot would take
    // the name to end there.
    if (name.find('\0') != std::string::npos)
        Refuse(sourceName, where, std::string(what) + " holds a NUL character");
}

// `number` is the entry's position counted from 0, the same count local_node uses, so "node 0" in
// an error is the first [[node]].
ClusterNode ParseNode(std::string_view sourceName, const toml::node &entry, size_t number)
{
    const toml::table *table = entry.as_table();
    std::string where = "node " + std::to_string(number);
    if (table == nullptr)
        Refuse(sourceName, entry.source(), where + " is not a table");
    RefuseUnknownKeys(sourceName, *table, {"name", "up"}, where);
    ClusterNode node;
    node.name = Required<std::string>(sourceName, *table, "name", where);
    CheckName(sourceName, table->source(), node.name, where + "'s name", CM_NODENAME_SIZE);
    node.up = Optional<bool>(sourceName, *table, "up", true);
    return node;
}

/* The id of a user or group named in [access]; nothing when there is no such name. */
template <class Entry, class Id>
std::optional<Id> IdOfName(const std::string &name,
                           int (*lookup)(const char *, Entry *, char *, size_t, Entry **),
                           Id Entry::*id)
{
    std::vector<char> buffer(4096);
    Entry entry;
    Entry *found = nullptr;
    int rc;
    // These look-ups return their error instead of setting errno. ERANGE asks for a larger buffer,
    // which doubles up to 1 MiB.
    while ((rc = lookup(name.c_str(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
           buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    // An unknown name gives rc 0 with found still null. A failed look-up has the same result, so
    // the caller reports both as a name that does not exist.
    if (rc != 0 || found == nullptr)
        return std::nullopt;
    return found->*id;
}

/* Each entry is a name, looked up now, or a numeric id, taken as it is. */
template <class Id>
std::vector<Id> ParseIds(std::string_view sourceName, const toml::table &access,
                         std::string_view key, const char *what,
                         const std::function<std::optional<Id>(const std::string &)> &lookup)
{
    std::vector<Id> ids;
    const toml::node *node = access.get(key);
    // An absent key is an empty list, not an error: [access] may give users without groups or the
    // reverse.
    if (node == nullptr)
        return ids;
    const toml::array *entries = node->as_array();
    if (entries == nullptr)
        Refuse(sourceName, node->source(), "\"" + std::string(key) + "\" must be an array");
    for (const toml::node &entry : *entries) {
        // The TOML type decides, not the text: 1000 is an id, while "1000" in quotes is looked up
        // as a name. An id need not belong to an existing user or group.
        if (std::optional<int64_t> number = entry.value_exact<int64_t>()) {
            /* (uid_t)-1 means "no id" to the kernel and to chown. */
            if (*number < 0 || *number >= 0xFFFFFFFFll)
                Refuse(sourceName, entry.source(),
                       std::string(what) + " id " + std::to_string(*number) + " is out of range");
            // The range check above makes this cast exact: 4294967294 is the largest id accepted.
            ids.push_back(static_cast<Id>(*number));
        } else if (std::optional<std::string> name = entry.value_exact<std::string>()) {
            // A name nobody has stops the whole parse; leaving it out would make the list differ
            // from what the file says.
            std::optional<Id> id = lookup(*name);
            if (!id)
                Refuse(sourceName, entry.source(),
                       "no " + std::string(what) + " is named \"" + *name + "\"");
            ids.push_back(*id);
        } else {
            Refuse(sourceName, entry.source(),
                   "an entry of \"" + std::string(key) + "\" must be a name or a numeric id");
        }
    }
    return ids;
}

// Serves both [access] and each group_names entry. The two know different keys, so the caller
// refuses unknown ones before it calls this.
AccessList ParseAccessList(std::string_view sourceName, const toml::table &access)
{
    AccessList list;
    list.users = ParseIds<uid_t>(sourceName, access, "users", "user", [](const std::string &name) {
        return IdOfName<struct passwd, uid_t>(name, getpwnam_r, &passwd::pw_uid);
    });
    list.groups = ParseIds<gid_t>(sourceName, access, "groups", "group", [](const std::string &name) {
        return IdOfName<struct group, gid_t>(name, getgrnam_r, &group::gr_gid);
    });
    return list;
}

// An entry without users and groups is accepted: its empty lists keep everyone but root and the
// daemon's user out of the names it matches.
GroupNameRule ParseGroupNameRule(std::string_view sourceName, const toml::node &entry,
                                 size_t number)
{
    const toml::table *table = entry.as_table();
    std::string where = "access.group_names entry " + std::to_string(number);
    if (table == nullptr)
        Refuse(sourceName, entry.source(), where + " is not a table");
    RefuseUnknownKeys(sourceName, *table, {"prefix", "users", "groups"}, where);
    GroupNameRule rule;
    // The key must be there, but "" is a valid value and makes a rule for every name that no
    // longer prefix claims.
    rule.prefix = Required<std::string>(sourceName, *table, "prefix", where);
    /* A longer prefix could match no name a client can send. */
    if (rule.prefix.size() > CM_GROUPNAME_SIZE)
        Refuse(sourceName, table->get("prefix")->source(),
               where + "'s prefix is longer than " + std::to_string(CM_GROUPNAME_SIZE) + " bytes");
    // Required has found the key by now, so get("prefix") cannot be null here.
    if (rule.prefix.find('\0') != std::string::npos)
        Refuse(sourceName, table->get("prefix")->source(),
               where + "'s prefix holds a NUL character");
    rule.members = ParseAccessList(sourceName, *table);
    return rule;
}

std::vector<GroupNameRule> ParseGroupNameRules(std::string_view sourceName,
                                               const toml::node &node)
{
    const toml::array *entries = node.as_array();
    if (entries == nullptr)
        Refuse(sourceName, node.source(), "\"group_names\" must be an array of tables");
    std::vector<GroupNameRule> rules;
    std::set<std::string> prefixes;
    for (const toml::node &entry : *entries) {
        // The size before the entry is added is its index, so entries are numbered from 0 in
        // errors.
        rules.push_back(ParseGroupNameRule(sourceName, entry, rules.size()));
        /* Two rules for one prefix would leave which one decides to their order. */
        if (!prefixes.insert(rules.back().prefix).second)
            Refuse(sourceName, entry.source(),
                   "prefix \"" + rules.back().prefix + "\" has two rules");
    }
    return rules;
}

/*
 * [access] lists who may connect and, in group_names, who may join by group
 * name. A table that holds only group_names, as [[access.group_names]] alone
 * makes, leaves who may connect as it is without [access].
 */
void ParseAccess(std::string_view sourceName, const toml::table &access, ServicePolicy &policy)
{
    RefuseUnknownKeys(sourceName, access, {"users", "groups", "group_names"}, "[access]");
    const toml::node *groupNames = access.get("group_names");
    // The rules stay in file order here; ClientPolicy sorts them by prefix length when it takes
    // the policy.
    if (groupNames != nullptr)
        policy.groupNames = ParseGroupNameRules(sourceName, *groupNames);
    // Three cases: an empty [access] sets an empty list, which admits root and the daemon's user
    // alone; group_names by itself leaves policy.access unset, so the backend's default holds;
    // group_names with users or groups sets both.
    if (groupNames == nullptr || access.contains("users") || access.contains("groups"))
        policy.access = ParseAccessList(sourceName, access);
}

ClientLimits ParseLimits(std::string_view sourceName, const toml::table &table)
{
    RefuseUnknownKeys(sourceName, table,
                      {"max_connections", "connections_per_user", "memberships_per_user",
                       "pipes_per_user", "request_timeout_ms", "root_reserve"},
                      "[limits]");
    // Starts from the struct's defaults, which serve as the fallbacks below, so a key left out
    // keeps its default.
    ClientLimits limits;
    // No lower bound passed to it is negative, so the cast to size_t keeps the value. Fallbacks go
    // through the same range check as values from the file.
    auto count = [&](std::string_view key, size_t fallback, int64_t low, int64_t high) {
        return static_cast<size_t>(InRange(
            sourceName, table, key,
            Optional<int64_t>(sourceName, table, key, static_cast<int64_t>(fallback)), low, high));
    };
    limits.maxConnections = count("max_connections", limits.maxConnections, 1, 1 << 20);
    limits.connectionsPerUser = count("connections_per_user", limits.connectionsPerUser, 1, 1 << 20);
    // Zero is allowed here and for the pipes: it refuses every membership, or every join with an
    // event pipe, to users other than root. The connection limits start at 1.
    limits.membershipsPerUser = count("memberships_per_user", limits.membershipsPerUser, 0, 1 << 24);
    limits.pipesPerUser = count("pipes_per_user", limits.pipesPerUser, 0, 1 << 24);
    // From one millisecond to one hour.
    limits.requestTimeout = std::chrono::milliseconds(
        count("request_timeout_ms", static_cast<size_t>(limits.requestTimeout.count()), 1,
              3600000));
    limits.rootReserve = count("root_reserve", limits.rootReserve, 0, 1 << 20);
    // Checked once both values are known, defaults included: max_connections = 10 alone is
    // refused, because root_reserve is still 16. Without this no user but root could ever get a
    // slot.
    if (limits.rootReserve >= limits.maxConnections)
        Refuse(sourceName, table.source(), "\"root_reserve\" must be below \"max_connections\"");
    return limits;
}

/* The [access] and [limits] tables; each may be left out. */
ServicePolicy ParseServicePolicy(std::string_view sourceName, const toml::table &root)
{
    ServicePolicy policy;
    if (const toml::node *access = root.get("access")) {
        if (!access->is_table())
            Refuse(sourceName, access->source(), "\"access\" must be a table");
        ParseAccess(sourceName, *access->as_table(), policy);
    }
    if (const toml::node *limits = root.get("limits")) {
        if (!limits->is_table())
            Refuse(sourceName, limits->source(), "\"limits\" must be a table");
        policy.limits = ParseLimits(sourceName, *limits->as_table());
    }
    return policy;
}

// Returns nothing when the table or its level is absent, so that a level the file leaves open
// stays distinct from one it sets, even to the same value.
std::optional<LogLevel> ParseLogTable(std::string_view sourceName, const toml::table &root)
{
    const toml::node *node = root.get("log");
    if (node == nullptr)
        return std::nullopt;
    const toml::table *table = node->as_table();
    if (table == nullptr)
        Refuse(sourceName, node->source(), "\"log\" must be a table");
    RefuseUnknownKeys(sourceName, *table, {"level"}, "[log]");
    if (table->get("level") == nullptr)
        return std::nullopt;
    std::string name = Required<std::string>(sourceName, *table, "level", "[log]");
    std::optional<LogLevel> level = ParseLogLevel(name);
    if (!level)
        Refuse(sourceName, table->get("level")->source(),
               "\"level\" must be \"debug\", \"info\", \"warning\" or \"error\", not \"" + name +
                   "\"");
    return level;
}

} // namespace

// The model for a daemon started without a file: one node, up, named after the host, in a cluster
// of the same name.
ClusterModel DefaultClusterModel()
{
    // The array is zeroed and gethostname is told of one byte less, so the name stays terminated
    // even when it is cut short.
    char host[HOST_NAME_MAX + 1] = {};
    if (gethostname(host, sizeof(host) - 1) != 0 || host[0] == '\0')
        snprintf(host, sizeof(host), "localhost");
    ClusterModel model;
    // A long host name is cut to fit its slot, where ParseClusterModel would refuse a name of that
    // length from a file.
    model.clusterName = std::string(host).substr(0, CM_CLUSTERNAME_SIZE - 1);
    model.nodes.push_back({std::string(host).substr(0, CM_NODENAME_SIZE - 1), true});
    return model;
}

// `sourceName` serves the error texts alone; nothing is opened here. The checks run in a fixed
// order, so a file with several mistakes reports one at a time.
ClusterModel ParseClusterModel(std::string_view text, std::string_view sourceName)
{
    toml::table root;
    try {
        // The library's own exception becomes a ConfigError, so callers have one type to catch for
        // bad syntax and bad values alike.
        root = toml::parse(text, sourceName);
    } catch (const toml::parse_error &error) {
        Refuse(sourceName, error.source(), std::string(error.description()));
    }
    RefuseUnknownKeys(sourceName, root, {"cluster", "node", "access", "limits", "log"},
                      "the file");

    const toml::table *cluster = root["cluster"].as_table();
    /* Errors about the file as a whole name no position in it. */
    const toml::source_region wholeFile = {};
    // True also when "cluster" exists but is not a table.
    if (cluster == nullptr)
        Refuse(sourceName, wholeFile, "the file needs a [cluster] table");
    RefuseUnknownKeys(sourceName, *cluster,
                      {"name", "local_node", "max_members", "event_delay_ms", "backend"},
                      "[cluster]");

    ClusterModel model;
    model.clusterName = Required<std::string>(sourceName, *cluster, "name", "[cluster]");
    CheckName(sourceName, cluster->source(), model.clusterName, "the cluster name",
              CM_CLUSTERNAME_SIZE);

    // Left out, the limit is the widest allowed, kMemberMapWidth. The range check keeps the
    // narrowing to ULONG exact.
    model.maxMembers = static_cast<ULONG>(InRange(
        sourceName, *cluster, "max_members",
        Optional<int64_t>(sourceName, *cluster, "max_members", kMemberMapWidth), 1,
        kMemberMapWidth));
    model.eventDelay = std::chrono::milliseconds(InRange(
        sourceName, *cluster, "event_delay_ms",
        Optional<int64_t>(sourceName, *cluster, "event_delay_ms", 0), 0, kMaxEventDelay.count()));
    std::string backend = Optional<std::string>(sourceName, *cluster, "backend",
                                                std::string(DefaultBackend()->name));
    // The model keeps a pointer to the registry's entry, not the name, so later code reaches the
    // entry's flags and prepare function directly.
    model.backend = FindBackend(backend);
    if (model.backend == nullptr)
        Refuse(sourceName, cluster->source(),
               "\"backend\" must be " + BackendChoices() + ", not \"" + backend + "\"");
    // Read before the nodes, because a backend that names its own nodes returns early below and
    // needs these settings too.
    model.service = ParseServicePolicy(sourceName, root);
    model.logLevel = ParseLogTable(sourceName, root);

    const toml::array *nodes = root["node"].as_array();
    /* A cluster that names its nodes (corosync's nodelist): [[node]] tables would only disagree. */
    if (model.backend->namesItsNodes) {
        if (nodes != nullptr) {
            std::string name(model.backend->name);
            Refuse(sourceName, nodes->source(),
                   "with the " + name + " backend " + name + " names the nodes");
        }
        // The node list is still empty here; the backend's prepare function fills in what it knows
        // of the cluster.
        return model;
    }
    // A "node" that is not an array of tables, such as a single [node], gives a null pointer too
    // and gets this same message.
    if (nodes == nullptr || nodes->empty())
        Refuse(sourceName, wholeFile, "the file needs at least one [[node]]");
    if (nodes->size() > CM_MAX_NODES)
        Refuse(sourceName, nodes->source(),
               "a cluster has at most " + std::to_string(CM_MAX_NODES) + " nodes");
    // Node names must be unique within the cluster. The comparison is exact, so names differing in
    // case count as two.
    std::set<std::string> names;
    for (const toml::node &entry : *nodes) {
        model.nodes.push_back(ParseNode(sourceName, entry, model.nodes.size()));
        if (!names.insert(model.nodes.back().name).second)
            Refuse(sourceName, entry.source(),
                   "node name \"" + model.nodes.back().name + "\" is used twice");
    }

    // At least one node exists by now, so `last` is never negative. With three nodes local_node
    // may be 0, 1 or 2.
    int64_t last = static_cast<int64_t>(model.nodes.size()) - 1;
    model.localNode = static_cast<ULONG>(InRange(
        sourceName, *cluster, "local_node",
        Optional<int64_t>(sourceName, *cluster, "local_node", 0), 0, last));
    // The index was checked just above, so this access stays within the list.
    if (!model.nodes[model.localNode].up)
        Refuse(sourceName, cluster->source(), "the local node cannot be down");
    return model;
}

// Can be called again for a reload, since it reads the file anew each time. The override is
// applied last, so a backend set here wins over the file's on every read.
ClusterModel ConfigSource::Read() const
{
    ClusterModel model = path.empty() ? DefaultClusterModel() : LoadClusterModel(path);
    if (backend != nullptr)
        model.backend = backend;
    return model;
}

// Compares names position by position and the lengths as well, so the same nodes in another order
// are not the same list. Order matters because a node is known by its index, as local_node shows.
// Whether nodes are up is left out.
bool SameNodes(const ClusterModel &a, const ClusterModel &b)
{
    return std::equal(a.nodes.begin(), a.nodes.end(), b.nodes.begin(), b.nodes.end(),
                      [](const ClusterNode &x, const ClusterNode &y) { return x.name == y.name; });
}

// Returns the names of the settings that differ, in a fixed order, and an empty list when nothing
// does. Neither model is altered.
std::vector<std::string> ChangedSettings(const ClusterModel &running, const ClusterModel &edited)
{
    std::vector<std::string> changed;
    auto compare = [&changed](bool same, const char *setting) {
        if (!same)
            changed.emplace_back(setting);
    };
    compare(running.clusterName == edited.clusterName, "[cluster] name");
    compare(running.localNode == edited.localNode, "[cluster] local_node");
    compare(running.maxMembers == edited.maxMembers, "[cluster] max_members");
    compare(running.eventDelay == edited.eventDelay, "[cluster] event_delay_ms");
    // Compares pointers, which is enough as long as both come from the registry.
    compare(running.backend == edited.backend, "[cluster] backend");
    bool sameNodes = SameNodes(running, edited);
    // This form of std::equal takes its length from the first list alone, so it may run only after
    // sameNodes has shown the lengths to be equal.
    compare(sameNodes, "[[node]] list (nodes added, removed or renamed)");
    /* Other nodes have other states: only those of the same nodes compare. */
    compare(!sameNodes || std::equal(running.nodes.begin(), running.nodes.end(),
                                     edited.nodes.begin(),
                                     [](const ClusterNode &x, const ClusterNode &y) {
                                         return x.up == y.up;
                                     }),
            "[[node]] up");
    // The lists compare in order, by id: moving a user within the list counts as a change, while
    // replacing a name by its numeric id does not.
    compare(running.service.access == edited.service.access &&
                running.service.groupNames == edited.service.groupNames,
            "[access]");
    compare(running.service.limits == edited.service.limits, "[limits]");
    // An absent level and a given one differ, even if the level in effect would be the same.
    compare(running.logLevel == edited.logLevel, "[log] level");
    return changed;
}

// The path doubles as the source name, so errors from the parse begin with it.
ClusterModel LoadClusterModel(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        throw ConfigError(path + ": cannot be read");
    std::ostringstream text;
    // An empty file leaves the text empty, and the parser then refuses it for having no [cluster]
    // table.
    text << file.rdbuf();
    return ParseClusterModel(text.str(), path);
}

} // namespace cmd

#include "cluster_model.h"

#include <limits.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include <toml++/toml.h>

namespace cmd {

namespace {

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
    if (name.size() >= slot)
        Refuse(sourceName, where,
               std::string(what) + " is longer than " + std::to_string(slot - 1) + " bytes");
    if (name.find('\0') != std::string::npos)
        Refuse(sourceName, where, std::string(what) + " holds a NUL character");
}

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

} // namespace

ClusterModel DefaultClusterModel()
{
    char host[HOST_NAME_MAX + 1] = {};
    if (gethostname(host, sizeof(host) - 1) != 0 || host[0] == '\0')
        snprintf(host, sizeof(host), "localhost");
    ClusterModel model;
    model.clusterName = std::string(host).substr(0, CM_CLUSTERNAME_SIZE - 1);
    model.nodes.push_back({std::string(host).substr(0, CM_NODENAME_SIZE - 1), true});
    return model;
}

ClusterModel ParseClusterModel(std::string_view text, std::string_view sourceName)
{
    toml::table root;
    try {
        root = toml::parse(text, sourceName);
    } catch (const toml::parse_error &error) {
        Refuse(sourceName, error.source(), std::string(error.description()));
    }
    RefuseUnknownKeys(sourceName, root, {"cluster", "node"}, "the file");

    const toml::table *cluster = root["cluster"].as_table();
    /* Errors about the file as a whole name no position in it. */
    const toml::source_region wholeFile = {};
    if (cluster == nullptr)
        Refuse(sourceName, wholeFile, "the file needs a [cluster] table");
    RefuseUnknownKeys(sourceName, *cluster,
                      {"name", "local_node", "max_members", "event_delay_ms", "backend"},
                      "[cluster]");

    ClusterModel model;
    model.clusterName = Required<std::string>(sourceName, *cluster, "name", "[cluster]");
    CheckName(sourceName, cluster->source(), model.clusterName, "the cluster name",
              CM_CLUSTERNAME_SIZE);

    model.maxMembers = static_cast<ULONG>(InRange(
        sourceName, *cluster, "max_members",
        Optional<int64_t>(sourceName, *cluster, "max_members", kMemberMapWidth), 1,
        kMemberMapWidth));
    model.eventDelay = std::chrono::milliseconds(InRange(
        sourceName, *cluster, "event_delay_ms",
        Optional<int64_t>(sourceName, *cluster, "event_delay_ms", 0), 0, kMaxEventDelay.count()));
    std::string backend = Optional<std::string>(sourceName, *cluster, "backend", "model");
    if (backend != "model" && backend != "corosync")
        Refuse(sourceName, cluster->source(),
               "\"backend\" must be \"model\" or \"corosync\", not \"" + backend + "\"");
    model.backend = backend == "corosync" ? Backend::Corosync : Backend::Model;

    const toml::array *nodes = root["node"].as_array();
    /* Corosync's nodelist names the nodes; [[node]] tables would only disagree with it. */
    if (model.backend == Backend::Corosync) {
        if (nodes != nullptr)
            Refuse(sourceName, nodes->source(), "with the corosync backend corosync names the nodes");
        return model;
    }
    if (nodes == nullptr || nodes->empty())
        Refuse(sourceName, wholeFile, "the file needs at least one [[node]]");
    if (nodes->size() > CM_MAX_NODES)
        Refuse(sourceName, nodes->source(),
               "a cluster has at most " + std::to_string(CM_MAX_NODES) + " nodes");
    std::set<std::string> names;
    for (const toml::node &entry : *nodes) {
        model.nodes.push_back(ParseNode(sourceName, entry, model.nodes.size()));
        if (!names.insert(model.nodes.back().name).second)
            Refuse(sourceName, entry.source(),
                   "node name \"" + model.nodes.back().name + "\" is used twice");
    }

    int64_t last = static_cast<int64_t>(model.nodes.size()) - 1;
    model.localNode = static_cast<ULONG>(InRange(
        sourceName, *cluster, "local_node",
        Optional<int64_t>(sourceName, *cluster, "local_node", 0), 0, last));
    if (!model.nodes[model.localNode].up)
        Refuse(sourceName, cluster->source(), "the local node cannot be down");
    return model;
}

ClusterModel LoadClusterModel(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        throw ConfigError(path + ": cannot be read");
    std::ostringstream text;
    text << file.rdbuf();
    return ParseClusterModel(text.str(), path);
}

} // namespace cmd

/*
 * The library's dynamic symbol table: exactly the entry points a host and
 * the library's own tools link against, nothing leaked from the inside, and
 * the host's slosFillErr left as a weak reference so that a host without it
 * still loads the library.
 */
#include <dlfcn.h>
#include <stdio.h>

#include <map>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "vezor.h"

namespace {

const std::set<std::string> kFunctions = {
    /* CM API */
    "CMInitContext", "CMDeleteContext", "CMTrace", "CMGetVersionInfo", "CMGetDataTypeSize",
    "CMGetAttributeValue", "CMGetNodeNum", "CMGetNodeName", "CMGetNodeList", "CMGroupJoin",
    "CMGroupGetList", "CMGroupGetStatus", "CMGroupRegister", "CMGroupExit", "CMGroupDeregister",
    "CMGetMemberPrivateInfo", "CMGetMemberPublicInfo",
    /* node-monitor entry points */
    "skgxncin", "skgxncdel", "skgxntrace", "skgxnqtsz", "skgxnqat", "skgxnever", "skgxnqcnum",
    "skgxnqname", "skgxnqanum", "skgxnqvnds", "skgxnqgrp", "skgxnpbdata", "skgxnreg", "skgxndrg",
    "skgxnpstat", "skgxnprdata", "skgxnsrg", "skgxnsdr",
    /* daemon link, error record, contexts and membership internals */
    "InitCmLibrary", "CmProcessAttach", "CmThreadAttach", "CmThreadDetach", "CheckCMIDInfo",
    "GetCMNodeInfo", "GetLastError", "CMRPC", "SetVantikErr", "CommonContextCleanup",
    "CheckCtxIsValid", "JoinCleanup", "CommonClientExit"};

const std::set<std::string> kData = {"VEZorInfo", "initialized", "init_mutex"};

/* The file the running test loaded the library from. */
std::string LibraryPath()
{
    Dl_info info = {};
    if (dladdr(reinterpret_cast<void *>(&CMRPC), &info) == 0 || info.dli_fname == nullptr)
        return {};
    return info.dli_fname;
}

/* Symbol name to nm's type letter, for `nm -D <options>`. */
std::map<std::string, char> DynamicSymbols(const std::string &library, const std::string &options)
{
    std::map<std::string, char> symbols;
    std::string command = "nm -D " + options + " '" + library + "'";
    FILE *nm = popen(command.c_str(), "r");
    if (nm == nullptr)
        return symbols;
    char line[512];
    while (fgets(line, sizeof(line), nm) != nullptr) {
        /* "address type name" for defined symbols, "type name" for undefined ones */
        std::istringstream fields(line);
        std::string first, second, third;
        fields >> first >> second >> third;
        if (third.empty())
            symbols[second] = first[0];
        else
            symbols[third] = second[0];
    }
    pclose(nm);
    return symbols;
}

TEST(ExportsTest, DefinedDynamicSymbolsAreExactlyTheInterface)
{
    std::string library = LibraryPath();
    ASSERT_FALSE(library.empty());
    std::map<std::string, char> defined = DynamicSymbols(library, "--defined-only");
    ASSERT_FALSE(defined.empty()) << "nm -D found nothing in " << library;

    std::set<std::string> names;
    for (const auto &[name, type] : defined) {
        names.insert(name);
        if (kFunctions.count(name)) {
            EXPECT_EQ(type, 'T') << name << " must be a function in the text section";
        }
        if (kData.count(name)) {
            EXPECT_TRUE(type == 'D' || type == 'B') << name << " must be data, not " << type;
        }
    }
    std::set<std::string> expected = kFunctions;
    expected.insert(kData.begin(), kData.end());
    for (const std::string &name : expected)
        EXPECT_TRUE(names.count(name)) << "not exported: " << name;
    for (const std::string &name : names)
        EXPECT_TRUE(expected.count(name)) << "exported but not part of the interface: " << name;
}

TEST(ExportsTest, HostsSlosFillErrIsAnUndefinedWeakSymbol)
{
    std::map<std::string, char> undefined = DynamicSymbols(LibraryPath(), "--undefined-only");
    auto found = undefined.find("slosFillErr");
    ASSERT_NE(found, undefined.end()) << "the library does not refer to slosFillErr";
    EXPECT_EQ(found->second, 'w');
    EXPECT_EQ(DynamicSymbols(LibraryPath(), "--defined-only").count("slosFillErr"), 0u);
}

} // namespace

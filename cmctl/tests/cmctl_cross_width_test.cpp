/*
 * 32-bit hosts against the 64-bit daemon: the wire format is the same on
 * both. The 32-bit library, cmctl and example host come from the x86 build
 * tree (scripts/test builds it before this one); without it the test is
 * skipped and says so.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon_process.h"

namespace cmtest {
namespace {

// Runs 32-bit programs as child processes against the fixture's daemon and checks their output.
// One test compiles the example host with gcc -m32 and runs it; the other joins a member of each
// width to one group and queries it. RunToEnd serves the commands that finish, while the two
// watchers stay alive and have their output polled.
const std::string kX86Tree = CM_X86_BUILD_DIR;

// Takes a whole command line, so gcc and file run through it too. Returns -1 for a death by signal
// or after 60 seconds.
int RunToEnd(const std::vector<std::string> &argv, std::string *out, std::string *err = nullptr)
{
    ChildProcess child(argv, "/tmp/run.out", "/tmp/run.err");
    std::optional<int> status = child.Wait(60000ms);
    *out = child.Output();
    if (err != nullptr)
        *err = child.Errors();
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

class CrossWidthTest : public ::testing::Test {
protected:
    // A skip or a failed ASSERT here keeps the test's body from running.
    void SetUp() override
    {
        if (access((kX86Tree + "/rizuzodi.so").c_str(), R_OK) != 0 ||
            access((kX86Tree + "/cmctl/cmctl").c_str(), X_OK) != 0)
            GTEST_SKIP() << "no 32-bit build in " << kX86Tree << " (run scripts/test)";
        ASSERT_TRUE(daemon_.serving());
    }

    // Made anew for each test, so group g starts without members.
    DaemonProcess daemon_;
};

TEST_F(CrossWidthTest, TheExampleHostBuiltFor32BitX86QueriesThe64BitDaemon)
{
    std::string out, err;
    // The rpath lets the program find the 32-bit library when it runs, with no environment
    // variable set.
    ASSERT_EQ(RunToEnd({"/usr/bin/gcc", "-m32", "-std=c99", "-I" CM_SOURCE_DIR "/inc",
                   "-I" CM_SOURCE_DIR "/nm/standalone/srvr", CM_SOURCE_DIR "/examples/host/cmhost.c",
                   kX86Tree + "/rizuzodi.so", "-Wl,-rpath," + kX86Tree, "-o", "/tmp/cmhost32"},
                  &out, &err),
              0)
        << err;
    // Proves that the program really is 32-bit; a 64-bit one could print the same answers.
    ASSERT_EQ(RunToEnd({"/usr/bin/file", "-L", "/tmp/cmhost32"}, &out), 0);
    EXPECT_NE(out.find("32-bit"), std::string::npos) << out;
    ASSERT_EQ(RunToEnd({"/tmp/cmhost32"}, &out, &err), 0) << err;
    EXPECT_EQ(out, "node number: 1\n"
                   "node 0: alpha\n"
                   "node 1: beta\n"
                   "node 2: gamma\n"
                   "nodes up: 0 1\n");
}

TEST_F(CrossWidthTest, A32BitMemberAndA64BitMemberShareAGroup)
{
    ChildProcess narrow({kX86Tree + "/cmctl/cmctl", "--json", "watch", "g", "--public", "narrow"},
                        "/tmp/narrow.out", "/tmp/narrow.err");
    // The wide member starts only after this join, which fixes the numbers: narrow is 0 and wide
    // is 1, as checked below.
    ASSERT_TRUE(WaitUntil([&] { return narrow.Output().find("JOINED") != std::string::npos; }))
        << narrow.Errors();
    ChildProcess wide({CMCTL_PATH, "--json", "watch", "g", "--public", "wide"}, "/tmp/wide.out",
                      "/tmp/wide.err");
    ASSERT_TRUE(WaitUntil([&] { return narrow.Output().find("RECONFIG") != std::string::npos; }))
        << narrow.Errors();
    EXPECT_NE(narrow.Output().find("\"members\":[0,1]"), std::string::npos) << narrow.Output();

    std::string out;
    ASSERT_EQ(RunToEnd({kX86Tree + "/cmctl/cmctl", "--json", "group", "g"}, &out), 0);
    nlohmann::json group = nlohmann::json::parse(out);
    ASSERT_EQ(group["members"].size(), 2u) << out;
    EXPECT_EQ(group["members"][0]["public_data"], "narrow");
    EXPECT_EQ(group["members"][1]["public_data"], "wide");
    // Sent by the 64-bit cmctl and awaited in the 32-bit watcher, so the event crosses widths.
    ASSERT_EQ(RunToEnd({CMCTL_PATH, "event", "suspend", "g"}, &out), 0);
    EXPECT_TRUE(WaitUntil([&] { return narrow.Output().find("SUSPEND") != std::string::npos; }));
}

} // namespace
} // namespace cmtest

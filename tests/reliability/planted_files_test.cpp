/*
 * Things planted at a member's event pipe path in /tmp, which anyone may
 * write: the path is predictable, so the join must refuse anything but a
 * FIFO of its own, with category 4, before it tells the daemon the path.
 * Other users' files need real root: planted_files_root_test.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "planted.h"

using namespace cmrel;

namespace {

struct Plant {
    const char *name;
    void (*plant)(const std::string &path);
};

void SymlinkToOwnFifo(const std::string &path)
{
    ASSERT_EQ(mkfifo("/tmp/attacker-fifo", 0666), 0);
    ASSERT_EQ(symlink("/tmp/attacker-fifo", path.c_str()), 0);
}

void DanglingSymlink(const std::string &path)
{
    ASSERT_EQ(symlink("/tmp/does-not-exist", path.c_str()), 0);
}

void SymlinkToFile(const std::string &path)
{
    int fd = open("/tmp/victim", O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "keep", 4), 4);
    close(fd);
    ASSERT_EQ(symlink("/tmp/victim", path.c_str()), 0);
}

void RegularFile(const std::string &path)
{
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
    ASSERT_GE(fd, 0);
    close(fd);
}

void Directory(const std::string &path)
{
    ASSERT_EQ(mkdir(path.c_str(), 0777), 0);
}

class PlantedAtPipePath : public testing::TestWithParam<Plant> {};

TEST_P(PlantedAtPipePath, JoinFailsWithCategory4AndSendsNothing)
{
    ExpectJoinRefusedAtPlantedPath(GetParam().plant);
    struct stat victim;
    if (stat("/tmp/victim", &victim) == 0) {
        EXPECT_EQ(victim.st_size, 4) << "the symlink's target is untouched";
    }
}

INSTANTIATE_TEST_SUITE_P(Planted, PlantedAtPipePath,
                         testing::Values(Plant{"SymlinkToOwnFifo", SymlinkToOwnFifo},
                                         Plant{"DanglingSymlink", DanglingSymlink},
                                         Plant{"SymlinkToFile", SymlinkToFile},
                                         Plant{"RegularFile", RegularFile},
                                         Plant{"Directory", Directory}),
                         [](const testing::TestParamInfo<Plant> &info) { return info.param.name; });

} // namespace

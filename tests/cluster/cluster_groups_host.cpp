/*
 * A host of the cluster group suites, run on one node of the test cluster:
 *
 *   cluster_groups_host GROUP...   one client joins each GROUP as a primary member of
 *                                  the lowest free number; one line "JOINED <group> <n>"
 *                                  or "REFUSED <group>" each, then "READY"; holds the
 *                                  memberships until SIGTERM
 *
 * One client in several groups, so that its end is one goodbye in each.
 */
#include <signal.h>

#include <cstdio>
#include <list>
#include <string>
#include <vector>

#include "cmapi.h"

namespace {

constexpr CMMEMBERNUM kAnyMember = 0xFFFFFFFFu;

void WaitForTerm()
{
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigprocmask(SIG_BLOCK, &stop, nullptr);
    int signal = 0;
    sigwait(&stop, &signal);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: cluster_groups_host GROUP...\n");
        return 2;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    VANTIKERR error = {};
    std::vector<char> context(CMGetDataTypeSize(&error, CMDATATYPE_CONTEXT, nullptr, 0));
    if (CMInitContext(&error, context.data(), nullptr, nullptr, nullptr, 0) != 1) {
        fprintf(stderr, "no context\n");
        return 1;
    }
    std::list<std::vector<char>> handles;
    for (int i = 1; i < argc; i++) {
        handles.emplace_back(CMGetDataTypeSize(&error, CMDATATYPE_PGRPHANDLE, nullptr, 0));
        CMMEMBERNUM number = kAnyMember;
        if (CMGroupJoin(&error, context.data(), argv[i], &number, nullptr, 0, nullptr, 0,
                        handles.back().data(), nullptr, 0))
            printf("JOINED %s %u\n", argv[i], number);
        else
            printf("REFUSED %s\n", argv[i]);
    }
    printf("READY\n");
    WaitForTerm();
    CMDeleteContext(&error, context.data(), nullptr, 0);
    return 0;
}

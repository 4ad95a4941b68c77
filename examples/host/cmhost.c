/*
 * cmhost: a minimal host of rizuzodi.so. It creates a client context, which
 * connects the process to the cluster-manager daemon, prints the local node
 * number, the name of every node and the nodes that are up, and deletes the
 * context again. A failure prints one line made from the error record the
 * failing call filled, and the program exits with status 1.
 *
 * Build against the installed library:
 *   cc -std=c99 $(pkg-config --cflags rizuzodi) cmhost.c $(pkg-config --libs rizuzodi) -o cmhost
 */
#include <stdio.h>
#include <stdlib.h>

#include <cmapi.h>

/* The record's texts are terminated inside their fields; the bounds are a guard only. */
static void PrintFailure(const char *call, const VANTIKERR *error)
{
    fprintf(stderr, "cmhost: %s failed: %.*s (category %lu, OS error %lu, at %.*s%s%.*s)\n", call,
            (int)sizeof(error->OtherInfo) - 1, (const char *)error->OtherInfo,
            (unsigned long)error->ErrorCategory, (unsigned long)error->OSErrorCode,
            (int)sizeof(error->Location) - 1, (const char *)error->Location,
            error->Operation[0] != '\0' ? " in " : "", (int)sizeof(error->Operation) - 1,
            (const char *)error->Operation);
}

static int PrintNodeNames(VANTIKERR *error, CMCONTEXT context, ULONG nodeCount)
{
    /* A name may fill its whole slot without a terminator: one byte to spare. */
    ULONG slotSize = (ULONG)CMGetAttributeValue(error, CMATTRIBUTE_MAX_NODENAME, NULL, 0);
    char *name = malloc(slotSize + 1);
    ULONG node;
    if (name == NULL) {
        fprintf(stderr, "cmhost: out of memory\n");
        return 0;
    }
    for (node = 0; node < nodeCount; node++) {
        ULONG length = 0;
        if (CMGetNodeName(error, context, node, name, slotSize, &length, NULL, 0) != 1) {
            PrintFailure("CMGetNodeName", error);
            free(name);
            return 0;
        }
        name[length] = '\0';
        printf("node %lu: %s\n", (unsigned long)node, name);
    }
    free(name);
    return 1;
}

static int PrintNodesUp(VANTIKERR *error, CMCONTEXT context, ULONG nodeCount)
{
    ULONG *nodes = calloc(nodeCount, sizeof(ULONG));
    ULONG upCount = 0, i;
    if (nodes == NULL) {
        fprintf(stderr, "cmhost: out of memory\n");
        return 0;
    }
    if (CMGetNodeList(error, context, nodes, nodeCount, &upCount, NULL, 0) != 1) {
        PrintFailure("CMGetNodeList", error);
        free(nodes);
        return 0;
    }
    printf("nodes up:");
    for (i = 0; i < upCount; i++)
        printf(" %lu", (unsigned long)nodes[i]);
    printf("\n");
    free(nodes);
    return 1;
}

/* Everything the host asks once its context is live. */
static int Query(VANTIKERR *error, CMCONTEXT context)
{
    CMNODENUM myNode = 0;
    /* -1 until the daemon has told the library about the cluster; no record is filled. */
    LONG nodeCount = CMGetAttributeValue(error, CMATTRIBUTE_MAX_NODES, NULL, 0);
    if (nodeCount == -1) {
        fprintf(stderr, "cmhost: the cluster's size is unknown: is the cluster-manager daemon "
                        "running (socket /tmp/.vantikcmsock)?\n");
        return 0;
    }
    if (CMGetNodeNum(error, context, &myNode, NULL, 0) != 1) {
        PrintFailure("CMGetNodeNum", error);
        return 0;
    }
    printf("node number: %lu\n", (unsigned long)myNode);
    return PrintNodeNames(error, context, (ULONG)nodeCount) &&
           PrintNodesUp(error, context, (ULONG)nodeCount);
}

int main(void)
{
    VANTIKERR error = {0};
    ULONG contextSize = CMGetDataTypeSize(&error, CMDATATYPE_CONTEXT, NULL, 0);
    CMCONTEXT context;
    int ok;
    if (contextSize == 0) {
        PrintFailure("CMGetDataTypeSize", &error);
        return 1;
    }
    /* The host owns the context's memory, in the size the library asks for. */
    context = calloc(1, contextSize);
    if (context == NULL) {
        fprintf(stderr, "cmhost: out of memory\n");
        return 1;
    }
    if (CMInitContext(&error, context, NULL, NULL, NULL, 0) != 1) {
        PrintFailure("CMInitContext", &error);
        free(context);
        return 1;
    }
    ok = Query(&error, context);
    if (CMDeleteContext(&error, context, NULL, 0) != 1) {
        PrintFailure("CMDeleteContext", &error);
        ok = 0;
    }
    free(context);
    return ok ? 0 : 1;
}

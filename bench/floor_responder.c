/*
 * The floor of the daemon's benchmarks: the least a server of cmdaemon's
 * protocol can do for a query. One thread, one level-triggered epoll; for
 * each ready client one read of what is there and, for every whole request
 * (framed as cmdaemon frames it: type and size first, the size is the whole
 * message's, anything shorter than a header ends the connection), one write
 * of the answer cmdaemon gave to that request type, prebuilt, with the
 * request's sequence number, process and thread echoed as cmdaemon echoes
 * them. The bytes on the wire are then the daemon's own; what the daemon
 * spends beyond this is its work.
 *
 *   floor_responder SOCKET ANSWERS
 * SOCKET is a path nothing listens at; ANSWERS is a file of whole answers,
 * each preceded by the request type it answers (two bytes, host order), as
 * daemon_bench writes it from cmdaemon's answers. A request of a type with
 * no answer there (the goodbye, a join) ends its connection.
 */
#define _GNU_SOURCE /* accept4 */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "cmmsg.h"

#define MAX_TYPES 16       /* request types are below this */
#define READY_AT_ONCE 256  /* events taken from one epoll_wait */

struct answer {
    unsigned char *bytes;
    size_t size;
};

/* A request cut short by a read, or answers the socket had no room for. */
struct client {
    int fd;
    unsigned char *kept;
    size_t keptSize;
    unsigned char *unsent;
    size_t unsentSize;
};

static struct answer answers[MAX_TYPES];
static int poller = -1;
static unsigned char readBuffer[CMMSG_MAX_SIZE + 1];

static void die(const char *what)
{
    perror(what);
    exit(1);
}

static USHORT field16(const unsigned char *message, size_t offset)
{
    USHORT value;
    memcpy(&value, message + offset, sizeof(value));
    return value;
}

/* The answers file: [type][whole answer] ..., every answer framed by its own header's size. */
static void load_answers(const char *path)
{
    FILE *file = fopen(path, "rb");
    if (file == NULL)
        die("floor_responder: open the answers");
    USHORT type;
    while (fread(&type, sizeof(type), 1, file) == 1) {
        unsigned char header[CMMSG_HDR_SIZE];
        if (type >= MAX_TYPES || fread(header, sizeof(header), 1, file) != 1)
            goto malformed;
        size_t size = field16(header, offsetof(CMMSG, size));
        if (size < CMMSG_HDR_SIZE || answers[type].bytes != NULL)
            goto malformed;
        unsigned char *bytes = malloc(size);
        if (bytes == NULL)
            die("floor_responder: malloc");
        memcpy(bytes, header, sizeof(header));
        if (fread(bytes + sizeof(header), size - sizeof(header), 1, file) != 1 && size > sizeof(header))
            goto malformed;
        answers[type].bytes = bytes;
        answers[type].size = size;
    }
    fclose(file);
    return;
malformed:
    fprintf(stderr, "floor_responder: %s is not a file of answers\n", path);
    exit(1);
}

static int listen_at(const char *path)
{
    struct sockaddr_un address = {.sun_family = AF_UNIX};
    if (strlen(path) >= sizeof(address.sun_path)) {
        fprintf(stderr, "floor_responder: socket path too long\n");
        exit(1);
    }
    strcpy(address.sun_path, path);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, (struct sockaddr *)&address, sizeof(address)) != 0 || listen(fd, 4096) != 0)
        die("floor_responder: listen");
    return fd;
}

static void watch(int fd, void *what, uint32_t events, int operation)
{
    struct epoll_event event = {.events = events, .data.ptr = what};
    if (epoll_ctl(poller, operation, fd, &event) != 0)
        die("floor_responder: epoll_ctl");
}

static void drop(struct client *client)
{
    close(client->fd); /* leaves the epoll set with its last descriptor */
    free(client->kept);
    free(client->unsent);
    free(client);
}

/* Keeps bytes[0, size) behind what *kept already holds. */
static int keep(unsigned char **kept, size_t *keptSize, const unsigned char *bytes, size_t size)
{
    unsigned char *grown = realloc(*kept, *keptSize + size);
    if (grown == NULL)
        return 0;
    memcpy(grown + *keptSize, bytes, size);
    *kept = grown;
    *keptSize += size;
    return 1;
}

/* One write of the answer; what the socket has no room for waits for it to drain. */
static int answer(struct client *client, const unsigned char *request)
{
    USHORT type = field16(request, offsetof(CMMSG, type));
    if (type >= MAX_TYPES || answers[type].bytes == NULL)
        return 0;
    unsigned char *bytes = answers[type].bytes;
    memcpy(bytes + offsetof(CMMSG, seqNo), request + offsetof(CMMSG, seqNo), sizeof(USHORT));
    memcpy(bytes + offsetof(CMMSG, procId), request + offsetof(CMMSG, procId), 2 * sizeof(ULONG));
    if (client->unsentSize > 0)
        return keep(&client->unsent, &client->unsentSize, bytes, answers[type].size);
    ssize_t sent = send(client->fd, bytes, answers[type].size, MSG_NOSIGNAL);
    if (sent < 0 && errno != EAGAIN && errno != EINTR)
        return 0;
    size_t done = sent < 0 ? 0 : (size_t)sent;
    if (done == answers[type].size)
        return 1;
    watch(client->fd, client, EPOLLOUT, EPOLL_CTL_MOD);
    return keep(&client->unsent, &client->unsentSize, bytes + done, answers[type].size - done);
}

/* Answers the whole requests at the front of input; returns the bytes they took, or -1 to drop the client. */
static long answer_whole(struct client *client, const unsigned char *input, size_t size)
{
    size_t used = 0;
    while (size - used >= offsetof(CMMSG, seqNo)) {
        size_t declared = field16(input + used, offsetof(CMMSG, size));
        if (declared < CMMSG_HDR_SIZE)
            return -1;
        if (size - used < declared)
            break;
        if (!answer(client, input + used))
            return -1;
        used += declared;
    }
    return (long)used;
}

static void read_requests(struct client *client)
{
    ssize_t got = read(client->fd, readBuffer, sizeof(readBuffer));
    if (got < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (got <= 0)
        return drop(client);
    const unsigned char *input = readBuffer;
    size_t size = (size_t)got;
    if (client->keptSize > 0) {
        if (!keep(&client->kept, &client->keptSize, readBuffer, size))
            return drop(client);
        input = client->kept;
        size = client->keptSize;
    }
    long used = answer_whole(client, input, size);
    if (used < 0)
        return drop(client);
    size_t rest = size - (size_t)used;
    if (input == client->kept) {
        memmove(client->kept, client->kept + used, rest);
        client->keptSize = rest;
    } else if (rest > 0 && !keep(&client->kept, &client->keptSize, input + used, rest)) {
        drop(client);
    }
}

/* The rest of the answers; reading again once they are out, so a client never has more than a socket's worth due. */
static void write_unsent(struct client *client)
{
    ssize_t sent = send(client->fd, client->unsent, client->unsentSize, MSG_NOSIGNAL);
    if (sent < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (sent < 0)
        return drop(client);
    memmove(client->unsent, client->unsent + sent, client->unsentSize - (size_t)sent);
    client->unsentSize -= (size_t)sent;
    if (client->unsentSize == 0)
        watch(client->fd, client, EPOLLIN, EPOLL_CTL_MOD);
}

static void accept_clients(int listener)
{
    int fd = accept4(listener, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0)
        return; /* gone before it was taken, or out of descriptors: the next turn tries again */
    struct client *client = calloc(1, sizeof(*client));
    if (client == NULL) {
        close(fd);
        return;
    }
    client->fd = fd;
    watch(fd, client, EPOLLIN, EPOLL_CTL_ADD);
}

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: floor_responder SOCKET ANSWERS\n");
        return 2;
    }
    /* Started by a benchmark, it must not outlive one that crashed or was killed. */
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    load_answers(argv[2]);
    int listener = listen_at(argv[1]);
    poller = epoll_create1(EPOLL_CLOEXEC);
    if (poller < 0)
        die("floor_responder: epoll_create1");
    static int listenerTag; /* the listener's event carries this address, a client's its record */
    watch(listener, &listenerTag, EPOLLIN, EPOLL_CTL_ADD);
    for (;;) {
        struct epoll_event ready[READY_AT_ONCE];
        int count = epoll_wait(poller, ready, READY_AT_ONCE, -1);
        if (count < 0 && errno != EINTR)
            die("floor_responder: epoll_wait");
        for (int i = 0; i < count; i++) {
            if (ready[i].data.ptr == &listenerTag) {
                accept_clients(listener);
                continue;
            }
            struct client *client = ready[i].data.ptr;
            if (ready[i].events & EPOLLOUT)
                write_unsent(client);
            else
                read_requests(client);
        }
    }
}

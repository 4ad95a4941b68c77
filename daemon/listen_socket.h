/*
 * The daemon's two listening sockets: claimed at their paths in the shared,
 * sticky /tmp against whatever another local user left there, or taken over
 * from systemd when it started the daemon by socket activation.
 */
#ifndef CMDAEMON_LISTEN_SOCKET_H
#define CMDAEMON_LISTEN_SOCKET_H

#include <sys/types.h>

#include <span>
#include <string>
#include <variant>
#include <vector>

namespace cmd {

/* Every local user may be a client; only the daemon's own user may administer it. */
inline constexpr mode_t kClientSocketMode = 0777;
inline constexpr mode_t kAdminSocketMode = 0600;

/*
 * Frees `path` of whatever another user or a dead daemon left there, binds a
 * socket that has `mode` from its creation on, and listens. What was removed,
 * and whose it was, is logged; a live daemon of root or of this daemon's user
 * at the path, a directory, or a file this daemon may not remove makes it
 * refuse. Returns the listening descriptor (close-on-exec) or why there is none.
 */
std::variant<int, std::string> ListenOn(const std::string &path, mode_t mode);

/* A socket systemd should have passed: the path it is bound to and its widest mode. */
struct ExpectedSocket {
    std::string path;
    mode_t mode;
};

/*
 * The sockets systemd passed this process (LISTEN_PID, LISTEN_FDS), in the
 * order of `expected`: each a listening AF_UNIX stream socket bound to its
 * path, whose file is no wider than its mode. Empty when the process was not
 * started by activation; an error, with every passed descriptor closed, when
 * it was and the sockets are not exactly the expected ones. The names
 * (LISTEN_FDNAMES) only label the sockets in that error.
 */
std::variant<std::vector<int>, std::string> TakeActivatedSockets(
    std::span<const ExpectedSocket> expected);

struct ServerSockets {
    int client = -1;
    int admin = -1;
    /* systemd made the files and owns them: they stay when the daemon stops */
    bool activated = false;
};

/*
 * The client and admin sockets: systemd's when it passed them, else made
 * here by ListenOn. On failure nothing is left open and no file this call
 * made is left behind.
 */
std::variant<ServerSockets, std::string> OpenServerSockets(const std::string &clientPath,
                                                           const std::string &adminPath);

} // namespace cmd

#endif

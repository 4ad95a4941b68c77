#include "listen_socket.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>

#ifdef CMDAEMON_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

#include "log.h"

namespace cmd {

namespace {

/*
 * How often the path is freed again when another user recreates it between
 * our unlink and our bind; bounded, so that a user who keeps recreating it
 * makes the daemon give up with a clear line rather than spin.
 */
constexpr int kClaimAttempts = 5;

std::string AtPath(const std::string &path, const std::string &what)
{
    return path + ": " + what;
}

std::string ErrorText(int error)
{
    return strerror(error);
}

bool FitsSocketAddress(const std::string &path)
{
    return path.size() < sizeof(sockaddr_un::sun_path);
}

sockaddr_un AddressOf(const std::string &path)
{
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, path.data(), path.size());
    return address;
}

/* A live listener of root or of our own user is a daemon we must not displace. */
bool TrustedOwner(uid_t uid)
{
    return uid == 0 || uid == geteuid();
}

const char *KindOf(mode_t mode)
{
    if (S_ISREG(mode))
        return "a regular file";
    if (S_ISLNK(mode))
        return "a symbolic link";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISSOCK(mode))
        return "a socket";
    if (S_ISCHR(mode))
        return "a character device";
    if (S_ISBLK(mode))
        return "a block device";
    return "a file";
}

std::string Describe(const std::string &path, const struct stat &st)
{
    std::string text = std::string(KindOf(st.st_mode)) + " of uid " + std::to_string(st.st_uid);
    if (S_ISLNK(st.st_mode)) {
        char target[PATH_MAX];
        ssize_t length = readlink(path.c_str(), target, sizeof(target) - 1);
        if (length >= 0)
            text += " (to " + std::string(target, static_cast<size_t>(length)) + ")";
    }
    return text;
}

/* Who listens on a socket file, as a connection to it finds out. */
struct Listener {
    enum class State { Nobody, Listening, Unknown };
    State state = State::Unknown;
    pid_t pid = 0; /* 0 when the kernel did not say */
    uid_t uid = 0;
    int error = 0; /* why the state is unknown */
};

/*
 * Connects without blocking, so that a squatter that never accepts, or fills
 * its backlog, cannot hold the daemon's start. The listener's credentials
 * come from SO_PEERCRED, which the kernel recorded when it called listen():
 * the file's owner only says who bound it. A full backlog still proves a
 * listener; then the file's owner is all we know of it.
 */
Listener ListenerAt(const std::string &path, uid_t fileOwner)
{
    Listener found;
    found.uid = fileOwner;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        found.error = errno;
        return found;
    }
    sockaddr_un address = AddressOf(path);
    if (connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) == 0) {
        struct ucred cred = {};
        socklen_t length = sizeof(cred);
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0) {
            found.state = Listener::State::Listening;
            found.pid = cred.pid;
            found.uid = cred.uid;
        } else {
            found.error = errno;
        }
    } else if (errno == ECONNREFUSED || errno == ENOENT) {
        found.state = Listener::State::Nobody;
    } else if (errno == EAGAIN) {
        found.state = Listener::State::Listening;
    } else {
        found.error = errno;
    }
    close(fd);
    return found;
}

std::string DaemonText(const Listener &listener)
{
    std::string text = "uid " + std::to_string(listener.uid);
    if (listener.pid != 0)
        text += ", pid " + std::to_string(listener.pid);
    return text;
}

/* Removes the entry at `path` itself (a link is never followed); `what` says what it was. */
std::string RemoveEntry(const std::string &path, const std::string &what)
{
    if (unlink(path.c_str()) == 0 || errno == ENOENT)
        return {};
    if (errno == EPERM || errno == EACCES)
        return AtPath(path, "held by " + what + ", which this daemon (uid " +
                                std::to_string(geteuid()) +
                                ") may not remove; remove it as root or as its owner");
    return AtPath(path, "cannot remove " + what + ": " + ErrorText(errno));
}

/*
 * Leaves `path` free, or says why it cannot be freed. Nothing here follows
 * a link or recurses: lstat sees the entry itself and unlink removes just
 * that. Between lstat and unlink another user can only swap in another entry
 * of their own (the directory is sticky and hard links to others' files are
 * refused), so whatever goes is theirs or ours.
 */
std::string ClaimSocketPath(const std::string &path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return errno == ENOENT ? std::string() : AtPath(path, ErrorText(errno));
    std::string what = Describe(path, st);
    if (S_ISDIR(st.st_mode))
        return AtPath(path, "is a directory (of uid " + std::to_string(st.st_uid) +
                                "), which the daemon never removes; remove it or choose another path");
    if (S_ISSOCK(st.st_mode)) {
        Listener listener = ListenerAt(path, st.st_uid);
        bool trusted = TrustedOwner(listener.uid);
        if (listener.state == Listener::State::Listening && trusted)
            return AtPath(path, "another daemon is serving on it (" + DaemonText(listener) + ")");
        if (listener.state == Listener::State::Unknown && trusted)
            return AtPath(path, "cannot tell whether a daemon serves on it: " +
                                    ErrorText(listener.error));
        if (listener.state == Listener::State::Listening)
            what = "a socket a process of " + DaemonText(listener) +
                   " listens on; once removed that process is unreachable by the path";
        else if (listener.state == Listener::State::Nobody)
            what = "a socket of uid " + std::to_string(st.st_uid) + " nobody listens on";
    }
    if (std::string why = RemoveEntry(path, what); !why.empty())
        return why;
    /* A dead daemon's socket is routine; anything of another user's is someone's doing. */
    if (TrustedOwner(st.st_uid) && S_ISSOCK(st.st_mode))
        LogLine("%s: removed %s", path.c_str(), what.c_str());
    else
        LogWarning("%s: removed %s", path.c_str(), what.c_str());
    return {};
}

/* Returns 0 or the errno of the bind. */
int BindWithMode(int fd, const std::string &path, mode_t mode)
{
    sockaddr_un address = AddressOf(path);
    /* The file is created with `mode` and never exists wider, not even for a moment. */
    mode_t old = umask(static_cast<mode_t>(~mode & 0777));
    int rc = bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address));
    int error = rc == 0 ? 0 : errno;
    umask(old);
    return error;
}

/* Binds and listens on a free path: the descriptor, or minus the errno with no file left. */
int BindAndListen(const std::string &path, mode_t mode)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -errno;
    if (int error = BindWithMode(fd, path, mode); error != 0) {
        close(fd);
        return -error;
    }
    /* A default ACL on the directory overrides the umask: the mode is set again, no wider. */
    if (chmod(path.c_str(), mode) != 0 || listen(fd, SOMAXCONN) != 0) {
        int error = errno;
        unlink(path.c_str());
        close(fd);
        return -error;
    }
    return fd;
}

void CloseAll(const std::vector<int> &fds)
{
    for (int fd : fds)
        close(fd);
}

int SocketOption(int fd, int option)
{
    int value = -1;
    socklen_t length = sizeof(value);
    if (getsockopt(fd, SOL_SOCKET, option, &value, &length) != 0)
        return -1;
    return value;
}

/* The path a local socket is bound to; empty for an unbound or abstract one. */
std::string BoundPathOf(int fd)
{
    sockaddr_un address = {};
    socklen_t length = sizeof(address);
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0 ||
        length <= offsetof(sockaddr_un, sun_path))
        return {};
    size_t room = std::min<size_t>(length - offsetof(sockaddr_un, sun_path), sizeof(address.sun_path));
    return std::string(address.sun_path, strnlen(address.sun_path, room));
}

/* Why the file at the socket's path is not the one systemd made as asked; empty when it is. */
std::string FileMismatchOf(const ExpectedSocket &expected)
{
    struct stat st;
    if (lstat(expected.path.c_str(), &st) != 0)
        return expected.path + ": " + ErrorText(errno);
    if (!S_ISSOCK(st.st_mode))
        return expected.path + " is " + KindOf(st.st_mode) + ", not the socket";
    if ((st.st_mode & 0777 & ~expected.mode) != 0) {
        char modes[48];
        snprintf(modes, sizeof(modes), "has mode %04o, wider than %04o", st.st_mode & 0777,
                 expected.mode);
        return expected.path + " " + modes + " (SocketMode=)";
    }
    return {};
}

/*
 * The passed descriptors in the order of `expected`, told apart by the path
 * each is bound to: the names cannot tell them apart, as a socket unit gives
 * one FileDescriptorName= to all its sockets. On any mismatch all are closed.
 */
std::variant<std::vector<int>, std::string> MatchByPath(const std::vector<int> &fds,
                                                        const std::vector<std::string> &names,
                                                        std::span<const ExpectedSocket> expected)
{
    auto refuse = [&fds](const std::string &why) {
        CloseAll(fds);
        return std::variant<std::vector<int>, std::string>(why);
    };
    std::vector<int> ordered(expected.size(), -1);
    for (size_t i = 0; i < fds.size(); ++i) {
        std::string passed = "socket " + std::to_string(fds[i]) + " (\"" + names[i] + "\")";
        if (SocketOption(fds[i], SO_DOMAIN) != AF_UNIX || SocketOption(fds[i], SO_TYPE) != SOCK_STREAM)
            return refuse(passed + " is not a local stream socket");
        if (SocketOption(fds[i], SO_ACCEPTCONN) != 1)
            return refuse(passed + " is not listening");
        std::string bound = BoundPathOf(fds[i]);
        size_t which = 0;
        while (which < expected.size() && expected[which].path != bound)
            ++which;
        if (which == expected.size())
            return refuse(passed + " is bound to \"" + bound + "\", not to a path of this daemon");
        if (ordered[which] != -1)
            return refuse(passed + " is a second socket on " + bound);
        if (std::string why = FileMismatchOf(expected[which]); !why.empty())
            return refuse(passed + ": " + why);
        ordered[which] = fds[i];
    }
    for (size_t which = 0; which < expected.size(); ++which)
        if (ordered[which] == -1)
            return refuse("no socket on " + expected[which].path +
                          " passed (ListenStream= in the socket unit)");
    return ordered;
}

/* What systemd handed over: descriptors from SD_LISTEN_FDS_START on, each with its name. */
struct PassedSockets {
    std::vector<int> fds;
    std::vector<std::string> names;
    std::string error;
};

PassedSockets SocketsFromSystemd()
{
    PassedSockets passed;
#ifdef CMDAEMON_HAVE_SYSTEMD
    char **names = nullptr;
    /* The variables go, so that nothing this daemon starts takes them as its own. */
    int count = sd_listen_fds_with_names(1, &names);
    if (count < 0) {
        passed.error = ErrorText(-count);
        return passed;
    }
    for (int i = 0; i < count; ++i) {
        passed.fds.push_back(SD_LISTEN_FDS_START + i);
        passed.names.emplace_back(names != nullptr && names[i] != nullptr ? names[i] : "");
    }
    if (names != nullptr) {
        for (int i = 0; i < count; ++i)
            free(names[i]);
        free(names);
    }
#else
    /* Refused rather than ignored: sockets of our own would meet systemd's live ones. */
    const char *pid = getenv("LISTEN_PID");
    if (pid != nullptr && getenv("LISTEN_FDS") != nullptr && atol(pid) == getpid())
        passed.error = "this cmdaemon is built without it (no libsystemd)";
#endif
    return passed;
}

} // namespace

/*
 * The path is claimed, then bound. Another user can recreate it in between
 * (the directory is world-writable); bind never follows or replaces an entry
 * and fails with EADDRINUSE then, so the claim runs again, a bounded number
 * of times. Once bound, the file is this daemon's, and in a sticky directory
 * nobody but root and this user can remove or rename it.
 */
std::variant<int, std::string> ListenOn(const std::string &path, mode_t mode)
{
    if (!FitsSocketAddress(path))
        return AtPath(path, "longer than a local socket path can be");
    for (int attempt = 1;; ++attempt) {
        if (std::string why = ClaimSocketPath(path); !why.empty())
            return why;
        int listening = BindAndListen(path, mode);
        if (listening >= 0)
            return listening;
        int error = -listening;
        if (error != EADDRINUSE)
            return AtPath(path, ErrorText(error));
        if (attempt == kClaimAttempts)
            return AtPath(path, "recreated by someone else each of " +
                                    std::to_string(kClaimAttempts) + " times it was freed");
    }
}

std::variant<std::vector<int>, std::string> TakeActivatedSockets(
    std::span<const ExpectedSocket> expected)
{
    PassedSockets passed = SocketsFromSystemd();
    if (!passed.error.empty())
        return "socket activation: " + passed.error;
    if (passed.fds.empty())
        return std::vector<int>();
    std::variant<std::vector<int>, std::string> matched =
        MatchByPath(passed.fds, passed.names, expected);
    if (const std::string *why = std::get_if<std::string>(&matched))
        return "socket activation: " + *why;
    return matched;
}

std::variant<ServerSockets, std::string> OpenServerSockets(const std::string &clientPath,
                                                           const std::string &adminPath)
{
    const ExpectedSocket expected[] = {{clientPath, kClientSocketMode},
                                       {adminPath, kAdminSocketMode}};
    std::variant<std::vector<int>, std::string> activated = TakeActivatedSockets(expected);
    if (const std::string *why = std::get_if<std::string>(&activated))
        return *why;
    if (const std::vector<int> &fds = std::get<std::vector<int>>(activated); !fds.empty())
        return ServerSockets{fds[0], fds[1], true};
    std::variant<int, std::string> client = ListenOn(clientPath, kClientSocketMode);
    if (const std::string *why = std::get_if<std::string>(&client))
        return *why;
    std::variant<int, std::string> admin = ListenOn(adminPath, kAdminSocketMode);
    if (const std::string *why = std::get_if<std::string>(&admin)) {
        close(std::get<int>(client));
        unlink(clientPath.c_str());
        return *why;
    }
    return ServerSockets{std::get<int>(client), std::get<int>(admin), false};
}

} // namespace cmd

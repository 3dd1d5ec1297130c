// POSIX side: steps 1 and 2, finding the counter and the refusals before
// anything is made.
#include "messages.h"
#include "platform.h"
#include "posix_base.h"
#include "posix_mount.h"
#include "posix_trust.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

// Puts a link's target, n bytes, in the place of the component just read
// in path, before the rest that at points to (behind a slash where the
// link's name had one): the walk goes on from the target.
static const char *splice_link(char (&path)[PATH_MAX], char *&at, const char *target, size_t n,
                               bool slash)
{
    size_t rest = strlen(at);
    bool separate = rest || slash;
    if (n + separate + rest >= sizeof path)
        return strerror(ENAMETOOLONG);
    memmove(path + n + separate, at, rest + 1);
    memcpy(path, target, n);
    if (separate)
        path[n] = '/';
    at = path;
    return nullptr;
}

// Walks name from the working directory one component at a time. Each is
// looked at by name; a link is then opened as itself, so that the owner
// checked is the owner of the target read, and its target takes its place
// in the walk. A link is trusted when it belongs to the running user, to
// root, or to the owner of the file the walk ends on: anyone else could
// have planted it to turn a run, say by root, onto a file of theirs to
// destroy. A name followed by a slash must be a directory. Leaves the
// counter's directory in *dir, its name in found.name and its status in
// *st, or returns the reason it cannot be reached. The working directory
// is opened for reading where it may be, so that a counter found there
// needs no second open of its directory (*readable); any other directory
// is held as a path handle only.
static const char *walk(const char *name, int *dir, struct statx *st, bool *readable)
{
    char path[PATH_MAX], target[PATH_MAX];
    uid_t owners[40];
    int links = 0;
    size_t given = strlen(name);
    if (given >= sizeof path)
        return strerror(ENAMETOOLONG);
    memcpy(path, name, given + 1);
    char *at = path;
    *dir = openat(AT_FDCWD, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    *readable = *dir >= 0;
    if (*dir < 0 && (*dir = openat(AT_FDCWD, ".", O_PATH | O_DIRECTORY | O_CLOEXEC)) < 0)
        return strerror(errno);
    for (;;) {
        if (*at == '/') {
            (void)close(*dir);
            *readable = false;
            if ((*dir = openat(AT_FDCWD, "/", O_PATH | O_DIRECTORY | O_CLOEXEC)) < 0)
                return strerror(errno);
            while (*at == '/')
                ++at;
        }
        size_t len = 0;
        while (at[len] && at[len] != '/')
            ++len;
        if (len > NAME_MAX)
            return strerror(ENAMETOOLONG);
        memcpy(found.name, len ? at : ".", len ? len : 1);
        found.name[len ? len : 1] = '\0';
        bool slash = at[len] == '/';
        for (at += len; *at == '/';)
            ++at;
        if (statx(*dir, found.name, AT_SYMLINK_NOFOLLOW, status_mask, st) != 0)
            return strerror(errno);
        if (S_ISLNK(st->stx_mode)) {
            if (links == sizeof owners / sizeof *owners)
                return strerror(ELOOP);
            int fd = openat(*dir, found.name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0 || stat_fd(fd, st) != 0)
                return strerror(errno);
            owners[links++] = st->stx_uid;
            ssize_t n = readlinkat(fd, "", target, sizeof target);
            (void)close(fd);
            if (n < 0)
                return strerror(errno);
            if (const char *why = splice_link(path, at, target, (size_t)n, slash))
                return why;
            continue;
        }
        if (slash && !S_ISDIR(st->stx_mode))
            return strerror(ENOTDIR);
        if (!*at)
            break;
        int fd = openat(*dir, found.name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return strerror(errno);
        (void)close(*dir);
        *dir = fd;
        *readable = false;
    }
    for (int i = 0; i < links; ++i)
        if (owners[i] != found.euid && owners[i] != 0 && owners[i] != st->stx_uid)
            return "link owned by another user, not followed";
    return nullptr;
}

// A run started with standard input, output or error closed would be given
// that descriptor for a file it opens, and write its messages into it: the
// gaps, which one poll shows, are filled with /dev/null first.
static int fill_standard_descriptors()
{
    struct pollfd standard[3] = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
    if (poll(standard, 3, 0) < 0)
        return fail(exit_os_error, "cannot tell whether its standard descriptors are open", errno);
    for (const struct pollfd &fd : standard) {
        // A descriptor opened only as a path is no file to poll, yet open.
        if (!(fd.revents & POLLNVAL) || fcntl(fd.fd, F_GETFD) >= 0)
            continue;
        int null = openat(AT_FDCWD, "/dev/null", O_RDWR);
        if (null != fd.fd) {
            int error = errno;
            if (null >= 0)
                (void)close(null);
            return fail(exit_os_error,
                        "a standard descriptor is closed, and /dev/null cannot be "
                        "opened in its place",
                        null >= 0 ? 0 : error);
        }
    }
    return exit_ok;
}

// On a share, a counter that another station's client replaces in two
// steps (an NFS client first renames aside a file that a program there
// holds open) is missing for a moment: it is looked for again for a
// second before the run is refused.
static const char *look_up(const char *name, int *dir, bool *readable)
{
    for (int tries = 0;; ++tries) {
        const char *unreachable = walk(name, dir, &found.counter_st, readable);
        if (!unreachable || errno != ENOENT || tries == 20 || !is_share(*dir))
            return unreachable;
        (void)close(*dir);
        *dir = -1;
        pause_ms(50);
    }
}

// Whether a check by name failed for a reason that holds: on a share, a
// counter found a moment ago and missing now is being replaced, and is
// opened and checked again under the lock, where it is refused if it is
// still missing.
static bool refused_by(int checked)
{
    return checked != 0 && !(found.on_share && errno == ENOENT);
}

int find_counter(const char *name, const char **counter_in_dir)
{
    *counter_in_dir = found.name;
    if (int status = fill_standard_descriptors())
        return status;
    // A message to a closed pipe must not end the run in the middle.
    (void)signal(SIGPIPE, SIG_IGN);
    found.euid = geteuid();
    int dir = -1;
    bool readable = false;
    const char *unreachable = look_up(name, &dir, &readable);
    int status = unreachable ? fail(exit_no_counter, unreachable) : exit_ok;
    // A directory that cannot be read cannot be synced, so a rename in it
    // could never be made durable.
    if (!status && readable)
        found.dir_fd = dir;
    else if (!status)
        found.dir_fd = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (!status &&
        (found.dir_fd < 0 || statx(found.dir_fd, "", AT_EMPTY_PATH,
                                   STATX_BASIC_STATS | STATX_MNT_ID, &found.dir_st) != 0))
        status = fail(exit_cannot_replace, "cannot open its directory to sync it", errno);
    if (!status)
        status = check_file_system();
    // Reading and writing asked at once, which on a share is one call to
    // the server; only a refusal is asked apart, to tell which it is.
    bool refused =
        !status && refused_by(faccessat(found.dir_fd, found.name, R_OK | W_OK, AT_EACCESS));
    if (refused && refused_by(faccessat(found.dir_fd, found.name, R_OK, AT_EACCESS)))
        status = fail(exit_no_counter, says::unreadable, errno);
    if (!status)
        status = check_counter(found.counter_st);
    if (!status && refused && refused_by(faccessat(found.dir_fd, found.name, W_OK, AT_EACCESS)))
        status = fail(exit_cannot_replace, says::unreplaceable, errno);
    if (!status && faccessat(found.dir_fd, ".", W_OK | X_OK, AT_EACCESS) != 0)
        status = fail(exit_cannot_replace, "cannot make a file in its directory", errno);
    if (dir >= 0 && dir != found.dir_fd)
        (void)close(dir);
    return status;
}

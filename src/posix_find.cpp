// POSIX side: finding the counter, up-front refusals, and whom to trust.
// It owns the run's state (posix.h).
#include "macinc.h"
#include "platform.h"
#include "posix.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/statfs.h>
#include <unistd.h>

posix_found found;

int stat_fd(int fd, struct statx *st)
{
    return statx(fd, "", AT_EMPTY_PATH, status_mask, st);
}

// A file system gives a new file the number of one just removed (a lock
// file made anew, a counter renamed into place, a temporary file), so the
// number alone could take one file for another; the creation time, where
// both statuses hold one, tells them apart.
bool same_file(const struct statx &a, const struct statx &b)
{
    bool both_born = a.stx_mask & b.stx_mask & STATX_BTIME;
    return a.stx_ino == b.stx_ino && a.stx_dev_major == b.stx_dev_major &&
           a.stx_dev_minor == b.stx_dev_minor &&
           (!both_born || (a.stx_btime.tv_sec == b.stx_btime.tv_sec &&
                           a.stx_btime.tv_nsec == b.stx_btime.tv_nsec));
}

void pause_ms(long ms)
{
    struct timespec t = {ms / 1000, ms % 1000 * 1000000};
    (void)nanosleep(&t, nullptr);
}

// Counted in time rather than in pauses, since a call that a soft SMB mount
// fails with EHOSTDOWN has waited 10 s in the client first.
bool busy_again(long &first_failed_ms, long limit_ms)
{
    if (errno != EAGAIN && errno != EHOSTDOWN)
        return false;
    struct timespec now;
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    long now_ms = now.tv_sec * 1000 + now.tv_nsec / 1000000;
    if (first_failed_ms < 0)
        first_failed_ms = now_ms;
    long waited_ms = now_ms - first_failed_ms;
    if (waited_ms >= limit_ms)
        return false;
    pause_ms(waited_ms < 100 ? waited_ms + 1 : 100);
    return true;
}

static const long nfs_magic = 0x6969, smb_magic = 0x517B, cifs_magic = 0xFF534D42,
                  smb2_magic = 0xFE534D42;

// Walks name from the working directory one component at a time. Each is
// looked at by name; a link is then opened as itself, so that the owner
// checked is the owner of the target read, and its target takes its place
// in the walk. A link is trusted when it belongs to the running user, to
// root, or to the owner of the file the walk ends on: anyone else could
// have planted it to turn a run, say by root, onto a file of theirs to
// destroy. A name followed by a slash must be a directory. Leaves the
// counter's directory in *dir as a path handle, its name in counter and
// its status in *st, or returns the reason it cannot be reached.
static const char *walk(const char *name, int *dir, struct statx *st)
{
    char path[PATH_MAX], target[PATH_MAX];
    uid_t owners[40];
    int links = 0;
    size_t given = strlen(name);
    if (given >= sizeof path)
        return strerror(ENAMETOOLONG);
    memcpy(path, name, given + 1);
    char *at = path;
    if ((*dir = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC)) < 0)
        return strerror(errno);
    for (;;) {
        if (*at == '/') {
            (void)close(*dir);
            if ((*dir = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)) < 0)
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
            size_t rest = strlen(at);
            if (n < 0)
                return strerror(errno);
            bool separate = rest || slash;
            if ((size_t)n + separate + rest >= sizeof path)
                return strerror(ENAMETOOLONG);
            memmove(path + n + separate, at, rest + 1);
            memcpy(path, target, (size_t)n);
            if (separate)
                path[n] = '/';
            at = path;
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
    }
    uid_t me = geteuid();
    for (int i = 0; i < links; ++i)
        if (owners[i] != me && owners[i] != 0 && owners[i] != st->stx_uid)
            return "link owned by another user, not followed";
    return nullptr;
}

// Append-only and immutable files and directories refuse a rename even
// to root.
static const char *fixed_by(const struct statx &st)
{
    if (st.stx_attributes & STATX_ATTR_IMMUTABLE)
        return "immutable";
    if (st.stx_attributes & STATX_ATTR_APPEND)
        return "append-only";
    return nullptr;
}

// What makes a counter one that can never be replaced, in itself or in
// its directory, checked on the name before anything is made and again on
// the file opened under the lock, in case the name was given to another
// file in between.
int check_counter(const struct statx &st)
{
    char reason[128];
    if (!S_ISREG(st.stx_mode))
        return fail(exit_no_counter, "not a regular file");
    if (st.stx_nlink > 1) {
        (void)snprintf(reason, sizeof reason,
                       "has %u hard links; use one file, or a symbolic link, for a shared counter",
                       st.stx_nlink);
        return fail(exit_cannot_replace, reason);
    }
    if (const char *fixed = fixed_by(st)) {
        (void)snprintf(reason, sizeof reason, "is %s, so it cannot be replaced", fixed);
        return fail(exit_cannot_replace, reason);
    }
    uid_t me = geteuid();
    if ((found.dir_st.stx_mode & S_ISVTX) && me != 0 && st.stx_uid != me &&
        found.dir_st.stx_uid != me)
        return fail(exit_cannot_replace,
                    "belongs to another user in a sticky directory, so it cannot be replaced");
    if (const char *fixed = fixed_by(found.dir_st)) {
        (void)snprintf(reason, sizeof reason, "its directory is %s, so it cannot be replaced",
                       fixed);
        return fail(exit_cannot_replace, reason);
    }
    return exit_ok;
}

// Whether uid is, as the system's user database says now, a member of
// gid: its primary group, or a listed member. Looked up only where a file
// of another user is met, since the look-up reads the databases.
static bool member_of(uid_t uid, gid_t gid)
{
    static uid_t asked = (uid_t)-1;
    static bool member;
    if (uid == asked)
        return member;
    asked = uid;
    member = false;
    const struct passwd *user = getpwuid(uid);
    const struct group *group = user && user->pw_gid != gid ? getgrgid(gid) : nullptr;
    if (user && user->pw_gid == gid)
        member = true;
    for (char *const *name = group ? group->gr_mem : nullptr; name && *name && !member; ++name)
        member = strcmp(*name, user->pw_name) == 0;
    return member;
}

// Whom a run trusts with a file beside the counter: the running user, root
// and the counter's owner, who may replace the counter anyway, and a user
// who is a member now of the counter's group where that group may write
// the counter. It goes by the file's owner, never by its group: anyone can
// give a file of theirs a group they are not in, in any set-group-ID
// directory of that group, and a user taken out of the group keeps the
// files they made.
bool trusted(const struct statx &st)
{
    if (st.stx_uid == geteuid() || st.stx_uid == 0 || st.stx_uid == found.counter_st.stx_uid)
        return true;
    return (found.counter_st.stx_mode & S_IWGRP) && member_of(st.stx_uid, found.counter_st.stx_gid);
}

// Why a file beside the counter that a run goes by, the lock file or the
// end of the block, is not to be trusted, or nullptr. Another link to it
// could lead the run to change a file elsewhere, and a user whom the run
// does not trust with the counter could steer or stall the line with it.
const char *distrusted(const struct statx &st)
{
    if (st.stx_nlink > 1)
        return "has more than one link, so it is not trusted";
    return trusted(st) ? nullptr : "belongs to another user, so it is not trusted";
}

// Whether the mount options in line hold option as a whole word.
static bool has_option(const char *line, const char *option)
{
    size_t len = strlen(option);
    for (const char *at = strstr(line, option); at; at = strstr(at + 1, option)) {
        char before = at == line ? ' ' : at[-1], after = at[len];
        if ((before == ',' || before == ' ') &&
            (after == ',' || after == ' ' || after == '\n' || after == '\0'))
            return true;
    }
    return false;
}

// Mount options under which a share keeps every lock on this machine,
// where stations on other machines never see it: nobrl on SMB; nolock,
// local_lock=all or local_lock=posix on NFS.
static const char *const local_lock_options[] = {"nobrl", "nolock", "local_lock=all",
                                                 "local_lock=posix"};

// The directory's line of /proc/self/mountinfo, which holds its mount
// options: the one of its mount's ID (the first field) and device (the
// third), so that no other mount of the same device, and no name in a
// line, is taken for it. Whether it was found.
static bool read_mount_line(char *line, int size)
{
    char id[32], device[32];
    (void)snprintf(id, sizeof id, "%llu ", (unsigned long long)found.dir_st.stx_mnt_id);
    (void)snprintf(device, sizeof device, "%u:%u ", found.dir_st.stx_dev_major,
                   found.dir_st.stx_dev_minor);
    bool by_id = found.dir_st.stx_mask & STATX_MNT_ID;
    return find_line("/proc/self/mountinfo", line, size, [&](const char *read) {
        if (by_id && strncmp(read, id, strlen(id)) != 0)
            return false;
        const char *at = strchr(read, ' ');
        at = at ? strchr(at + 1, ' ') : nullptr;
        return at && strncmp(at + 1, device, strlen(device)) == 0;
    });
}

// Whether the SMB server behind the mount in line grants leases: the
// capabilities of the client's session with it, in the SMB client's
// /proc/fs/cifs/DebugData, hold leasing (0x2). A server that grants none
// hands out oplocks instead, under which this client was seen to let two
// stations hold one lock at once. Taken as granted where it cannot be
// told (another layout of that file, a share it does not name).
static bool server_grants_leases(const char *line)
{
    // The share as the mount's source names it (//server/share/...),
    // written as the file writes it (\\server\share), with its first two
    // parts only.
    static const char *const types[] = {" - cifs ", " - smb3 "};
    const char *source = nullptr;
    for (const char *type : types)
        if (!source && (source = strstr(line, type)))
            source += strlen(type);
    if (!source)
        return true;
    char share[256];
    int slashes = 0, n = 0;
    for (; source[n] && source[n] != ' ' && n < (int)sizeof share - 2; ++n) {
        if (source[n] == '/' && ++slashes == 4)
            break;
        share[n] = source[n] == '/' ? '\\' : source[n];
    }
    share[n++] = ' ';
    share[n] = '\0';
    char entry[4096];
    unsigned long capabilities = 0x2;
    bool seen = find_line("/proc/fs/cifs/DebugData", entry, sizeof entry, [&](const char *read) {
        if (const char *at = strstr(read, "Capability: 0x"))
            capabilities = strtoul(at + 14, nullptr, 16);
        return strstr(read, share) != nullptr;
    });
    return !seen || (capabilities & 0x2);
}

// A share mounted so that its counter cannot be kept exact is refused,
// naming the option.
static int check_mount_options()
{
    char line[4096];
    if (!read_mount_line(line, sizeof line))
        return fail(exit_os_error, "its share's mount options cannot be read from "
                                   "/proc/self/mountinfo, so a mount that keeps its locks on "
                                   "this machine could not be told; not locked");
    const char *local = nullptr;
    for (const char *option : local_lock_options)
        if (!local && has_option(line, option))
            local = option;
    if (local) {
        char reason[200];
        (void)snprintf(reason, sizeof reason,
                       "its %s share is mounted with %s, so no lock reaches other stations; "
                       "mount it without %s",
                       found.on_smb ? "SMB" : "NFS", local, local);
        return fail(exit_cannot_replace, reason);
    }
    // The checks need the server's file numbers: with numbers made up by
    // the client, a listing would agree with whatever file a run holds.
    if (found.on_smb && !has_option(line, "serverino"))
        return fail(exit_cannot_replace, "its SMB share is mounted without serverino, so a file "
                                         "replaced on the server cannot be told from the one a "
                                         "run holds; mount it with serverino");
    if (found.on_smb && !has_option(line, "nolease") && !server_grants_leases(line))
        return fail(exit_cannot_replace,
                    "its SMB server grants no leases (samba: smb2 leases = no), and under the "
                    "oplocks it grants instead a lock may not reach other stations; turn "
                    "leases on at the server, or mount the share with nolease");
    return exit_ok;
}

// Where the directory lies: on a share the counter is handled as the
// share needs it. Not knowing is no reason to take it for a local disk,
// where a share would lose the counter: a client that reconnects is waited
// for, and then the run is refused.
static bool is_smb(const struct statfs &fs)
{
    long type = (long)(unsigned)fs.f_type;
    return type == smb_magic || type == cifs_magic || type == smb2_magic;
}

static bool is_share(const struct statfs &fs)
{
    return is_smb(fs) || (long)(unsigned)fs.f_type == nfs_magic;
}

static int check_file_system()
{
    struct statfs fs;
    if (when_free([&] { return fstatfs(found.dir_fd, &fs); }) != 0)
        return fail(exit_os_error, "cannot tell what file system holds it", errno);
    found.on_smb = is_smb(fs);
    found.on_share = is_share(fs);
    return found.on_share ? check_mount_options() : exit_ok;
}

// A run started with standard input, output or error closed would be given
// that descriptor for a file it opens, and write its messages into it: the
// gaps are filled with /dev/null first.
static int fill_standard_descriptors()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        int null = open("/dev/null", O_RDWR);
        if (null != fd) {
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
static const char *look_up(const char *name, int *dir)
{
    for (int tries = 0;; ++tries) {
        const char *unreachable = walk(name, dir, &found.counter_st);
        struct statfs fs;
        if (!unreachable || errno != ENOENT || tries == 20 || fstatfs(*dir, &fs) != 0 ||
            !is_share(fs))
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

int find_counter(const char *name, const char **counter_name_in_dir)
{
    *counter_name_in_dir = found.name;
    if (int status = fill_standard_descriptors())
        return status;
    // A message to a closed pipe must not end the run in the middle.
    (void)signal(SIGPIPE, SIG_IGN);
    int dir = -1;
    const char *unreachable = look_up(name, &dir);
    int status = unreachable ? fail(exit_no_counter, unreachable) : exit_ok;
    // A directory that cannot be read cannot be synced, so a rename in it
    // could never be made durable.
    if (!status && ((found.dir_fd = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) < 0 ||
                    statx(found.dir_fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_MNT_ID,
                          &found.dir_st) != 0))
        status = fail(exit_cannot_replace, "cannot open its directory to sync it", errno);
    if (!status)
        status = check_file_system();
    // Reading and writing asked at once, which on a share is one call to
    // the server; only a refusal is asked apart, to tell which it is.
    bool refused =
        !status && refused_by(faccessat(found.dir_fd, found.name, R_OK | W_OK, AT_EACCESS));
    if (refused && refused_by(faccessat(found.dir_fd, found.name, R_OK, AT_EACCESS)))
        status = fail(exit_no_counter, "cannot be read", errno);
    if (!status)
        status = check_counter(found.counter_st);
    if (!status && refused && refused_by(faccessat(found.dir_fd, found.name, W_OK, AT_EACCESS)))
        status = fail(exit_cannot_replace, "cannot be replaced", errno);
    if (!status && faccessat(found.dir_fd, ".", W_OK | X_OK, AT_EACCESS) != 0)
        status = fail(exit_cannot_replace, "cannot make a file in its directory", errno);
    if (dir >= 0)
        (void)close(dir);
    return status;
}

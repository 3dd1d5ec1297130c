// A library the tests preload into a run of the real binary, to make one
// call fail or wait, and to record which files the calls went to.
//
//   MACINC_FAULT=<call>:<n>:<action>   the n-th call of <call> in the process,
//   or every call of it where <n> is *:
//       <action> an errno name (EIO, ENOSPC, ...): the call fails with it;
//       <action> <ms>ms (500ms): the call waits that long, then goes ahead;
//       <action> unlink <path>: path is deleted, then the call goes ahead,
//       as when someone else deletes a file at that very moment;
//       <action> swap <from> <to>: the call goes ahead, and once it has
//       returned, the file at <from> is renamed over <to>, as when someone
//       swaps another file in between a run's look at a name and its open;
//       <action> short: a read or pread reads at most one byte, as one of a
//       file system that gives what it has so far.
//   MACINC_FAULT_LOG=<file>            appends "<call> <path>" for every
//       call below, the path being that of the file the call works on,
//       and after a pwrite that wrote, "wrote <bytes> <path>": the bytes
//       written, printable ones as they are, \r, \n and others escaped.
//
//   MACINC_FAKE_SHARE=nfs                 fstatfs says every file system is
//       NFS, so that a run on a local disk takes the paths of a share.
//
// The calls: fsync, fclose, close, rename, renameat, read, pread, pwrite, statx,
// flock, fgetxattr, fsetxattr, fopen, and fcntl and fcntl64 with a lock
// command (the others pass through uncounted). A failing fclose or close still closes, as the real
// calls do when they report an error; the other calls fail without doing
// anything.
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

struct fault {
    char call[16] = "";
    long occurrence = 0;             // 0: every call
    int error = 0;                   // errno to fail with, or 0
    long delay_ms = 0;               // time to wait, where error is 0
    char unlink_path[PATH_MAX] = ""; // to delete, where neither is set
    char swap_from[PATH_MAX] = "";   // renamed over swap_to right after the
    char swap_to[PATH_MAX] = "";     // call, where nothing else is set
    bool swap_due = false;           // the call to be followed by it was made
    bool shorten = false;            // reads at most one byte, where nothing else is set
    bool short_due = false;          // the call to be shortened was made
    long calls_seen = 0;             // calls of that name so far
};

// Reads <call>:<n>:<action>. One that cannot be read stops the run, so
// that a mistyped case cannot pass by injecting nothing.
fault parse(const char *setting)
{
    static const struct {
        const char *name;
        int value;
    } errors[] = {
        {"EIO", EIO},         {"ENOSPC", ENOSPC},       {"EDQUOT", EDQUOT}, {"ENOLCK", ENOLCK},
        {"EDEADLK", EDEADLK}, {"EPERM", EPERM},         {"EBUSY", EBUSY},   {"EINTR", EINTR},
        {"EAGAIN", EAGAIN},   {"EHOSTDOWN", EHOSTDOWN}, {"EACCES", EACCES}};
    fault f;
    if (!setting)
        return f;
    const char *colon = strchr(setting, ':');
    char *action = nullptr;
    if (colon && (size_t)(colon - setting) < sizeof f.call) {
        memcpy(f.call, setting, (size_t)(colon - setting));
        if (colon[1] == '*')
            action = const_cast<char *>(colon + 2);
        else if ((f.occurrence = strtol(colon + 1, &action, 10)) <= 0)
            action = nullptr;
    }
    static const char unlink_action[] = "unlink ", swap_action[] = "swap ";
    if (action && *action++ == ':') {
        for (const auto &e : errors)
            if (strcmp(action, e.name) == 0)
                f.error = e.value;
        char *unit;
        long ms = strtol(action, &unit, 10);
        if (!f.error && ms > 0 && strcmp(unit, "ms") == 0)
            f.delay_ms = ms;
        if (strncmp(action, unlink_action, sizeof unlink_action - 1) == 0)
            (void)snprintf(f.unlink_path, sizeof f.unlink_path, "%s",
                           action + sizeof unlink_action - 1);
        if (strncmp(action, swap_action, sizeof swap_action - 1) == 0 &&
            sscanf(action + sizeof swap_action - 1, "%4095s %4095s", f.swap_from, f.swap_to) != 2)
            f.swap_from[0] = '\0';
        f.shorten = strcmp(action, "short") == 0;
    }
    if (!f.error && !f.delay_ms && !f.unlink_path[0] && !f.swap_from[0] && !f.shorten) {
        (void)fprintf(stderr, "fault_inject: cannot read MACINC_FAULT=%s\n", setting);
        abort();
    }
    return f;
}

fault &the_fault()
{
    static fault f = parse(getenv("MACINC_FAULT"));
    return f;
}

// The path of what fd refers to, or "?".
void path_of(int fd, char *path, size_t size)
{
    char link[32];
    (void)snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, path, size - 1);
    path[n > 0 ? n : 0] = '\0';
    if (n <= 0)
        (void)snprintf(path, size, "?");
}

// The path that name, relative to dir_fd, stands for.
void path_at(int dir_fd, const char *name, char *path, size_t size)
{
    if (name[0] == '/' || dir_fd == AT_FDCWD) {
        (void)snprintf(path, size, "%s", name);
        return;
    }
    char dir[PATH_MAX];
    path_of(dir_fd, dir, sizeof dir);
    if (snprintf(path, size, "%s/%s", dir, name) >= (int)size)
        (void)snprintf(path, size, "?"); // too long to log
}

int log_fd()
{
    static int fd = -2;
    if (fd == -2) {
        const char *name = getenv("MACINC_FAULT_LOG");
        fd = name ? open(name, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666) : -1;
    }
    return fd;
}

// One line, in one write, so that the lines of runs that share a log stay
// whole.
void log_line(const char *line, int n, size_t size)
{
    if (n > 0)
        (void)write(log_fd(), line, (size_t)n < size ? (size_t)n : size - 1);
}

void log_call(const char *call, const char *path)
{
    if (log_fd() < 0)
        return;
    char line[PATH_MAX + 32];
    log_line(line, snprintf(line, sizeof line, "%s %s\n", call, path), sizeof line);
}

// The bytes a pwrite wrote, at most the first 64 of them.
void log_written(const void *from, ssize_t n, const char *path)
{
    if (log_fd() < 0 || n <= 0)
        return;
    char shown[4 * 64 + 1], *at = shown;
    const auto *bytes = static_cast<const unsigned char *>(from);
    for (ssize_t i = 0; i < n && i < 64; ++i) {
        unsigned char c = bytes[i];
        size_t room = sizeof shown - (size_t)(at - shown);
        if (c == '\r' || c == '\n')
            at += snprintf(at, room, "\\%c", c == '\r' ? 'r' : 'n');
        else if (c > ' ' && c < 127 && c != '\\')
            *at++ = (char)c;
        else
            at += snprintf(at, room, "\\x%02X", c);
    }
    *at = '\0';
    char line[sizeof shown + PATH_MAX + 16];
    log_line(line, snprintf(line, sizeof line, "wrote %s %s\n", shown, path), sizeof line);
}

// Counts a call of that name on path, and returns the errno it is to fail
// with, or 0 once any wait or deletion asked for is done.
int injected(const char *call, const char *path)
{
    log_call(call, path);
    fault &f = the_fault();
    if (strcmp(call, f.call) != 0 || (++f.calls_seen != f.occurrence && f.occurrence != 0))
        return 0;
    if (f.unlink_path[0])
        (void)unlink(f.unlink_path);
    f.swap_due = f.swap_from[0] != '\0';
    f.short_due = f.shorten;
    if (f.delay_ms) {
        timespec wait = {f.delay_ms / 1000, f.delay_ms % 1000 * 1000000};
        while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
        }
    }
    return f.error;
}

int injected_on_fd(const char *call, int fd)
{
    char path[PATH_MAX];
    path_of(fd, path, sizeof path);
    return injected(call, path);
}

template <typename F> F real(const char *name)
{
    void *symbol = dlsym(RTLD_NEXT, name);
    if (!symbol)
        abort();
    return reinterpret_cast<F>(symbol);
}

// Passes on what the call returned, once any swap it was to be followed
// by is done.
template <typename T> T swapped_after(T returned)
{
    fault &f = the_fault();
    if (f.swap_due) {
        int error = errno;
        f.swap_due = false;
        static auto rename_now = real<int (*)(const char *, const char *)>("rename");
        (void)rename_now(f.swap_from, f.swap_to);
        errno = error;
    }
    return returned;
}

// How many bytes a read asked for n is to read.
size_t read_size(size_t n)
{
    fault &f = the_fault();
    if (!f.short_due)
        return n;
    f.short_due = false;
    return n < 1 ? n : 1;
}

int failed_with(int error)
{
    errno = error;
    return -1;
}

bool is_lock_command(int cmd)
{
    return cmd == F_GETLK || cmd == F_SETLK || cmd == F_SETLKW || cmd == F_OFD_GETLK ||
           cmd == F_OFD_SETLK || cmd == F_OFD_SETLKW;
}

} // namespace

extern "C" {

int fsync(int fd)
{
    static auto next = real<int (*)(int)>("fsync");
    int error = injected_on_fd("fsync", fd);
    return error ? failed_with(error) : swapped_after(next(fd));
}

ssize_t read(int fd, void *to, size_t n)
{
    static auto next = real<ssize_t (*)(int, void *, size_t)>("read");
    int error = injected_on_fd("read", fd);
    return error ? failed_with(error) : swapped_after(next(fd, to, read_size(n)));
}

ssize_t pread(int fd, void *to, size_t n, off_t at)
{
    static auto next = real<ssize_t (*)(int, void *, size_t, off_t)>("pread");
    int error = injected_on_fd("pread", fd);
    return error ? failed_with(error) : swapped_after(next(fd, to, read_size(n), at));
}

ssize_t pwrite(int fd, const void *from, size_t n, off_t at)
{
    static auto next = real<ssize_t (*)(int, const void *, size_t, off_t)>("pwrite");
    char path[PATH_MAX];
    path_of(fd, path, sizeof path);
    int error = injected("pwrite", path);
    if (error)
        return failed_with(error);
    ssize_t written = next(fd, from, n, at);
    log_written(from, written, path);
    return swapped_after(written);
}

int statx(int dir_fd, const char *name, int flags, unsigned int mask, struct statx *st)
{
    static auto next = real<int (*)(int, const char *, int, unsigned int, struct statx *)>("statx");
    char path[PATH_MAX];
    if (name[0] == '\0' && (flags & AT_EMPTY_PATH))
        path_of(dir_fd, path, sizeof path);
    else
        path_at(dir_fd, name, path, sizeof path);
    int error = injected("statx", path);
    return error ? failed_with(error) : swapped_after(next(dir_fd, name, flags, mask, st));
}

int close(int fd)
{
    static auto next = real<int (*)(int)>("close");
    int error = injected_on_fd("close", fd);
    int closed = swapped_after(next(fd));
    return error ? failed_with(error) : closed;
}

int fclose(FILE *stream)
{
    static auto next = real<int (*)(FILE *)>("fclose");
    int error = injected_on_fd("fclose", fileno(stream));
    int closed = swapped_after(next(stream));
    if (!error)
        return closed;
    errno = error;
    return EOF;
}

int rename(const char *from, const char *to)
{
    static auto next = real<int (*)(const char *, const char *)>("rename");
    int error = injected("rename", to);
    return error ? failed_with(error) : swapped_after(next(from, to));
}

int renameat(int from_dir, const char *from, int to_dir, const char *to)
{
    static auto next = real<int (*)(int, const char *, int, const char *)>("renameat");
    char path[PATH_MAX + NAME_MAX + 2];
    path_at(to_dir, to, path, sizeof path);
    int error = injected("renameat", path);
    return error ? failed_with(error) : swapped_after(next(from_dir, from, to_dir, to));
}

ssize_t fgetxattr(int fd, const char *name, void *value, size_t size)
{
    static auto next = real<ssize_t (*)(int, const char *, void *, size_t)>("fgetxattr");
    int error = injected_on_fd("fgetxattr", fd);
    return error ? failed_with(error) : swapped_after(next(fd, name, value, size));
}

int fsetxattr(int fd, const char *name, const void *value, size_t size, int flags)
{
    static auto next = real<int (*)(int, const char *, const void *, size_t, int)>("fsetxattr");
    int error = injected_on_fd("fsetxattr", fd);
    return error ? failed_with(error) : swapped_after(next(fd, name, value, size, flags));
}

int flock(int fd, int operation)
{
    static auto next = real<int (*)(int, int)>("flock");
    int error = injected_on_fd("flock", fd);
    return error ? failed_with(error) : swapped_after(next(fd, operation));
}

FILE *fopen(const char *path, const char *mode)
{
    static auto next = real<FILE *(*)(const char *, const char *)>("fopen");
    int error = injected("fopen", path);
    if (!error)
        return swapped_after(next(path, mode));
    errno = error;
    return nullptr;
}

FILE *fopen64(const char *path, const char *mode) __attribute__((alias("fopen")));

int fstatfs(int fd, struct statfs *fs)
{
    static auto next = real<int (*)(int, struct statfs *)>("fstatfs");
    int done = next(fd, fs);
    const char *share = getenv("MACINC_FAKE_SHARE");
    if (done == 0 && share && strcmp(share, "nfs") == 0)
        fs->f_type = 0x6969;
    return done;
}

int fstatfs64(int fd, struct statfs64 *fs) __attribute__((alias("fstatfs")));

// Every command's argument is an int or a pointer, passed alike here.
int fcntl(int fd, int cmd, ...)
{
    static auto next = real<int (*)(int, int, ...)>("fcntl");
    va_list args;
    va_start(args, cmd);
    void *arg = va_arg(args, void *);
    va_end(args);
    if (is_lock_command(cmd))
        if (int error = injected_on_fd("fcntl", fd))
            return failed_with(error);
    return swapped_after(next(fd, cmd, arg));
}

// The same call under the name that 64-bit file offsets select.
int fcntl64(int fd, int cmd, ...) __attribute__((alias("fcntl")));
}

// POSIX side of the platform calls, for Linux: the counter's directory held
// open and every later name looked up in it with the *at calls, a lock file
// and the counter locked with fcntl, fsync and renameat. NFS and SMB shares
// differ in what may be held open across the rename; see address_file.cpp.
#include "macinc.h"
#include "platform.h"
#include "posix.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

int dir_fd = -1;
struct statx counter_st, dir_st;
char counter[NAME_MAX + 1];
bool on_share, on_smb;
static int lock_fd = -1;
static const char *lock_name;
static bool made_lock_file; // by this run, which removes it again if refused

// Locks that belong to the open file rather than to the process, where the
// system has them; either kind is passed on by NFS and SMB.
#ifdef F_OFD_SETLKW
enum { wait_for_lock = F_OFD_SETLKW, set_lock = F_OFD_SETLK, get_lock = F_OFD_GETLK };
#else
enum { wait_for_lock = F_SETLKW, set_lock = F_SETLK, get_lock = F_GETLK };
#endif

// The lock file is locked at its first byte, as Windows stations lock it.
// The counter is locked far past its content, so that a reader that locks
// what it reads is never in the way.
static const off_t lock_file_byte = 0, counter_byte = 0x7FFFFFFF;

int stat_fd(int fd, struct statx *st)
{
    return statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS, st);
}

static bool same_file(const struct statx &a, const struct statx &b)
{
    return a.stx_ino == b.stx_ino && a.stx_dev_major == b.stx_dev_major &&
           a.stx_dev_minor == b.stx_dev_minor;
}

// Whether name in the counter's directory is, right now, the file held.
// Looked up by name, which the system retries where a share's handle went
// stale, and on a share asked of the server, not of the client's cache.
static bool names(const char *name, const struct statx &held)
{
    struct statx named;
    int fresh = on_share ? AT_STATX_FORCE_SYNC : 0;
    return statx(dir_fd, name, AT_SYMLINK_NOFOLLOW | fresh, STATX_INO, &named) == 0 &&
           same_file(held, named);
}

static bool is_named(int fd, const char *name)
{
    struct statx held;
    return stat_fd(fd, &held) == 0 && names(name, held);
}

void pause_ms(long ms)
{
    struct timespec t = {ms / 1000, ms % 1000 * 1000000};
    (void)nanosleep(&t, nullptr);
}

// Counted in time rather than in pauses, since a call that a soft SMB mount
// fails with EHOSTDOWN has waited 10 s in the client first.
bool busy_again(long &first_failed_ms)
{
    if (errno != EAGAIN && errno != EHOSTDOWN)
        return false;
    struct timespec now;
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    long now_ms = now.tv_sec * 1000 + now.tv_nsec / 1000000;
    if (first_failed_ms < 0)
        first_failed_ms = now_ms;
    long waited_ms = now_ms - first_failed_ms;
    if (waited_ms >= 30000)
        return false;
    pause_ms(waited_ms < 100 ? waited_ms + 1 : 100);
    return true;
}

static struct flock byte_at(off_t at, short type)
{
    struct flock range = {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = at;
    range.l_len = 1;
    return range;
}

// Wakes a waiting lock call with EINTR, so that the wait can look again
// at who holds the lock.
static void wake_in(unsigned seconds)
{
    struct sigaction wake = {};
    wake.sa_handler = [](int) {
    };
    (void)sigaction(SIGALRM, &wake, nullptr);
    (void)alarm(seconds);
}

// An SMB client that lost its connection (the server restarted, the link
// went down) connects again, opens its files again and asks the server for
// their locks again; a lock that another station took meanwhile is lost
// without a word to the process. So a run on SMB notes the client's count
// of reconnects before it asks for the lock, and looks again before and
// after the rename: a count that moved means the lock may have been lost.
static long reconnects_at_lock;

// Leaves errno as it was, for the failure that it may come to explain.
static bool reconnected()
{
    int error = errno;
    bool moved = on_smb && smb_reconnects() != reconnects_at_lock;
    errno = error;
    return moved;
}

// Takes a write lock on the byte at at. Another run's write lock is waited
// for. A read lock only another program takes, as a reader of the file may:
// it is waited for five seconds at most, so that no reader can stall every
// station. On a share the wait is left to the client, which a signal would
// only disturb there; an SMB client that is reconnecting answers the wait
// with EAGAIN, and is asked again. A lock refused while an SMB client
// reconnected gives lock_lost, to be asked for again on the lock file
// opened anew.
static int take_lock(int fd, off_t at, const char *what)
{
    char reason[NAME_MAX + 64];
    long read_locked_ms = 0;
    for (;;) {
        struct flock range = byte_at(at, F_WRLCK);
        if (fcntl(fd, set_lock, &range) == 0)
            return exit_ok;
        if (errno != EAGAIN && errno != EACCES)
            break;
        struct flock holder = byte_at(at, F_WRLCK);
        if (fcntl(fd, get_lock, &holder) != 0)
            break;
        if (holder.l_type == F_RDLCK) {
            if (read_locked_ms >= 5000) {
                (void)snprintf(reason, sizeof reason,
                               "another program holds a read lock on %s; not locked", what);
                return fail(exit_os_error, reason);
            }
            pause_ms(10);
            read_locked_ms += 10;
            continue;
        }
        if (holder.l_type == F_UNLCK)
            continue;
        if (!on_share)
            wake_in(1);
        int waited = when_free([&] { return fcntl(fd, wait_for_lock, &range); }), error = errno;
        if (!on_share)
            (void)alarm(0);
        if (waited == 0)
            return exit_ok;
        if (error != EINTR) {
            errno = error;
            break;
        }
    }
    if (reconnected())
        return lock_lost;
    (void)snprintf(reason, sizeof reason, "cannot lock %s", what);
    return fail(exit_os_error, reason, errno);
}

// Opens name, or creates it with the bits and group of the counter's
// writers only, so that every user who may advance the counter may also
// lock it, and nobody else.
static int open_lock_file(const char *name)
{
    const int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC;
    made_lock_file = false;
    int fd = when_free([=] { return openat(dir_fd, name, flags); });
    if (fd >= 0 || errno != ENOENT)
        return fd;
    fd = when_free([=] { return openat(dir_fd, name, flags | O_CREAT | O_EXCL, 0600); });
    if (fd >= 0 && carry_owner_and_mode(fd, lock_mode(), false) != 0) {
        int error = errno;
        (void)close(fd);
        (void)unlinkat(dir_fd, name, 0);
        errno = error;
        return -1;
    }
    if (fd >= 0) {
        int counter_fd = openat(dir_fd, counter, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        if (counter_fd >= 0) {
            carry_lock_access(fd, counter_fd);
            (void)close(counter_fd);
        }
        made_lock_file = true;
    }
    return fd;
}

// A lock file whose owner is none of those who may replace the counter
// anyway can be removed or replaced by that owner at will, and with it
// the exclusion. One left with wider bits by an older version is narrowed
// where the run owns it.
static int check_lock_file(int fd, const char *name)
{
    struct statx st;
    if (stat_fd(fd, &st) != 0)
        return fail(exit_os_error, name, errno);
    uid_t me = geteuid();
    bool writers_group = st.stx_gid == counter_st.stx_gid && (counter_st.stx_mode & S_IWGRP);
    if (st.stx_uid != me && st.stx_uid != 0 && st.stx_uid != counter_st.stx_uid && !writers_group) {
        char reason[NAME_MAX + 64];
        (void)snprintf(reason, sizeof reason, "%s belongs to another user, so it is not trusted",
                       name);
        return fail(exit_cannot_replace, reason);
    }
    mode_t mode = st.stx_mode & 0777;
    if (st.stx_uid == me && (mode & ~lock_mode()))
        (void)fchmod(fd, mode & lock_mode());
    return exit_ok;
}

// The lock file stays for good, so that every run locks the same file.
// Should someone delete it while a run waits, the lock held is on a file
// that no later run can find: the run then starts again on the new one,
// so that two runs never hold locks on two different files. A lock granted
// while an SMB client reconnected is asked for again, in the same way.
int lock_counter(const char *name)
{
    char reason[NAME_MAX + 64];
    lock_name = name;
    for (int tries = 0; tries < 100; ++tries) {
        if (on_smb && (reconnects_at_lock = smb_reconnects()) < 0)
            return fail(exit_os_error, "/proc/fs/cifs/Stats cannot be read, so a lock that the SMB "
                                       "client lost while it reconnected would go unnoticed");
        int fd = open_lock_file(name);
        if (fd < 0 && errno == EEXIST)
            continue;
        if (fd < 0) {
            bool link = errno == ELOOP;
            (void)snprintf(reason, sizeof reason, link ? "%s is a link, not followed" : "%s", name);
            return fail(exit_cannot_replace, reason, link ? 0 : errno);
        }
        lock_fd = fd;
        int status = check_lock_file(fd, name);
        if (!status)
            status = take_lock(fd, lock_file_byte, name);
        if (status == lock_lost) {
            (void)close(fd);
            continue;
        }
        if (status) {
            give_up_lock();
            return status;
        }
        if (is_named(fd, name) && !reconnected())
            return exit_ok;
        (void)close(fd);
    }
    (void)snprintf(reason, sizeof reason, "%s keeps being replaced; not locked", name);
    return fail(exit_os_error, reason);
}

// A sync or an unlock answered with EAGAIN by an SMB client that
// reconnects is tried again, rather than turn a run that went through
// into a 255.
static int fsync_when_free(int fd)
{
    return when_free([=] { return fsync(fd); });
}

int unlock_counter()
{
    struct flock range = byte_at(lock_file_byte, F_UNLCK);
    int unlocked = when_free([&] { return fcntl(lock_fd, set_lock, &range); });
    return close(lock_fd) == 0 && unlocked == 0 ? exit_ok : exit_write_failed;
}

void give_up_lock()
{
    if (made_lock_file)
        (void)unlinkat(dir_fd, lock_name, 0);
    (void)close(lock_fd);
}

// Opens name with O_NONBLOCK, so that no FIFO or device swapped in can
// stall the run, and a lease that another program holds is broken rather
// than waited on blindly: the open is tried again while the holder lets
// go, as it is while an SMB client reconnects. The flag is then cleared,
// and the file's status given in *st.
static int open_regular(const char *name, int flags, struct statx *st)
{
    int fd = when_free(
        [=] { return openat(dir_fd, name, flags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC); });
    if (fd < 0)
        return -1;
    int was = fcntl(fd, F_GETFL);
    if (stat_fd(fd, st) != 0 || was < 0 || fcntl(fd, F_SETFL, was & ~O_NONBLOCK) != 0) {
        int error = errno;
        (void)close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// On a local file system the counter is opened for writing and locked:
// its lock is held until it has been replaced. Where it was replaced
// between the open and the lock, by a run that came in through another
// lock file, the run waited for that one and opens the new counter.
int open_counter(FILE **f)
{
    if (on_share)
        (void)statx(dir_fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_BASIC_STATS, &dir_st);
    for (int tries = 0; tries < 100; ++tries) {
        int fd = open_regular(counter, on_share ? O_RDONLY : O_RDWR, &counter_st);
        if (fd < 0 && errno == EISDIR)
            return fail(exit_no_counter, "not a regular file");
        if (fd < 0) {
            bool refused = errno == EACCES || errno == EPERM || errno == EROFS;
            return refused ? fail(exit_cannot_replace, "cannot be replaced", errno)
                           : fail(exit_no_counter, strerror(errno));
        }
        int status = check_counter(counter_st);
        if (!status && !on_share)
            status = take_lock(fd, counter_byte, counter);
        if (status) {
            (void)close(fd);
            return status;
        }
        if (!on_share && !is_named(fd, counter)) {
            (void)close(fd);
            continue;
        }
        if (!(*f = fdopen(fd, "rb"))) {
            (void)close(fd);
            return fail(exit_os_error, strerror(errno));
        }
        return exit_ok;
    }
    return fail(exit_os_error, "keeps being replaced; not locked");
}

int open_beside(const char *name, FILE **f)
{
    struct statx st;
    *f = nullptr;
    int fd = open_regular(name, O_RDONLY, &st);
    if (fd < 0 && errno == ENOENT)
        return exit_ok;
    if (fd < 0)
        return errno == ELOOP ? fail(exit_no_counter, "a link, not followed")
                              : fail(exit_no_counter, "cannot be read", errno);
    if (!S_ISREG(st.stx_mode)) {
        (void)close(fd);
        return fail(exit_no_counter, "not a regular file");
    }
    if (!(*f = fdopen(fd, "rb"))) {
        (void)close(fd);
        return fail(exit_os_error, strerror(errno));
    }
    return exit_ok;
}

int create_file(const char *name, FILE *like, FILE **f)
{
    int fd = openat(dir_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return errno == EEXIST ? name_taken : fail(exit_cannot_replace, strerror(errno));
    int status =
        carry_owner_and_mode(fd, counter_st.stx_mode & 07777, true) == 0
            ? exit_ok
            : fail(exit_cannot_replace, "cannot keep its owner, group and permissions", errno);
    if (!status)
        status = carry_attributes(fd, fileno(like));
    if (!status && !(*f = fdopen(fd, "wb")))
        status = fail(exit_os_error, strerror(errno));
    if (status) {
        (void)close(fd);
        (void)unlinkat(dir_fd, name, 0);
    }
    return status;
}

// An SMB client that reconnected meanwhile may have lost the new file's
// handle as well as the lock: then the run starts again.
int sync_file(FILE *f)
{
    if (fflush(f) == 0 && fsync_when_free(fileno(f)) == 0)
        return 0;
    return reconnected() ? lock_lost : -1;
}

static int lost_lock()
{
    return fail(exit_write_failed,
                "the lock may have been lost while the run went on (the file server dropped "
                "it or was connected to anew, or the lock file was removed): another station "
                "may have read the same address, so this one must not be used");
}

// After the rename on a share: the counter is still this run's file, the
// lock file still under its name, and on NFS its lock taken once more
// without waiting, which a server that dropped it refuses. An SMB server
// refuses a second lock on the same handle whatever became of the first,
// so there the client's count of reconnects tells instead. A station that
// took the lock while this one still thought it held it shows in one of
// them.
static int check_after_rename(FILE *written)
{
    struct flock range = byte_at(lock_file_byte, F_WRLCK);
    bool lock_held = on_smb ? !reconnected() : fcntl(lock_fd, set_lock, &range) == 0;
    if (is_named(fileno(written), counter) && lock_held && is_named(lock_fd, lock_name))
        return exit_ok;
    return lost_lock();
}

// On a share, a run whose lock file was deleted while it held it, or whose
// SMB client reconnected, may no longer be alone; on a local disk the
// counter's own lock still keeps it so. One whose counter was replaced all
// the same, as when a file server dropped its lock, must not overwrite
// what another run wrote. A rename cut short by a reconnect may have been
// done or not, under the lock or not: its address is not handed out. A
// rename refused for a reason that will not pass is reported as such.
int replace_counter(FILE *read, FILE *written, const char *temp)
{
    if (on_share && (!is_named(lock_fd, lock_name) || reconnected())) {
        (void)fclose(read);
        return lock_lost;
    }
    FILE *held = read;
    if (on_share) {
        (void)fclose(held);
        held = nullptr;
    }
    int status = exit_ok;
    if (!names(counter, counter_st))
        status = fail(exit_write_failed, "was replaced while this run held the lock; the "
                                         "address is not handed out");
    else if (renameat(dir_fd, temp, dir_fd, counter) != 0)
        status = reconnected() || (on_smb && errno == EAGAIN) ? lost_lock()
                 : errno == EPERM || errno == EBUSY || errno == EXDEV
                     ? fail(exit_cannot_replace, "cannot be replaced", errno)
                 : errno == ENOENT
                     ? fail(exit_write_failed, "its temporary file was removed by a run that took "
                                               "the lock meanwhile; the address is not handed out")
                     : exit_write_failed;
    else if (on_share)
        status = check_after_rename(written);
    if (held)
        (void)fclose(held);
    return status;
}

int remove_file(const char *name)
{
    return unlinkat(dir_fd, name, 0);
}

static bool is_temp_name(const char *name, const char *temp, size_t stem)
{
    if (strlen(name) != stem + 6 || strncmp(name, temp, stem) != 0)
        return false;
    for (const char *c = name + stem; *c; ++c)
        if (!((*c >= 'A' && *c <= 'Z') || (*c >= 'a' && *c <= 'z') || (*c >= '0' && *c <= '9')))
            return false;
    return true;
}

// Whether the directory changed after the counter was last replaced, as a
// file that a run made and left behind when it died changes it.
static bool changed_since_replaced()
{
    const struct statx_timestamp &dir = dir_st.stx_mtime, &replaced = counter_st.stx_ctime;
    return dir.tv_sec != replaced.tv_sec ? dir.tv_sec > replaced.tv_sec
                                         : dir.tv_nsec > replaced.tv_nsec;
}

// Read straight from the directory's descriptor, whose position nothing
// else uses, with no stream to allocate. On a share, where a listing is a
// call to the server, only a directory changed since the counter was
// replaced is listed: its status is fresh from the server there.
void remove_temp_files(const char *temp)
{
    alignas(struct dirent64) char entries[4096];
    size_t stem = strlen(temp) - 6;
    if ((on_share && !changed_since_replaced()) || lseek(dir_fd, 0, SEEK_SET) != 0)
        return;
    for (ssize_t n; (n = getdents64(dir_fd, entries, sizeof entries)) > 0;)
        for (ssize_t at = 0; at < n;) {
            const auto *entry = reinterpret_cast<const struct dirent64 *>(entries + at);
            if (entry->d_type != DT_DIR && is_temp_name(entry->d_name, temp, stem))
                (void)unlinkat(dir_fd, entry->d_name, 0);
            at += entry->d_reclen;
        }
}

// The directory's sync makes the rename durable. A file system that shut
// down in between (XFS, on a failing disk) may still report that sync as
// done, with the rename lost; asked about the replacement after it, it
// answers with an error, at no cost of a further sync.
int sync_replacement(FILE *written)
{
    struct statx st;
    bool synced = fsync_when_free(dir_fd) == 0 && stat_fd(fileno(written), &st) == 0;
    return fclose(written) == 0 && synced ? 0 : -1;
}

// SIGXFSZ is ignored outright, so that a file-size limit fails the write,
// which the run reports and cleans up after, instead of killing it.
void hold_signals(bool hold)
{
    static sigset_t before;
    if (!hold) {
        (void)sigprocmask(SIG_SETMASK, &before, nullptr);
        return;
    }
    (void)signal(SIGXFSZ, SIG_IGN);
    sigset_t all;
    sigfillset(&all);
    (void)sigprocmask(SIG_BLOCK, &all, &before);
}

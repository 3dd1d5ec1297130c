// POSIX side: opening the counter, the rename, the syncs, the clean-up.
#include "macinc.h"
#include "platform.h"
#include "posix.h"
#include "posix_files.h"
#include "posix_locks.h"
#include "posix_names.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

// The counter read and its replacement, as open_counter and create_file
// open them, for the calls that need their descriptors.
static int read_fd = -1, written_fd = -1;
// The replacement as made, for the check by name after the rename on SMB,
// where the server's answer at its creation stays that file's.
static struct statx written_st;

// The end of the block is read only up to this size: an address with room
// for blanks, a mark and line ends, and no scan of a large file under the
// lock.
static const off_t largest_beside = 256;

// Opens name with O_NONBLOCK, so that no FIFO or device swapped in can
// stall the run, and a lease that another program holds is broken rather
// than waited on blindly: the open is tried again while the holder lets
// go (for wait_ms), as it is while an SMB client reconnects. The flag is
// then cleared, and the file's status given in *st.
static int open_regular(const char *name, int flags, struct statx *st, long wait_ms = 30000)
{
    int fd = when_free(
        [=] { return openat(found.dir_fd, name, flags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC); },
        wait_ms);
    if (fd < 0)
        return -1;
    int was = fcntl(fd, F_GETFL);
    if (stat_held(fd, st) != 0 || was < 0 || fcntl(fd, F_SETFL, was & ~O_NONBLOCK) != 0) {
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
// lock file, the run waited for that one and opens the new counter. A
// read lock that another program holds on the counter is no reason to
// wait: the run then goes by the lock file alone, as on a share.
int open_counter(FILE **f)
{
    // An SMB client asks the server for the name itself at every open.
    if (found.on_share && !found.on_smb)
        (void)statx(found.dir_fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_BASIC_STATS,
                    &found.dir_st);
    for (int tries = 0; tries < 100; ++tries) {
        int fd = open_regular(found.name, found.on_share ? O_RDONLY : O_RDWR, &found.counter_st);
        if (fd < 0 && errno == EISDIR)
            return fail(exit_no_counter, "not a regular file");
        // The SMB client gave this run a handle of a file that the name no
        // longer has (stat_held): what it would read is an address of before.
        if (fd < 0 && errno == ESTALE && found.on_smb)
            return fail(exit_write_failed, replaced_meanwhile);
        if (fd < 0) {
            bool refused = errno == EACCES || errno == EPERM || errno == EROFS;
            return refused ? fail(exit_cannot_replace, "cannot be replaced", errno)
                           : fail(exit_no_counter, strerror(errno));
        }
        int status = check_counter(found.counter_st);
        if (!status)
            status = lock_counter_file(fd);
        if (status) {
            (void)close(fd);
            return status;
        }
        if (counter_is_locked() && !is_named(fd, found.name)) {
            (void)close(fd);
            continue;
        }
        match_lock_file(fd);
        if (!(*f = fdopen(read_fd = fd, "rb"))) {
            (void)close(fd);
            return fail(exit_os_error, strerror(errno));
        }
        return exit_ok;
    }
    return fail(exit_os_error, "keeps being replaced; not locked");
}

// The end of the block must be a trusted user's, and small: it is asked of
// the name before it is opened, so that no stranger's lease holds the run
// up, and again of the file opened; a lease of a trusted user is waited
// for as long as a reader's lock.
static int check_beside(const struct statx &st)
{
    if (S_ISLNK(st.stx_mode))
        return fail(exit_no_counter, "a link, not followed");
    if (!S_ISREG(st.stx_mode))
        return fail(exit_no_counter, "not a regular file");
    if (const char *why = distrusted(st))
        return fail(exit_cannot_replace, why);
    if (st.stx_size > largest_beside)
        return fail(exit_bad_address, "larger than any address file, so not read");
    return exit_ok;
}

int open_beside(const char *name, FILE **f)
{
    struct statx st;
    *f = nullptr;
    if (statx(found.dir_fd, name, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &st) != 0)
        return errno == ENOENT ? exit_ok : fail(exit_no_counter, "cannot be read", errno);
    if (int status = check_beside(st))
        return status;
    int fd = open_regular(name, O_RDONLY, &st, 5000);
    if (fd < 0 && errno == ENOENT)
        return exit_ok;
    if (fd < 0)
        return errno == ELOOP ? fail(exit_no_counter, "a link, not followed")
                              : fail(exit_no_counter, "cannot be read", errno);
    int status = check_beside(st);
    if (!status && !(*f = fdopen(fd, "rb")))
        status = fail(exit_os_error, strerror(errno));
    if (status)
        (void)close(fd);
    return status;
}

// The new file is made with no access at all, and gets the counter's
// owner, then its attributes and access control list, then its bits: no
// entry inherited from a default list of the directory, nor the bits of
// another owner or group, ever let anyone else open it meanwhile.
int create_file(const char *name, FILE **f)
{
    int fd = openat(found.dir_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0 && errno == EEXIST)
        return name_taken;
    // A file server that fails for a moment is no reason to call the
    // counter one that can never be replaced.
    if (fd < 0 && (errno == EIO || errno == ETIMEDOUT || errno == ESTALE))
        return fail(exit_write_failed, "cannot make its temporary file", errno);
    if (fd < 0)
        return fail(exit_cannot_replace, strerror(errno));
    mode_t mode = found.counter_st.stx_mode & 07777;
    int status = carry_owner(fd, mode) == 0
                     ? exit_ok
                     : fail(exit_cannot_replace, "cannot keep its owner and group", errno);
    if (!status)
        status = carry_attributes(fd, read_fd);
    if (!status && carry_mode(fd, mode, true) != 0)
        status = fail(exit_cannot_replace, "cannot keep its permissions", errno);
    if (!status && found.on_smb && stat_fd(fd, &written_st) != 0)
        status = fail(exit_write_failed, "cannot make its temporary file", errno);
    if (!status && !(*f = fdopen(written_fd = fd, "wb")))
        status = fail(exit_os_error, strerror(errno));
    if (status) {
        (void)close(fd);
        (void)unlinkat(found.dir_fd, name, 0);
    }
    return status;
}

// A sync or an unlock answered with EAGAIN by an SMB client that
// reconnects is tried again, rather than turn a run that went through
// into a 255.
static int fsync_when_free(int fd)
{
    return when_free([=] { return fsync(fd); });
}

// An SMB client that reconnected meanwhile may have lost the new file's
// handle as well as the lock: then the run starts again.
int sync_file(FILE *f)
{
    if (fflush(f) == 0 && fsync_when_free(written_fd) == 0)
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
// without waiting, which a server that dropped it refuses (on SMB the
// client's reconnects tell). A station that took the lock while this one
// still thought it held it shows in one of them.
static int check_after_rename()
{
    look_again();
    bool replaced_by_this_run =
        found.on_smb ? names(found.name, written_st) : is_named(written_fd, found.name);
    if (replaced_by_this_run && lock_still_held() && lock_file_named())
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
int replace_counter(FILE *read, const char *temp)
{
    look_again();
    if (!counter_is_locked() && (!lock_file_named() || reconnected())) {
        (void)fclose(read);
        return lock_lost;
    }
    FILE *held = read;
    if (found.on_share) {
        (void)fclose(held);
        held = nullptr;
    }
    int status = exit_ok;
    if (!names(found.name, found.counter_st))
        status = fail(exit_write_failed, replaced_meanwhile);
    else if (renameat(found.dir_fd, temp, found.dir_fd, found.name) != 0)
        status = reconnected() || (found.on_smb && errno == EAGAIN) ? lost_lock()
                 : errno == EPERM || errno == EACCES || errno == EBUSY || errno == EXDEV
                     ? fail(exit_cannot_replace, "cannot be replaced", errno)
                 : errno == ENOENT
                     ? fail(exit_write_failed, "its temporary file was removed by a run that took "
                                               "the lock meanwhile; the address is not handed out")
                     : exit_write_failed;
    else if (!counter_is_locked())
        status = check_after_rename();
    if (held)
        (void)fclose(held);
    return status;
}

int remove_file(const char *name)
{
    return unlinkat(found.dir_fd, name, 0);
}

// Whether the file name in the counter's directory is certainly one that
// a dead run left: a regular file, looked at as itself, no larger than a
// counter the tool writes, of an owner a run trusts.
static bool left_by_a_run(const char *name)
{
    struct statx st;
    return is_temp_name(name) &&
           statx(found.dir_fd, name, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &st) == 0 &&
           S_ISREG(st.stx_mode) && st.stx_size < sizeof buf && trusted(st);
}

// Every run lists the directory, on a share too: a file that a run made
// before another run's later rename is left over all the same.
void remove_temp_files()
{
    each_listed([](const struct dirent64 &entry) {
        if ((entry.d_type == DT_REG || entry.d_type == DT_UNKNOWN) && left_by_a_run(entry.d_name))
            (void)unlinkat(found.dir_fd, entry.d_name, 0);
    });
}

// The directory's sync makes the rename durable. A file system that shut
// down in between (XFS, on a failing disk) may still report that sync as
// done, with the rename lost; asked about the replacement after it, it
// answers with an error, at no cost of a further sync.
int sync_replacement(FILE *written)
{
    struct statx st;
    bool synced = fsync_when_free(found.dir_fd) == 0 && stat_fd(written_fd, &st) == 0;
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
    sigset_t all; // every signal; the system leaves alone those it must
    memset(&all, 0xFF, sizeof all);
    (void)sigprocmask(SIG_BLOCK, &all, &before);
}

// POSIX side: steps 4 to 6 and 8 on the counter: opening and reading it
// and the end of its block, the temporary file, the rename and its
// checks, the clean-up, and the syncs.
#include "messages.h"
#include "platform.h"
#include "posix_base.h"
#include "posix_files.h"
#include "posix_lock_file.h"
#include "posix_locks.h"
#include "posix_names.h"
#include "posix_trust.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

// A file read to its end, as the counter and the end of its block are: a
// read shorter than asked that has come to the file's size as opened is
// its end, and no further read is made to find it. A shorter one, as a
// file system may give, is read on from.
struct reading {
    int fd;
    off_t size, taken;
    bool ended;
};

static reading start_reading(int fd, const struct statx &st)
{
    return {fd, (off_t)st.stx_size, 0, false};
}

static int read_on(reading &file, unsigned char *to, size_t size, size_t *n)
{
    *n = 0;
    if (file.ended)
        return exit_ok;
    ssize_t got = read(file.fd, to, size);
    if (got < 0)
        return fail(exit_read_error, strerror(errno));
    *n = (size_t)got;
    file.taken += got;
    file.ended = got == 0 || ((size_t)got < size && file.taken >= file.size);
    return exit_ok;
}

// The counter read, and its replacement, with the replacement's name and
// its status as made: a file keeps its number and creation time.
static reading counter;
static int written_fd = -1;
static char written_name[name_room];
static struct statx written_st;

// Opens name with O_NONBLOCK, so that no FIFO or device swapped in can
// stall the run, and a lease that another program holds is broken rather
// than waited on blindly: the open is tried again while the holder lets
// go (for wait_ms), as it is while an SMB client reconnects. The flag
// stays: it changes nothing for a regular file, the only kind read. The
// file's status is given in *st.
static int open_regular(const char *name, int flags, struct statx *st, long wait_ms = 30000)
{
    int fd = when_free(
        [=] { return openat(found.dir_fd, name, flags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC); },
        wait_ms);
    if (fd >= 0 && stat_held(fd, st) != 0) {
        close_keeping_errno(fd);
        return -1;
    }
    return fd;
}

// On a local file system the counter is opened for writing and locked:
// its lock is held until it has been replaced. Where it was replaced
// between the open and the lock, by a run that came in through another
// lock file, the run waited for that one and opens the new counter.
// Runs that arrive meanwhile open the new counter before the waiting ones
// wake, so while a lock file is deleted again and again under a busy line
// a run may lose some dozens of turns in a row, each one another run's
// address handed out; the limit only ends a counter changing without end.
enum { most_turns_lost = 1000 };

int open_counter()
{
    // An SMB client asks the server for the name itself at every open.
    if (on_nfs())
        (void)statx(found.dir_fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_BASIC_STATS,
                    &found.dir_st);
    forget_counter_attributes();
    for (int tries = 0; tries < most_turns_lost; ++tries) {
        int fd = open_regular(found.name, found.on_share ? O_RDONLY : O_RDWR, &found.counter_st);
        if (fd < 0 && errno == EISDIR)
            return fail(exit_no_counter, says::not_regular);
        // The SMB client gave this run a handle of a file that the name no
        // longer has (stat_held): what it would read is an address of before.
        if (fd < 0 && errno == ESTALE && found.on_smb)
            return fail(exit_write_failed, says::replaced_meanwhile);
        if (fd < 0) {
            bool refused = errno == EACCES || errno == EPERM || errno == EROFS;
            return refused ? fail(exit_cannot_replace, says::unreplaceable, errno)
                           : fail(exit_no_counter, strerror(errno));
        }
        int status = check_counter(found.counter_st);
        if (!status)
            status = lock_counter_file(fd);
        if (status) {
            (void)close(fd);
            return status;
        }
        if (counter_is_locked() && !is_named(fd, found.counter_st, found.name)) {
            (void)close(fd);
            continue;
        }
        counter = start_reading(fd, found.counter_st);
        match_lock_file(fd);
        return exit_ok;
    }
    return fail(exit_os_error, says::keeps_being_replaced);
}

int read_counter(unsigned char *to, size_t size, size_t *n)
{
    return read_on(counter, to, size, n);
}

// The end of the block must be a trusted user's, and small: it is asked of
// the name before it is opened, so that no stranger's lease holds the run
// up, and again of the file opened; a lease of a trusted user is waited
// for as long as a reader's lock.
static int check_block_end_file(const struct statx &st)
{
    if (S_ISLNK(st.stx_mode))
        return fail(exit_no_counter, says::a_link);
    if (!S_ISREG(st.stx_mode))
        return fail(exit_no_counter, says::not_regular);
    if (const char *why = distrusted(st))
        return fail(exit_cannot_replace, why);
    if (st.stx_size > largest_block_end)
        return fail(exit_bad_address, says::too_large);
    return exit_ok;
}

int read_block_end(const beside_names &names, unsigned char *to, size_t size, size_t *n,
                   bool *there)
{
    struct statx st;
    *n = 0;
    *there = false;
    if (statx(found.dir_fd, names.last, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &st) != 0)
        return errno == ENOENT ? exit_ok : fail(exit_no_counter, says::unreadable, errno);
    if (int status = check_block_end_file(st))
        return status;
    int fd = open_regular(names.last, O_RDONLY, &st, 5000);
    if (fd < 0 && errno == ENOENT)
        return exit_ok;
    if (fd < 0)
        return errno == ELOOP ? fail(exit_no_counter, says::a_link)
                              : fail(exit_no_counter, says::unreadable, errno);
    int status = check_block_end_file(st);
    reading last = start_reading(fd, st);
    for (size_t got; !status && !last.ended && *n < size; *n += got)
        status = read_on(last, to + *n, size - *n, &got);
    (void)close(fd);
    *there = !status;
    return status;
}

static void remove_written()
{
    (void)close(written_fd);
    (void)unlinkat(found.dir_fd, written_name, 0);
}

// The new file is made with no access at all, and gets the counter's
// owner, then its attributes and access control list, then its bits: no
// entry inherited from a default list of the directory, nor the bits of
// another owner or group, ever let anyone else open it meanwhile.
static int create_temp(const beside_names &names)
{
    static uintptr_t draws;
    int fd = -1;
    for (int tries = 0; fd < 0 && tries < most_tries; ++tries) {
        draw_temp_name(names, written_name, &draws);
        fd = openat(found.dir_fd, written_name,
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    // A file server that fails for a moment is no reason to call the
    // counter one that can never be replaced.
    if (fd < 0 && (errno == EIO || errno == ETIMEDOUT || errno == ESTALE))
        return fail(exit_write_failed, says::no_temp_file, errno);
    if (fd < 0)
        return fail(exit_cannot_replace, strerror(errno));
    written_fd = fd;
    mode_t mode = found.counter_st.stx_mode & 07777;
    int status = carry_owner(fd, mode, &written_st) == 0
                     ? exit_ok
                     : fail(exit_cannot_replace, "cannot keep its owner and group", errno);
    if (!status)
        status = carry_attributes(fd, counter.fd, &written_st);
    if (!status && carry_mode(fd, mode, true, written_st) != 0)
        status = fail(exit_cannot_replace, "cannot keep its permissions", errno);
    if (status)
        remove_written();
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
int write_temp_file(const beside_names &names, const unsigned char *text, size_t n)
{
    if (int status = create_temp(names)) {
        (void)close(counter.fd);
        return status;
    }
    if (write(written_fd, text, n) == (ssize_t)n && fsync_when_free(written_fd) == 0)
        return exit_ok;
    int status = reconnected() ? (int)start_again : (int)exit_write_failed;
    remove_written();
    (void)close(counter.fd);
    return status;
}

static int lock_may_be_lost()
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
    if (is_named(written_fd, written_st, found.name) && lock_still_held() && lock_file_named())
        return exit_ok;
    return lock_may_be_lost();
}

static int rename_over_counter()
{
    if (!names(found.name, found.counter_st))
        return fail(exit_write_failed, says::replaced_meanwhile);
    if (renameat(found.dir_fd, written_name, found.dir_fd, found.name) == 0)
        return counter_is_locked() ? exit_ok : check_after_rename();
    if (reconnected() || (found.on_smb && errno == EAGAIN))
        return lock_may_be_lost();
    if (errno == EPERM || errno == EACCES || errno == EBUSY || errno == EXDEV)
        return fail(exit_cannot_replace, says::unreplaceable, errno);
    if (errno == ENOENT)
        return fail(exit_write_failed, "its temporary file was removed by a run that took the "
                                       "lock meanwhile; the address is not handed out");
    return exit_write_failed;
}

// On a share, a run whose lock file was deleted while it held it, or whose
// SMB client reconnected, may no longer be alone; on a local disk the
// counter's own lock still keeps it so. One whose counter was replaced all
// the same, as when a file server dropped its lock, must not overwrite
// what another run wrote. A rename cut short by a reconnect may have been
// done or not, under the lock or not: its address is not handed out. A
// rename refused for a reason that will not pass is reported as such. On a
// share the counter is closed before the rename: a file held open there is
// renamed aside by NFS, and makes an SMB server refuse the rename.
int replace_counter()
{
    look_again();
    if (!counter_is_locked() && (!lock_file_named() || reconnected())) {
        (void)close(counter.fd);
        remove_written();
        return start_again;
    }
    // On a local disk the counter stays open, and locked, until the run
    // ends: once replaced, it is a file that no name leads to.
    if (found.on_share)
        (void)close(counter.fd);
    int status = rename_over_counter();
    // After a rename that went through, the name is gone already.
    if (status)
        remove_written();
    return status;
}

// Whether the file name in the counter's directory is certainly one that
// a dead run left: a regular file, looked at as itself, no larger than a
// counter the tool writes, of an owner a run trusts.
static bool left_by_a_run(const beside_names &names, const char *name)
{
    struct statx st;
    return is_temp_name(names, name) &&
           statx(found.dir_fd, name, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &st) == 0 &&
           S_ISREG(st.stx_mode) && st.stx_size < token_room && trusted(st);
}

// Every run lists the directory, on a share too: a file that a run made
// before another run's later rename is left over all the same.
void remove_temp_files(const beside_names &names)
{
    each_listed([&](const struct dirent64 &entry) {
        if ((entry.d_type == DT_REG || entry.d_type == DT_UNKNOWN) &&
            left_by_a_run(names, entry.d_name))
            (void)unlinkat(found.dir_fd, entry.d_name, 0);
    });
}

// The directory's sync makes the rename durable. A file system that shut
// down in between (XFS, on a failing disk) may still report that sync as
// done, with the rename lost; asked about the replacement after it, it
// answers with an error, at no cost of a further sync.
int sync_replacement()
{
    struct statx st;
    bool synced = fsync_when_free(found.dir_fd) == 0 && stat_fd(written_fd, &st) == 0;
    return close(written_fd) == 0 && synced ? exit_ok : exit_write_failed;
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
    // Every signal, filled in place rather than by sigfillset: one C
    // library function less to bind (beside_names says why that counts).
    // The system leaves alone those it must.
    sigset_t all;
    memset(&all, 0xFF, sizeof all);
    (void)sigprocmask(SIG_BLOCK, &all, &before);
}

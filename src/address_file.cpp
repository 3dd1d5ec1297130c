// MAC.DAT's steps: reading the address and putting the next in its place.
// The file always holds either the old address or the new one, and
// overlapping runs, on one machine or several sharing a folder, take turns.
//
// A run goes through these steps, in this order:
//
//  1. Find the counter: follow MAC.DAT to the file it finally names, taking
//     only links whose owner may be trusted with it, and open that file's
//     directory once. Every later step works by name in that directory, so
//     a link or directory swapped meanwhile cannot send the run elsewhere.
//  2. Refuse up front, before any file is made, what could never be
//     advanced: a missing or unreadable counter, one that may not be
//     replaced, a directory that cannot be synced, or a share mounted so
//     that locks stay on the client (or, on SMB, without the server's file
//     numbers, which the checks by name need). These checks look at names,
//     not at files held open, because on a file share another station's
//     rename makes a held handle stale; what counts is checked again on
//     what step 4 opens. On a share a counter missing for a moment, while
//     another station replaces it, is looked for again, and let pass once
//     found: step 4 refuses it if it is still missing.
//  3. Lock: open (or create) <counter>.lock beside the counter, never
//     through a link, and wait for a write lock on it. File servers pass
//     such locks on, so this keeps stations on other machines out too. An
//     existing lock file is used only if it is what a run makes (empty or
//     holding step 7's record, one link, of a user the run trusts with the
//     counter), since anyone else could hold the line with it. A run waits
//     for another run's lock, but only a few seconds for a read lock, which
//     only another program takes. On NFS the lock file is then synced,
//     which takes a write error the client kept from an earlier run's
//     record (step 7).
//  4. Read the lock file's record, then <counter>.last, if it is there and
//     trusted as the lock file is, then open and read the counter, now
//     that no run that plays by the lock file can replace it, so that each
//     run reads what the run before it wrote; the end of the block comes
//     first, so that a refused one tells nothing of the counter. Once the
//     counter is open (and locked, where it is), and before it is read,
//     remove what dead runs left: temporary files, which only a run that
//     holds the lock makes, so that a rename that a file server still
//     holds for a run that was cut off finds nothing to put in place. On
//     NFS the directory is refreshed first, so that the name is not taken
//     from a cache of before another station's rename (an SMB client asks
//     the server for the name at every open). On a local file system the counter
//     itself is also write-locked, and held so until step 6: every run
//     that replaces the counter then holds the lock of the very file it
//     replaces, and one that came in through a deleted or replaced lock
//     file still waits its turn and rereads. The counter's lock is only
//     ever waited for while the lock file's is held, and dropped before
//     the lock file's is waited for again, so two runs never wait on each
//     other. A read lock on the counter, which anyone who may read it can
//     take, is not waited for: the run then goes by the lock file alone,
//     as on a share. A counter behind the address that the lock file
//     keeps (step 7), by a few runs and written shortly before that
//     record, was put back by a rename that a file server carried out
//     late, after the run that asked for it was cut off and later runs had
//     gone on: the run goes on from the record. Any other counter behind
//     it is refused, since only a person can tell what it means. Then
//     refuse an address past the end of the block.
//  5. Write the next address into a new temporary file
//     <counter>.macinc-XXXXXX.tmp beside it, and sync it, so that the new
//     content is on disk before any name points at it. It is made with no
//     access, then given the counter's owner, attributes and permissions
//     in that order, so that nobody gains access to it on the way. Signals
//     that would end the run wait from here until step 6 is done or the
//     temporary file is removed again.
//  6. Rename the temporary file over the counter, an atomic step: a reader
//     or a crash sees the old address or the new, never a partial one.
//     Just before, make sure the counter is still the file read.
//     a. Where the counter is locked (a local disk, no reader's lock), its
//        lock keeps out a run that came in through a removed lock file;
//        starting again would only starve the runs while someone deletes
//        the lock file in a loop.
//     b. Where it is not (a file share, a reader's lock), make sure the
//        lock file is still the one locked, and on SMB that the client has
//        not reconnected to its server since the lock was asked for (it
//        asks for its locks again then, and another station may have got
//        one first): either way another run may have come in, so this run
//        removes its temporary file and starts again at step 3, having
//        handed out nothing (at most 100 times). On a share the counter is
//        closed before the rename, since a file held open there is first
//        renamed aside by NFS and makes an SMB server refuse the rename.
//        After it the run checks the lock file's name again, and on NFS
//        takes its lock once more without waiting, on SMB looks again at
//        the client's reconnects: a lock that the server dropped
//        meanwhile, or a lock file removed, means another run may have read
//        the same address, so the run ends with 255 and a message, and
//        hands out nothing. A check of a name against a file held asks the
//        server for the name once: on NFS the client then compares the
//        files' handles; on SMB the name is found in the directory's
//        listing (the client answers a query by name through the run's own
//        handle, the listing is the server's), against what the server
//        said of the handle when the file was opened, and one listing
//        serves the checks of one step.
//  7. Record the address put in place in the lock file, for the next run's
//     step 4, and unlock: the next run may go on while this one syncs. An
//     NFS client writes the record at the close, and fails it where it
//     lost the lock meanwhile: 255 with a message, the address skipped.
//  8. Sync the directory, and the replacement once more, so that the rename
//     itself survives a power loss and a file system that failed after it
//     is noticed; only then is the run a success. If this fails, the new
//     address is in place but not known to be durable: status 255, and the
//     address is skipped rather than handed out twice.
//
// A failure in steps 5 and 6 removes the temporary file and leaves the old
// address; nothing is ever left behind but the counter and its lock file.
#include "macinc.h"
#include "platform.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <numeric>

// A name that nobody gives a file by hand, so that the clean-up of dead
// runs' files can never take one of somebody else's.
static const char temp_suffix[] = ".macinc-XXXXXX.tmp";
static const size_t temp_random = 6, temp_random_at = 8; // the X's, within temp_suffix

// The longest name of a file: 255 UTF-16 units on Windows, 3 bytes each.
static const size_t longest_name = size_t{3} * 255;
static char lock_name[longest_name + sizeof temp_suffix]; // <counter>.lock
static char last_name[sizeof lock_name];                  // <counter>.last
static char temp_name[sizeof lock_name]; // <counter> and temp_suffix, its X's chosen per try

static bool is_space(int c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

static bool is_hex_digit(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

static const size_t field_size = 12; // the counter field: buf[0] to buf[11]

// A file's bytes, read a piece at a time; the first shows any byte-order mark.
struct file_bytes {
    FILE *from;
    unsigned char piece[64];
    size_t size, next;
};

static int next_byte(file_bytes &in)
{
    if (in.next == in.size) {
        in.size = fread(in.piece, 1, sizeof in.piece, in.from);
        in.next = 0;
    }
    return in.next < in.size ? in.piece[in.next++] : EOF;
}

// Notepad's "UTF-8 with BOM", and the start of UTF-16 text, little or big
// endian, which is what Windows PowerShell 5.1 writes with ">".
static bool starts_with_utf8_mark(const file_bytes &in)
{
    return in.size >= 3 && in.piece[0] == 0xEF && in.piece[1] == 0xBB && in.piece[2] == 0xBF;
}

static bool starts_with_utf16_mark(const file_bytes &in)
{
    return in.size >= 2 && ((in.piece[0] == 0xFF && in.piece[1] == 0xFE) ||
                            (in.piece[0] == 0xFE && in.piece[1] == 0xFF));
}

// DOS text rules: carriage returns are dropped, Ctrl-Z ends the text, and
// the first whitespace-delimited token goes into to, its length into n.
// Reading stops as soon as the token no longer fits, so any file takes
// bounded memory.
static int take_token(file_bytes &in, unsigned char (&to)[sizeof buf], size_t &n)
{
    int c;
    while ((c = next_byte(in)) != EOF && c != 26) {
        if (c == '\r')
            continue;
        if (is_space(c)) {
            if (n > 0)
                return exit_ok;
            continue;
        }
        if (c == 0)
            return fail(exit_bad_address, "zero byte in the address");
        if (n == sizeof to - 1)
            return fail(exit_bad_address, "address longer than 19 characters");
        to[n++] = (unsigned char)c;
    }
    return ferror(in.from) ? fail(exit_read_error, strerror(errno)) : exit_ok;
}

// Names the token on one line: printable ASCII as it is, any other byte,
// and the backslash itself, as \xHH, so that the line shows what the file
// holds and no control byte reaches the terminal.
static int refuse_token(const unsigned char *token, size_t n)
{
    static const char not_hex[] = "not a twelve-digit hexadecimal address: ";
    char shown[4 * sizeof buf + 1];
    (void)show_bytes(shown, token, n, true);
    char reason[sizeof not_hex + sizeof shown];
    (void)snprintf(reason, sizeof reason, "%s%s", not_hex, shown);
    return fail(exit_bad_address, reason);
}

// The counter field must hold twelve hex digits, so that the increment only
// ever meets digits. Lower-case ones count as the digits they are and are
// upper-cased, as the tool always writes them; bytes behind the field are
// carried along as they are, unless exactly is asked for.
static int check_field(unsigned char *token, size_t n, bool exactly)
{
    if (n == 0)
        return fail(exit_bad_address, "no address in the file");
    bool digits = exactly ? n == field_size : n >= field_size;
    for (size_t i = 0; digits && i < field_size; ++i)
        digits = is_hex_digit(token[i]);
    if (!digits)
        return refuse_token(token, n);
    for (size_t i = 0; i < field_size; ++i)
        if (token[i] >= 'a' && token[i] <= 'f')
            token[i] -= 'a' - 'A';
    return exit_ok;
}

// A UTF-8 byte-order mark at the very start is skipped, UTF-16 text is
// refused.
int read_token(FILE *f, unsigned char (&to)[sizeof buf], bool exactly)
{
    file_bytes in = {};
    in.from = f;
    in.size = fread(in.piece, 1, sizeof in.piece, f);
    if (starts_with_utf16_mark(in))
        return fail(exit_bad_address, "UTF-16 text: save it as plain text (ANSI or UTF-8)");
    if (starts_with_utf8_mark(in))
        in.next = 3;
    size_t n = 0;
    if (int status = take_token(in, to, n))
        return status;
    return check_field(to, n, exactly);
}

static bool with_suffix(char (&to)[sizeof lock_name], const char *name, const char *suffix)
{
    size_t len = strlen(name), suffix_size = strlen(suffix) + 1;
    if (len + suffix_size > sizeof to)
        return false;
    // NOLINTNEXTLINE(bugprone-not-null-terminated-result): the suffix brings the end
    memcpy(to, name, len);
    memcpy(to + len, suffix, suffix_size);
    return true;
}

static int find_once()
{
    const char *counter;
    if (lock_name[0])
        return exit_ok;
    if (int status = find_counter(counter_name, &counter))
        return status;
    if (!with_suffix(lock_name, counter, ".lock") || !with_suffix(last_name, counter, ".last") ||
        !with_suffix(temp_name, counter, temp_suffix))
        return fail(exit_os_error, strerror(ENAMETOOLONG));
    return exit_ok;
}

// The twelve upper-case digits of a checked field as a number.
static uint64_t value_of(const unsigned char *field)
{
    uint64_t value = 0;
    for (size_t i = 0; i < field_size; ++i)
        value = value << 4 | (uint64_t)(field[i] <= '9' ? field[i] - '0' : field[i] - 'A' + 10);
    return value;
}

// A counter without <counter>.last runs on to FFFFFFFFFFFF and wraps. With
// one, the address it holds is the last handed out, so that a line never
// runs into addresses that belong to another line or another company. It
// is read before the counter, so that a refused .last tells nothing of
// the counter, and its end is kept in last, all zero bytes where there is
// none.
static unsigned char last[sizeof buf];

static int read_block_end()
{
    FILE *f;
    memset(last, 0, sizeof last);
    file_name = last_name; // what is wrong with it is said of it
    int status = open_beside(last_name, &f);
    if (!status && f) {
        status = read_token(f, last, true);
        (void)fclose(f);
    }
    file_name = counter_name;
    return status;
}

// The last address put in place, as the lock file keeps it; all zero bytes
// where it keeps none (a new lock file, or the zeros a crash may leave).
static unsigned char last_put[sizeof buf];

static int read_last_put()
{
    unsigned char record[lock_record_size + 1];
    memset(last_put, 0, sizeof last_put);
    long n = read_lock_file(record, sizeof record);
    if (n < 0 && errno == EIO) {
        // A share's client fails the lock file so where it lost the lock.
        char reason[256 + sizeof lock_name];
        (void)snprintf(reason, sizeof reason,
                       "%s cannot be read, as where a share's client lost its lock on it (the "
                       "link to the file server down longer than the lease): no address was "
                       "read; run again, and should it fail so again on a share, mount the "
                       "share anew on this station",
                       lock_name);
        return fail(exit_os_error, reason, EIO);
    }
    if (n < 0)
        return fail(exit_os_error, lock_name, errno);
    bool zeros = std::all_of(record, record + n, [](unsigned char c) { return c == 0; });
    bool digits = n == lock_record_size && memcmp(record + field_size, "\r\n", 2) == 0 &&
                  std::all_of(record, record + field_size, [](unsigned char c) {
                      return is_hex_digit(c) && !(c >= 'a'); // as the record is written
                  });
    if (digits)
        memcpy(last_put, record, field_size);
    else if (!zeros)
        return refuse_lock_file(lock_name, not_a_lock_record);
    return exit_ok;
}

// A counter behind the last address put in place is one of two things.
// A file server's late rename, for a run that was cut off, puts back a
// counter that run wrote shortly before: a server holds a rename while it
// breaks another client's lease, 35 s at the most (Windows and samba), and
// only the runs that fit into that time go on meanwhile. Its address was
// handed out already, so the run goes on from the record. Anything else
// is an operator's doing (a new block moved in, a backup put back, the
// file written by hand), or a record that somebody planted: the run hands
// out nothing until a person has settled it. A record that would wrap the
// counter is never gone on from. Times may be whole seconds on a share,
// so a counter of the record's own second counts as written before it.
static const uint64_t late_rename_most_behind = 4096;
static const long long late_rename_most_ns = 60'000'000'000;

static int catch_put_back()
{
    if (!last_put[0])
        return exit_ok;
    uint64_t counter = value_of(buf), record = value_of(last_put);
    if (counter >= record)
        return exit_ok;
    long long age_ns = counter_written_before_lock_file_ns();
    char reason[320 + 2 * sizeof lock_name];
    if (record - counter <= late_rename_most_behind && age_ns >= 0 &&
        age_ns <= late_rename_most_ns && record != 0xFFFFFFFFFFFF) {
        (void)snprintf(reason, sizeof reason,
                       "was put back to %.12s behind %.12s, the last address put in place; going "
                       "on from %.12s",
                       buf, last_put, last_put);
        (void)fail(exit_ok, reason);
        memcpy(buf, last_put, field_size);
        return exit_ok;
    }
    (void)snprintf(reason, sizeof reason,
                   "holds %.12s, behind %.12s, the last address put in place as %s records "
                   "it: if the counter was put back by mistake, put %.12s back; if the set-back "
                   "is meant (a new block, boards scrapped) or %.12s was never handed out here, "
                   "remove %s while no run is going on",
                   buf, last_put, lock_name, last_put, last_put, lock_name);
    return fail(exit_cannot_replace, reason);
}

static int check_block_end()
{
    if (!last[0] || value_of(buf) < value_of(last))
        return exit_ok;
    char reason[64];
    (void)snprintf(reason, sizeof reason, "the block ends at %.12s", last);
    return fail(exit_block_used_up, reason);
}

// Steps 1 to 4; from step 3 on again when a run starts anew.
int read_address()
{
    static int starts;
    if (int status = find_once())
        return status;
    if (++starts > 100)
        return fail(exit_os_error, "the lock file keeps being deleted; not locked");
    if (int status = lock_counter(lock_name))
        return status;
    int status = read_last_put();
    if (!status)
        status = read_block_end();
    if (!status)
        status = open_counter(&fi);
    if (!status) {
        remove_temp_files();
        memset(buf, 0, sizeof buf);
        status = read_token(fi, buf);
    }
    if (!status)
        status = catch_put_back();
    if (!status)
        status = check_block_end();
    if (status)
        give_up_lock();
    return status;
}

static bool is_letter_or_digit(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool is_temp_name(const char *name)
{
    size_t len = strlen(temp_name), random_at = len - (sizeof temp_suffix - 1) + temp_random_at;
    if (strlen(name) != len)
        return false;
    for (size_t i = 0; i < len; ++i) {
        bool random = i >= random_at && i < random_at + temp_random;
        if (random ? !is_letter_or_digit(name[i]) : name[i] != temp_name[i])
            return false;
    }
    return true;
}

// Only runs that died leave temporary files, and runs take turns, so a
// name in use is rare: the next of a few random names will do, drawn from
// the address and where the stack lies, which costs no call at all.
const char *new_temp_name()
{
    static const char chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static uintptr_t state;
    char *suffix = temp_name + strlen(temp_name) - (sizeof temp_suffix - 1) + temp_random_at;
    state = std::accumulate(buf, buf + sizeof buf, state ^ reinterpret_cast<uintptr_t>(&suffix),
                            [](uintptr_t hash, unsigned char c) { return hash * 31 + c; });
    for (size_t i = 0; i < temp_random; ++i) {
        state = state * 6364136223846793005u + 1442695040888963407u;
        suffix[i] = chars[(state >> 33) % (sizeof chars - 1)];
    }
    return temp_name;
}

static int create_temp()
{
    for (int tries = 0; tries < 100; ++tries) {
        int created = create_file(new_temp_name(), &fo);
        if (created != name_taken)
            return created;
    }
    return fail(exit_cannot_replace, strerror(EEXIST));
}

// Step 7's record. Should it fail, the counter is in place all the same;
// the record left is one of before, which catches less but never refuses.
static void record_put()
{
    unsigned char record[lock_record_size];
    memcpy(record, buf, field_size);
    record[field_size] = '\r';
    record[field_size + 1] = '\n';
    (void)write_lock_file(record, sizeof record);
}

// Steps 5 to 8. Failures from the first write on are reported by the exit
// status, with a message only where another run may have had the lock.
// Returns start_again where step 6 found the lock lost.
int write_address()
{
    hold_signals(true);
    int status = create_temp();
    if (status == exit_ok) {
        int synced = fputs(reinterpret_cast<const char *>(buf), fo) >= 0 ? sync_file(fo) : -1;
        if (synced == 0) {
            status = replace_counter(fi, temp_name);
        } else {
            (void)fclose(fi);
            status = synced == lock_lost ? synced : exit_write_failed;
        }
        if (status != exit_ok) {
            (void)fclose(fo);
            remove_file(temp_name);
        }
    }
    hold_signals(false);
    if (status == lock_lost) {
        (void)unlock_counter();
        return start_again;
    }
    if (status != exit_ok)
        return status;
    record_put();
    bool unlocked = unlock_counter() == exit_ok;
    return sync_replacement(fo) == 0 && unlocked ? exit_ok : exit_write_failed;
}

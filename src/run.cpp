// One run: read the address in MAC.DAT, add one, put the next in its
// place. The file always holds either the old address or the new one, and
// overlapping runs, on one machine or several sharing a folder, take
// turns. Arguments are ignored. The longer why of each step is in
// docs/design.md, under the step's number.
//
//  1. Find the counter through trusted links only, and hold its directory:
//     later steps work by name in it, so a swapped link cannot redirect.
//     Closed standard descriptors are filled first, so no file takes one.
//  2. Refuse what could never be advanced, before anything is made: also
//     a share whose locks stay on the client, or an SMB share without the
//     server's file numbers or leases, which the later checks need.
//  3. Lock the lock file beside the counter: file servers pass such locks
//     on, so stations on other machines take turns too. On SMB the
//     client's reconnects are counted first (one may drop the lock); a
//     lock file replaced meanwhile is opened again; on NFS a probe file
//     shows the user a squashing server makes files as.
//  4. Read the lock file's record and the block's end, open the counter
//     (locking it too on a local disk), remove dead runs' files and read
//     it: each run reads what the run before it wrote, and a late rename
//     finds nothing to put in place. A counter behind the record is gone
//     on from only as a server's late rename; one at the block's end is
//     refused.
//  5. Write the next address into a new temporary file and sync it, so
//     that the content is on disk before any name points at it; a sync
//     that an SMB reconnect cut short starts the run again at step 3.
//  6. Rename it over the counter, an atomic step, once sure that the
//     counter is still the file read and, where it may not be, the lock
//     still held; a lost lock starts the run again at step 3.
//  7. Record the address in the lock file and unlock, so that the next
//     run notices a counter put back behind it, and may go on.
//  8. Sync the directory and look at the replacement once more (no second
//     sync), so that the rename survives a power loss and a failed file
//     system shows.
//
// A failure in steps 5 and 6 removes the temporary file and leaves the old
// address; nothing is ever left behind but the counter and its lock file.
// From step 5 on, failures are reported by the exit status, with a message
// only where another run may have had the lock.
#include "beside.h"
#include "counter_text.h"
#include "messages.h"
#include "platform.h"

#include <cerrno>
#include <cstring>

static const char counter_name[] = "MAC.DAT";

// How often a run whose lock was lost starts again, before it gives up.
enum { most_starts = 100 };

static beside_names names;
static unsigned char address[token_room];  // the counter's token, then the next
static unsigned char last[token_room];     // the end of the block, or zero bytes
static unsigned char last_put[token_room]; // the lock file's record, or zero bytes

// Step 4: the record, the block's end, then the counter. The end of the
// block comes first, so that a refused one tells nothing of the counter.
static int read_record()
{
    unsigned char record[lock_record_size + 1];
    size_t n;
    if (int status = read_lock_record(record, sizeof record, &n))
        return status;
    return take_lock_record(record, n, last_put, names.lock);
}

static int read_last()
{
    unsigned char text[largest_block_end + 1];
    size_t n;
    bool there;
    memset(last, 0, sizeof last);
    file_name = names.last; // what is wrong with it is said of it
    int status = read_block_end(names, text, sizeof text, &n, &there);
    token_scan scan{last};
    if (!status && there && !(status = scan_piece(scan, text, n)))
        status = check_token(scan, true);
    file_name = counter_name;
    return status;
}

static int read_counter_text()
{
    unsigned char piece[64];
    size_t n;
    memset(address, 0, sizeof address);
    token_scan scan{address};
    do {
        if (int status = read_counter(piece, sizeof piece, &n))
            return status;
        if (int status = scan_piece(scan, piece, n))
            return status;
    } while (n > 0 && !scan.ended);
    return check_token(scan, false);
}

static int read_address()
{
    if (int status = lock_lock_file(names))
        return status;
    int status = read_record();
    if (!status)
        status = read_last();
    if (!status)
        status = open_counter();
    if (!status) {
        remove_temp_files(names);
        status = read_counter_text();
    }
    if (!status)
        status = check_put_back(address, last_put, names.lock, counter_written_before_record_ns);
    if (!status)
        status = check_block_end(address, last);
    if (status)
        roll_back();
    return status;
}

// Steps 5 and 6; start_again where the lock was lost on the way.
static int write_address()
{
    hold_signals(true);
    int status = write_temp_file(names, address, strlen(reinterpret_cast<char *>(address)));
    if (!status)
        status = replace_counter();
    hold_signals(false);
    return status;
}

// Steps 7 and 8: the address is in place, and only its durability and the
// record are left; either failing skips it rather than hand it out twice.
static int record_and_sync()
{
    unsigned char record[lock_record_size];
    make_lock_record(address, record);
    write_lock_record(record);
    bool unlocked = unlock_lock_file() == exit_ok;
    return sync_replacement() == exit_ok && unlocked ? exit_ok : exit_write_failed;
}

int main()
{
    const char *counter_in_dir;
    file_name = counter_name;
    if (int status = find_counter(counter_name, &counter_in_dir))
        return status;
    if (!name_beside(counter_in_dir, &names))
        return fail(exit_os_error, strerror(ENAMETOOLONG));
    for (int starts = 1; starts <= most_starts; ++starts) {
        if (int status = read_address())
            return status;
        increment_address(address);
        int status = write_address();
        if (status != start_again)
            return status ? status : record_and_sync();
        (void)unlock_lock_file();
    }
    return fail(exit_os_error, "the lock file keeps being deleted; not locked");
}

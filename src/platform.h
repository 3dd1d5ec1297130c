// The seam: the calls that differ between POSIX and Windows, so that the
// steps in run.cpp read the same on both. The platform side keeps the
// counter's directory, its handles and the locks as its own state for the
// one run; the run passes bytes, and all names are UTF-8 and name files in
// the counter's directory.
//
// Every call that can fail returns exit_ok, or another exit status after
// printing its reason with fail() (exit_write_failed stays silent unless
// the reason is one the user must know), or start_again where the lock may
// have been lost: the run then goes back to the lock, having handed out
// nothing. The others do what they can and say nothing, or, as
// counter_written_before_record_ns, tell what they find.
#pragma once

#include "beside.h"

#include <cstddef>

// Step 1 and 2. Follows name from the working directory to the counter,
// through links only where their owner may be trusted with it, opens the
// counter's directory for the rest of the run, and refuses what could never
// be advanced there before anything is made. Gives the counter's own name,
// without its directory, in *counter_in_dir.
int find_counter(const char *name, const char **counter_in_dir);

// Step 3. Opens the lock file, making it if need be but never through a
// link, and waits for an exclusive lock on it. An existing one is used
// only if it is a regular file of one link, of an owner that a run trusts
// with the counter, and empty or one record. The lock ends with
// unlock_lock_file, roll_back, or the process, however it ends.
int lock_lock_file(const beside_names &names);

// Step 4. Reads the lock file's bytes, at most size, into to, and their
// count into *n.
int read_lock_record(unsigned char *to, size_t size, size_t *n);
// Reads the end of the block, names.last, into to (size bytes, of which a
// file that may be read never fills all), and sets *there; only a regular
// file of one link and a trusted owner is read.
int read_block_end(const beside_names &names, unsigned char *to, size_t size, size_t *n,
                   bool *there);
// Opens the counter for reading, as bytes, and where the file system allows
// locks the counter too, until replace_counter has put its successor in
// place.
int open_counter();
// How long before the lock file's record the counter that open_counter
// opened was written, in nanoseconds: negative where it was written after
// it, and where that cannot be told.
long long counter_written_before_record_ns();
// Removes what runs that died left behind: files that is_temp_name takes,
// each a regular file no larger than a counter that the tool writes (and,
// where files have owners, of an owner a run trusts), never through a
// link. Only a run that holds the lock makes one, so one found is dead.
void remove_temp_files(const beside_names &names);
// Reads the next bytes of the counter, at most size, into to: *n is 0 at
// its end.
int read_counter(unsigned char *to, size_t size, size_t *n);

// Step 5. Makes a new temporary file of the names' pattern, with the
// permissions, owner and attributes of the counter opened, writes text
// into it and syncs it. Where it fails, the file is gone again, and on
// start_again the counter is closed too.
int write_temp_file(const beside_names &names, const unsigned char *text, size_t n);

// Step 6. Puts the temporary file in the place of the counter in one
// atomic step, once it is sure that the counter still is the file read,
// and closes the counter. Where it fails, the temporary file is gone;
// start_again, with nothing replaced, where the lock may have been lost.
int replace_counter();

// Step 7. Writes the record over the lock file's start; should that fail,
// the counter is in place all the same. Then ends the lock, as it does
// for a run that starts again.
void write_lock_record(const unsigned char (&record)[lock_record_size]);
int unlock_lock_file();

// Step 8. Makes the replacement survive a power loss, and closes it.
int sync_replacement();

// Gives up the lock of a run refused in steps 3 and 4, and removes the
// lock file if this run made it: a refused run leaves nothing behind.
void roll_back();

// While held, a signal that would end the process waits, so that a run is
// not cut off between making its temporary file and putting it in place or
// removing it; the signal takes effect when the hold ends.
void hold_signals(bool hold);

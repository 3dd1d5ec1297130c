// The seam: the calls that differ between POSIX and Windows.
// Behind it the steps in address_file.cpp read the same on both. The
// platform side keeps the counter's directory and the locks as its own
// state for the one run; all names passed here are UTF-8 and name files
// in that directory.
//
// A call that returns a status gives exit_ok, or another exit status after
// printing its reason with fail(); exit_write_failed stays silent unless
// the reason is one the user must know.
#pragma once

#include <cstdio>

// Follows name from the working directory to the counter, through links
// only where their owner may be trusted with it, and opens the counter's
// directory for the rest of the run. Refuses what could never be advanced
// there before anything is made. Stores the counter's own name, without
// its directory, in *counter_name_in_dir.
int find_counter(const char *name, const char **counter_name_in_dir);

// Opens the lock file beside the counter, creating it if need be but never
// through a link, and waits for an exclusive lock on it. An existing one
// is used only if it is a regular file of one link, of an owner that a run
// trusts with the counter, and empty or of lock_record_size bytes. The
// lock ends with unlock_counter or with the process, however it ends.
int lock_counter(const char *lock_name);

// What a run keeps in the lock file: the address it put in place, its
// twelve digits and CR LF, so that the next run notices a counter put
// back behind it. Read and written under the lock, at the file's start:
// read_lock_file returns the count read, or -1; write_lock_file 0 or -1.
enum { lock_record_size = 14 };
inline constexpr char not_a_lock_record[] =
    "holds something other than an address, so it is no lock file of macinc";
long read_lock_file(unsigned char *to, size_t n);
int write_lock_file(const unsigned char *from, size_t n);
// How long before the lock file the counter, as open_counter opened it,
// was last written, in nanoseconds: negative where it was written after
// the last run's record, and where that cannot be told.
long long counter_written_before_lock_file_ns();
int unlock_counter(); // exit_ok or exit_write_failed
// Ends the lock of a run that was refused, and removes the lock file if
// this run made it: a refused run leaves nothing behind.
void give_up_lock();

// Opens the counter for reading, under the lock, as bytes. Where the file
// system allows, the counter itself is locked too, until replace_counter
// has put its successor in place.
int open_counter(FILE **f);

// Opens name beside the counter for reading, never through a link, and
// only if it is one regular file of one link, of an owner that a run
// trusts with the counter, and small enough for an address: anyone else's
// could steer the run. Sets *f to nullptr when there is no such file.
int open_beside(const char *name, FILE **f);

// Creates name for writing, only if it does not exist yet, with the
// permissions, owner and attributes of the counter that open_counter
// opened, where they can be kept. Returns name_taken if a file of that
// name is there already.
enum { name_taken = -1 };
int create_file(const char *name, FILE **f);

// What replace_counter says of a counter that is no longer the file read.
inline constexpr char replaced_meanwhile[] =
    "was replaced while this run held the lock; the address is not handed out";

// What a step returns where the lock may be lost and the run is to start
// again at the lock, having handed out nothing.
enum { lock_lost = -2 };

// Flushes f to stable storage: 0, -1, or lock_lost where the lock may have
// been lost meanwhile, as for replace_counter.
int sync_file(FILE *f);

// Puts the file temp, which create_file made, in the place of the counter
// in one atomic step, once it is sure that the counter still is read, the
// file that was read, and closes read. The replacement stays open for
// sync_replacement. Returns lock_lost, and replaces nothing, if the lock
// file is no longer the one locked: another run may have come in through
// a new one.
int replace_counter(FILE *read, const char *temp);

int remove_file(const char *name);

// Removes what runs that died left behind: files that is_temp_name
// takes, each a regular file no larger than a counter that the tool
// writes (and, where files have owners, of an owner a run trusts), never
// through a link. Only a run that holds the lock makes one, so one found
// by the lock's holder is dead.
void remove_temp_files();

// Makes the replacement survive a power loss, and closes it: 0, or -1.
int sync_replacement(FILE *written);

// While held, a signal that would end the process waits, so that a run is
// not cut off between making its temporary file and putting it in place or
// removing it; the signal takes effect when the hold ends.
void hold_signals(bool hold);

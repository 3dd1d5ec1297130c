// The calls that differ between POSIX and Windows, so that the steps in
// address_file.cpp read the same on both. The platform side keeps the
// counter's directory and the lock as its own state for the one run; all
// names passed here are UTF-8 and name files in that directory.
//
// A call that returns a status gives exit_ok, or another exit status after
// printing its reason with fail(); exit_write_failed stays silent.
#pragma once

#include <cstdio>

// Follows name from the working directory to the counter, through links
// only where their owner may be trusted with it, and opens the counter's
// directory for the rest of the run. Refuses what could never be advanced
// there before anything is made. Stores the counter's own name, without
// its directory, in *counter_name_in_dir.
int find_counter(const char *name, const char **counter_name_in_dir);

// Opens the lock file beside the counter, creating it if need be but never
// through a link, and waits for an exclusive lock on its first byte. The
// lock ends with unlock_counter or with the process, however it ends.
int lock_counter(const char *lock_name);
int unlock_counter(); // exit_ok or exit_write_failed

// Opens the counter for reading, under the lock, as bytes.
int open_counter(FILE **f);

// Creates name for writing, only if it does not exist yet, with the
// permissions, owner and attributes of like where they can be kept.
// Returns name_taken if a file of that name is there already.
enum { name_taken = -1 };
int create_file(const char *name, FILE *like, FILE **f);

// Flushes f to stable storage: 0, or -1.
int sync_file(FILE *f);

// Puts temp in the place of the counter in one atomic step, once it is
// sure that the counter still is the file that was read, and closes read.
// Returns lock_lost, and replaces nothing, if the lock file is no longer
// the one locked: another run may have come in through a new one.
enum { lock_lost = -2 };
int replace_counter(FILE *read, const char *temp);

int remove_file(const char *name);

// Makes the replacement survive a power loss: 0, or -1.
int sync_dir();

// While held, a termination signal waits, so that a run is not cut off
// between making its temporary file and putting it in place or removing
// it; the signal takes effect when the hold ends.
void hold_signals(bool hold);

// What stands beside the counter, the same on every system: the names of
// the files a run makes or goes by, the lock file's record, the rule for a
// counter behind that record, and the end of the block.
#pragma once

#include "counter_text.h"

#include <cstddef>
#include <cstdint>

// How often a step tries again where another run or station got in
// between (a name taken, a file replaced), before the run gives up.
enum { most_tries = 100 };

// A name that nobody gives a file by hand, so that the clean-up of dead
// runs' files can never take one of somebody else's.
inline constexpr char temp_suffix[] = ".macinc-XXXXXX.tmp";
// The longest name of a file: 255 UTF-16 units on Windows, 3 bytes each.
enum : size_t { name_room = size_t{3} * 255 + sizeof temp_suffix };

// Fixed buffers rather than malloc: each distinct C library function that
// a run calls costs some 700 instructions to bind at its first call, more
// than many a step's own work, so a run calls as few as it can.
struct beside_names {
    char lock[name_room]; // <counter>.lock
    char last[name_room]; // <counter>.last
    char temp[name_room]; // <counter> and temp_suffix: the pattern
};

// Names the files beside counter, a name in its directory: false where
// they would be too long.
bool name_beside(const char *counter, beside_names *names);

// Writes into to (name_room bytes) the pattern with its X's chosen anew,
// from state, which the caller keeps from one draw to the next.
void draw_temp_name(const beside_names &names, char *to, uintptr_t *state);
// Whether name is one that draw_temp_name gives: the pattern, each X a
// letter or digit.
bool is_temp_name(const beside_names &names, const char *name);

// The lock file's record: the address last put in place, its twelve digits
// and CR LF, at the file's start. A lock file holds it or nothing.
enum { lock_record_size = field_size + 2 };
bool lock_file_size_fits(unsigned long long size);
void make_lock_record(const unsigned char *field, unsigned char (&record)[lock_record_size]);
// Takes the n bytes read from the lock file named lock_name into last_put,
// all zero bytes where it holds none; refuses anything else.
int take_lock_record(const unsigned char *record, size_t n, unsigned char *last_put,
                     const char *lock_name);

// A token behind last_put, the record, is gone on from only as a file
// server's late rename, judged by when the counter was written: how long
// before the record, in nanoseconds, written_before_ns tells, asked only
// of a counter behind it (negative where after, or not known).
int check_put_back(unsigned char *token, const unsigned char *last_put, const char *lock_name,
                   long long (*written_before_ns)());

// The end of the block is read only up to this size: an address with room
// for blanks, a mark and line ends, and no scan of a large file under the
// lock.
enum : size_t { largest_block_end = 256 };

// Refuses a token at or past last, the block's end (no end where last[0]
// is zero).
int check_block_end(const unsigned char *token, const unsigned char *last);

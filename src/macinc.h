// macinc: advance the hardware address counter in MAC.DAT by one.
#pragma once

#include <cstdio>

// Exit statuses, from the sysexits family where a run is refused.
enum {
    exit_ok = 0,
    exit_bad_address = 65,    // EX_DATAERR: no twelve-digit hex address, or UTF-16 text
    exit_no_counter = 66,     // EX_NOINPUT: MAC.DAT missing, unreadable, no regular file,
                              // or reached through a link that is not trusted
    exit_block_used_up = 69,  // EX_UNAVAILABLE: the next address is past <counter>.last
    exit_os_error = 71,       // EX_OSERR: the lock could not be taken
    exit_cannot_replace = 73, // EX_CANTCREAT: MAC.DAT could never be replaced as it stands,
                              // or a file beside it is not to be trusted
    exit_read_error = 74,     // EX_IOERR: reading MAC.DAT failed
    exit_write_failed = 255   // the new address did not reach stable storage
};

// The token read from MAC.DAT with its terminating zero byte. Bytes 0 to 11
// are the counter field; anything behind it is carried along unchanged.
extern unsigned char buf[20];
extern FILE *fi; // MAC.DAT, read while the counter is locked
extern FILE *fo; // the replacement, written beside MAC.DAT

extern const char counter_name[];
extern const char *file_name; // the file that messages name: MAC.DAT, unless told otherwise

// Writes n bytes of text into out as one line that shows what they are:
// control bytes as \xHH, and with ascii_only every byte but printable
// ASCII, the backslash included. out needs room for 4 * n + 1 bytes.
// Returns the length written, without the terminating zero.
size_t show_bytes(char *out, const unsigned char *text, size_t n, bool ascii_only);

// Prints "macinc: <file_name>: reason" on stderr, followed by ": " and the
// text of error where it is given, control bytes shown as \xHH, and
// returns status.
int fail(int status, const char *reason, int error = 0);

// Refuses the run (73) over name, a file beside the counter that a run
// goes by, for the reason why: "<name> <why>; remove it while no run is
// going on".
int refuse_lock_file(const char *name, const char *why);

// Not an exit status: the run must go back to read_address.
enum { start_again = -1 };

int read_address();
// Reads the address from f into to, which holds zero bytes; exactly, when
// nothing may follow the twelve digits in the token.
int read_token(FILE *f, unsigned char (&to)[sizeof buf], bool exactly = false);
void increment_address();
int write_address();
// Whether name, in the counter's directory, is one that write_address
// gives its temporary file: <counter>.macinc-XXXXXX.tmp, each X a letter
// or digit.
bool is_temp_name(const char *name);
// Gives the temporary file's name a new random suffix, and returns it.
const char *new_temp_name();

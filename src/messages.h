// macinc's exit statuses, its messages, and the helpers that print them.
#pragma once

#include <cstddef>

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

// Not an exit status: the lock may have been lost, and the run goes back
// to it, having handed out nothing.
enum { start_again = -1 };

// The texts that more than one place prints, so that the systems and the
// files beside the counter cannot drift apart.
namespace says {
inline constexpr char not_regular[] = "not a regular file";
inline constexpr char a_link[] = "a link, not followed";
inline constexpr char is_a_link[] = "is a link, not followed";
inline constexpr char more_links[] = "has more than one link, so it is not trusted";
inline constexpr char another_users[] = "belongs to another user, so it is not trusted";
inline constexpr char not_a_record[] =
    "holds something other than an address, so it is no lock file of macinc";
inline constexpr char too_large[] = "larger than any address file, so not read";
inline constexpr char unreadable[] = "cannot be read";
inline constexpr char unreplaceable[] = "cannot be replaced";
inline constexpr char no_temp_file[] = "cannot make its temporary file";
inline constexpr char cannot_lock[] = "cannot lock";
inline constexpr char keeps_being_replaced[] = "keeps being replaced; not locked";
inline constexpr char replaced_meanwhile[] =
    "was replaced while this run held the lock; the address is not handed out";
} // namespace says

// The file that messages name: the counter, unless a step says otherwise.
extern const char *file_name;

// Writes n bytes of text into out as one line that shows what they are:
// control bytes as \xHH, and with ascii_only every byte but printable
// ASCII, the backslash included. out needs room for 4 * n + 1 bytes.
// Returns the length written, without the terminating zero.
size_t show_bytes(char *out, const unsigned char *text, size_t n, bool ascii_only);

// Prints "macinc: <file_name>: reason" on stderr, followed by ": " and the
// text of error where it is given, and returns status.
int fail(int status, const char *reason, int error = 0);
// The same line, for what the run goes on despite.
void warn(const char *reason, int error = 0);

// Refuses the run (73) over name, a file beside the counter that a run
// goes by, for the reason why: "<name> <why>; remove it while no run is
// going on".
int refuse_beside(const char *name, const char *why);

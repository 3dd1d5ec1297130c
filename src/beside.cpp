// The files beside the counter, and what a run makes of the record and
// of the block's end.
#include "beside.h"
#include "messages.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

static const size_t temp_random = 6, temp_random_at = 8; // the X's, within temp_suffix

static bool with_suffix(char (&to)[name_room], const char *name, const char *suffix)
{
    size_t len = strlen(name), suffix_size = strlen(suffix) + 1;
    if (len + suffix_size > sizeof to)
        return false;
    // NOLINTNEXTLINE(bugprone-not-null-terminated-result): the suffix brings the end
    memcpy(to, name, len);
    memcpy(to + len, suffix, suffix_size);
    return true;
}

bool name_beside(const char *counter, beside_names *names)
{
    return with_suffix(names->lock, counter, ".lock") &&
           with_suffix(names->last, counter, ".last") &&
           with_suffix(names->temp, counter, temp_suffix);
}

static size_t random_at(const beside_names &names)
{
    return strlen(names.temp) - (sizeof temp_suffix - 1) + temp_random_at;
}

// Only runs that died leave temporary files, and runs take turns, so a
// name in use is rare: the next of a few random names will do, drawn from
// where the stack lies, which costs no call at all.
void draw_temp_name(const beside_names &names, char *to, uintptr_t *state)
{
    static const char chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    memcpy(to, names.temp, strlen(names.temp) + 1);
    *state ^= reinterpret_cast<uintptr_t>(&to);
    char *suffix = to + random_at(names);
    for (size_t i = 0; i < temp_random; ++i) {
        *state = *state * 6364136223846793005u + 1442695040888963407u;
        suffix[i] = chars[(*state >> 33) % (sizeof chars - 1)];
    }
}

static bool is_letter_or_digit(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool is_temp_name(const beside_names &names, const char *name)
{
    size_t len = strlen(names.temp), at = random_at(names);
    if (strlen(name) != len)
        return false;
    for (size_t i = 0; i < len; ++i) {
        bool random = i >= at && i < at + temp_random;
        if (random ? !is_letter_or_digit(name[i]) : name[i] != names.temp[i])
            return false;
    }
    return true;
}

bool lock_file_size_fits(unsigned long long size)
{
    return size == 0 || size == lock_record_size;
}

void make_lock_record(const unsigned char *field, unsigned char (&record)[lock_record_size])
{
    memcpy(record, field, field_size);
    record[field_size] = '\r';
    record[field_size + 1] = '\n';
}

// A new lock file holds nothing, and a crash may leave zero bytes.
int take_lock_record(const unsigned char *record, size_t n, unsigned char *last_put,
                     const char *lock_name)
{
    memset(last_put, 0, token_room);
    bool zeros = std::all_of(record, record + n, [](unsigned char c) { return c == 0; });
    bool digits = n == lock_record_size && memcmp(record + field_size, "\r\n", 2) == 0 &&
                  std::all_of(record, record + field_size, [](unsigned char c) {
                      return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); // as written
                  });
    if (digits)
        memcpy(last_put, record, field_size);
    else if (!zeros)
        return refuse_beside(lock_name, says::not_a_record);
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

int check_put_back(unsigned char *token, const unsigned char *last_put, const char *lock_name,
                   long long (*written_before_ns)())
{
    if (!last_put[0])
        return exit_ok;
    uint64_t counter = value_of(token), record = value_of(last_put);
    if (counter >= record)
        return exit_ok;
    long long before_ns = written_before_ns();
    char reason[320 + 2 * name_room];
    if (record - counter <= late_rename_most_behind && before_ns >= 0 &&
        before_ns <= late_rename_most_ns && record != 0xFFFFFFFFFFFF) {
        (void)snprintf(reason, sizeof reason,
                       "was put back to %.12s behind %.12s, the last address put in place; going "
                       "on from %.12s",
                       token, last_put, last_put);
        warn(reason);
        memcpy(token, last_put, field_size);
        return exit_ok;
    }
    (void)snprintf(reason, sizeof reason,
                   "holds %.12s, behind %.12s, the last address put in place as %s records "
                   "it: if the counter was put back by mistake, put %.12s back; if the set-back "
                   "is meant (a new block, boards scrapped) or %.12s was never handed out here, "
                   "remove %s while no run is going on",
                   token, last_put, lock_name, last_put, last_put, lock_name);
    return fail(exit_cannot_replace, reason);
}

// A counter without <counter>.last runs on to FFFFFFFFFFFF and wraps. With
// one, the address it holds is the last handed out, so that a line never
// runs into addresses that belong to another line or another company.
int check_block_end(const unsigned char *token, const unsigned char *last)
{
    if (!last[0] || value_of(token) < value_of(last))
        return exit_ok;
    char reason[64];
    (void)snprintf(reason, sizeof reason, "the block ends at %.12s", last);
    return fail(exit_block_used_up, reason);
}

// MAC.DAT: reading the address under an exclusive lock, and putting the
// next one in its place through a synced temporary file and a rename, so
// that the file always holds either the old address or the new one.
#include "macinc.h"
#include "platform.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

static char *path; // the file MAC.DAT finally names, links resolved

static bool is_space(int c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// DOS text rules: carriage returns are dropped, Ctrl-Z ends the text, and
// the first whitespace-delimited token is the address. Reading stops as
// soon as the token no longer fits buf, so any file takes bounded memory.
int read_token()
{
    size_t n = 0;
    int c;
    while ((c = getc(fi)) != EOF && c != 26) {
        if (c == '\r')
            continue;
        if (is_space(c)) {
            if (n > 0)
                return exit_ok;
            continue;
        }
        if (c == 0)
            return fail(exit_bad_address, "zero byte in the address");
        if (n == sizeof buf - 1)
            return fail(exit_bad_address, "address longer than 19 characters");
        buf[n++] = (unsigned char)c;
    }
    return ferror(fi) ? fail(exit_read_error, strerror(errno)) : exit_ok;
}

int read_address()
{
    if (int opened = open_locked(counter_name, &fi, &path))
        return fail(opened == lock_failed ? exit_os_error : exit_no_counter, strerror(errno));
    if (!is_regular(fi))
        return fail(exit_no_counter, "not a regular file");
    return read_token();
}

// The counter stays locked until the new file is under the name. Failures
// from the first write on are reported by the exit status alone.
int write_address()
{
    char *temp;
    if (!(fo = create_temp(path, fi, &temp)))
        return fail(exit_cannot_replace, strerror(errno));
    bool written = fputs(reinterpret_cast<const char *>(buf), fo) >= 0 && sync_file(fo) == 0;
    written = fclose(fo) == 0 && written;
    bool replaced = written && replace_file(fi, temp, path) == 0;
    if (!replaced)
        remove_file(temp); // already gone if only the final sync failed
    free(temp);
    return replaced ? exit_ok : exit_write_failed;
}

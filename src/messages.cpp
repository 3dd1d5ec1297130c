// The one place that prints: every message is one line on stderr.
#include "messages.h"

#include <cstdio>
#include <cstring>

const char *file_name;

size_t show_bytes(char *out, const unsigned char *text, size_t n, bool ascii_only)
{
    static const char hex[] = "0123456789ABCDEF";
    char *at = out;
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = text[i];
        bool shown_as_is = ascii_only ? c > ' ' && c < 0x7F && c != '\\' : c >= ' ' && c != 0x7F;
        if (shown_as_is) {
            *at++ = (char)c;
            continue;
        }
        *at++ = '\\';
        *at++ = 'x';
        *at++ = hex[c >> 4];
        *at++ = hex[c & 15];
    }
    *at = 0;
    return (size_t)(at - out);
}

// The line is made whole first and written at once: file names, in
// file_name and in reasons, may hold control bytes that would otherwise
// reach the terminal, such as a line feed that starts a forged line.
void warn(const char *reason, int error)
{
    char line[2048], shown[4 * sizeof line + 2];
    int n = snprintf(line, sizeof line, "macinc: %s: %s%s%s", file_name, reason, error ? ": " : "",
                     error ? strerror(error) : "");
    size_t len = n < 0 ? 0 : (size_t)n < sizeof line ? (size_t)n : sizeof line - 1;
    len = show_bytes(shown, reinterpret_cast<const unsigned char *>(line), len, false);
    shown[len] = '\n';
    shown[len + 1] = 0;
    (void)fputs(shown, stderr);
}

int fail(int status, const char *reason, int error)
{
    warn(reason, error);
    return status;
}

int refuse_beside(const char *name, const char *why)
{
    char reason[1024];
    (void)snprintf(reason, sizeof reason, "%s %s; remove it while no run is going on", name, why);
    return fail(exit_cannot_replace, reason);
}

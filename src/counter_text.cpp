// The counter's text, under DOS text rules: carriage returns are dropped,
// Ctrl-Z ends the text, and the first whitespace-delimited token is the
// address. A UTF-8 byte-order mark at the very start is skipped (Notepad's
// "UTF-8 with BOM"); UTF-16 text, which Windows PowerShell 5.1 writes with
// ">", is refused.
#include "counter_text.h"
#include "messages.h"

#include <cstdio>

static bool is_space(int c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

static bool is_hex_digit(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

static bool utf16_mark(const unsigned char *head)
{
    return (head[0] == 0xFF && head[1] == 0xFE) || (head[0] == 0xFE && head[1] == 0xFF);
}

static bool utf8_mark(const unsigned char *head)
{
    return head[0] == 0xEF && head[1] == 0xBB && head[2] == 0xBF;
}

static int take_byte(token_scan &scan, unsigned char c)
{
    size_t at = scan.seen++;
    if (at < sizeof scan.head)
        scan.head[at] = c;
    if (at == 1 && utf16_mark(scan.head))
        return fail(exit_bad_address, "UTF-16 text: save it as plain text (ANSI or UTF-8)");
    if (c == 26) {
        scan.ended = true;
        return exit_ok;
    }
    if (c == '\r')
        return exit_ok;
    if (is_space(c)) {
        scan.ended = scan.n > 0;
        return exit_ok;
    }
    if (c == 0)
        return fail(exit_bad_address, "zero byte in the address");
    if (scan.n == token_room - 1)
        return fail(exit_bad_address, "address longer than 19 characters");
    scan.to[scan.n++] = c;
    // The mark's three bytes are the token's first three: they go again.
    if (at == 2 && utf8_mark(scan.head))
        scan.n = 0;
    return exit_ok;
}

int scan_piece(token_scan &scan, const unsigned char *piece, size_t n)
{
    for (size_t i = 0; i < n && !scan.ended; ++i)
        if (int status = take_byte(scan, piece[i]))
            return status;
    return exit_ok;
}

// Names the token on one line: printable ASCII as it is, any other byte,
// and the backslash itself, as \xHH, so that the line shows what the file
// holds and no control byte reaches the terminal.
static int refuse_token(const unsigned char *token, size_t n)
{
    static const char not_hex[] = "not a twelve-digit hexadecimal address: ";
    char shown[4 * token_room + 1];
    (void)show_bytes(shown, token, n, true);
    char reason[sizeof not_hex + sizeof shown];
    (void)snprintf(reason, sizeof reason, "%s%s", not_hex, shown);
    return fail(exit_bad_address, reason);
}

// The field must hold twelve hex digits, so that the increment only ever
// meets digits; lower-case ones count as the digits they are and are
// upper-cased, as the tool always writes them.
int check_token(const token_scan &scan, bool exactly)
{
    unsigned char *token = scan.to;
    if (scan.n == 0)
        return fail(exit_bad_address, "no address in the file");
    bool digits = exactly ? scan.n == field_size : scan.n >= field_size;
    for (size_t i = 0; digits && i < field_size; ++i)
        digits = is_hex_digit(token[i]);
    if (!digits)
        return refuse_token(token, scan.n);
    for (size_t i = 0; i < field_size; ++i)
        if (token[i] >= 'a' && token[i] <= 'f')
            token[i] -= 'a' - 'A';
    return exit_ok;
}

uint64_t value_of(const unsigned char *field)
{
    uint64_t value = 0;
    for (size_t i = 0; i < field_size; ++i)
        value = value << 4 | (uint64_t)(field[i] <= '9' ? field[i] - '0' : field[i] - 'A' + 10);
    return value;
}

// libFuzzer target: any MAC.DAT content through the reader and the
// increment, checked against a small model of both written apart from
// them. It never crashes. It refuses UTF-16 text, and takes a file only
// where its first token, behind a UTF-8 byte-order mark at the very
// start, is 12 to 19 bytes with no zero byte, led by twelve hex digits of
// either case; the digits then come out upper case and one higher modulo
// 2^48, and the bytes behind them as they were.
// Refusals print a line each: run it with -close_fd_mask=2.
#include "counter_text.h"
#include "messages.h"

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool starts_with(const uint8_t *data, size_t size, const char *mark)
{
    return size >= strlen(mark) && memcmp(data, mark, strlen(mark)) == 0;
}

// The text rules: carriage returns out, Ctrl-Z ends, first token only.
std::string model_token(const uint8_t *data, size_t size)
{
    std::string text;
    for (size_t i = 0; i < size && data[i] != 26; ++i)
        if (data[i] != '\r')
            text += (char)data[i];
    const char *space = " \t\n\v\f\r";
    size_t start = text.find_first_not_of(space);
    if (start == std::string::npos)
        return "";
    size_t end = text.find_first_of(space, start);
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

bool takes(const std::string &token)
{
    return token.size() >= 12 && token.size() < 20 && token.find('\0') == std::string::npos &&
           token.find_first_not_of("0123456789ABCDEFabcdef") >= 12;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The bytes in pieces of a size the input's first byte picks, so that
    // a mark or a token split between reads is covered too.
    unsigned char buf[token_room] = {};
    token_scan scan{buf};
    size_t piece = size ? data[0] % 64 + 1 : 1;
    int status = exit_ok;
    for (size_t at = 0; !status && !scan.ended && at <= size; at += piece)
        status = scan_piece(scan, data + at, at < size ? std::min(piece, size - at) : 0);
    if (!status)
        status = check_token(scan, false);

    bool utf16 = starts_with(data, size, "\xFF\xFE") || starts_with(data, size, "\xFE\xFF");
    size_t mark = starts_with(data, size, "\xEF\xBB\xBF") ? 3 : 0;
    std::string token = model_token(data + mark, size - mark);
    bool taken = !utf16 && takes(token);
    if (status != (taken ? exit_ok : exit_bad_address))
        abort();
    if (!taken)
        return 0;

    std::string field = token.substr(0, 12), tail = token.substr(12);
    for (char &c : field)
        c = (char)toupper((unsigned char)c);
    std::string read = field + tail;
    if (memcmp(buf, read.c_str(), read.size() + 1) != 0)
        abort();

    increment_address(buf);
    uint64_t next = (strtoull(field.c_str(), nullptr, 16) + 1) & 0xFFFFFFFFFFFFu;
    char text[13];
    (void)snprintf(text, sizeof text, "%012" PRIX64, next);
    std::string stepped = text + tail;
    if (memcmp(buf, stepped.c_str(), stepped.size() + 1) != 0)
        abort();
    return 0;
}

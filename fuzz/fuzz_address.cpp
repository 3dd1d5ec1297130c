// libFuzzer target: any MAC.DAT content through the reader and the
// increment, checked against a small model of both written apart from
// them. It never crashes, refuses exactly the tokens of 20 bytes or more
// and those holding a zero byte, leaves bytes behind the twelfth alone,
// and gives the numeric successor modulo 2^48 for a well-formed address.
// Refusals print a line each: run it with -close_fd_mask=2.
#include "macinc.h"

#include <cinttypes>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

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

// The stepping, position by position, as a table of what each byte
// becomes and whether it carries.
void model_step(unsigned char *field)
{
    for (int i = 11; i >= 0; --i) {
        unsigned char c = field[i];
        if (c == 'F') {
            field[i] = '0';
            continue;
        }
        if ((c >= '0' && c <= '8') || (c >= 'A' && c <= 'E'))
            field[i] = (unsigned char)(c + 1);
        else if (c == '9')
            field[i] = 'A';
        else if (c >= ':' && c <= '@')
            field[i] = 'B';
        else
            field[i] = '1';
        return;
    }
}

bool is_address(const std::string &token)
{
    return token.size() == 12 && token.find_first_not_of("0123456789ABCDEF") == std::string::npos;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    memset(buf, 0, sizeof buf);
    fi = fmemopen(const_cast<uint8_t *>(data), size, "rb");
    if (!fi)
        abort();
    int status = read_token();
    (void)fclose(fi);

    std::string token = model_token(data, size);
    bool refused = token.size() >= 20 || token.find('\0') != std::string::npos;
    if ((status == exit_bad_address) != refused || (status != 0 && !refused))
        abort();
    if (refused)
        return 0;
    if (memcmp(buf, token.data(), token.size()) != 0 || buf[token.size()] != 0)
        abort();

    unsigned char want[sizeof buf];
    memcpy(want, buf, sizeof buf);
    model_step(want);
    increment_address();
    if (memcmp(buf, want, sizeof buf) != 0)
        abort();

    if (is_address(token)) {
        uint64_t next = (strtoull(token.c_str(), nullptr, 16) + 1) & 0xFFFFFFFFFFFFu;
        char text[13];
        (void)snprintf(text, sizeof text, "%012" PRIX64, next);
        if (memcmp(buf, text, 12) != 0)
            abort();
    }
    return 0;
}

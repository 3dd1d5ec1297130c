// The increment and the reader's text rules, as tables of cases.
#include "counter_text.h"
#include "messages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace {

unsigned char buf[token_room];

void load(const std::string &text)
{
    memset(buf, 0, sizeof buf);
    memcpy(buf, text.data(), text.size());
}

std::string text_of_buf()
{
    return std::string((const char *)buf, strnlen((const char *)buf, sizeof buf));
}

struct step_case {
    const char *before, *after;
};

TEST(Increment, StepsDigitsAndCarries)
{
    const step_case cases[] = {
        {"123456789AFF", "123456789B00"},
        {"000000000009", "00000000000A"},
        {"00000000000F", "000000000010"},
        {"0000000009FF", "000000000A00"},
        {"12345678FFFF", "123456790000"},
        {"FFFFFFFFFFFF", "000000000000"},
        {"000000000000", "000000000001"},
        {"12345678aaff", "12345678aaf1"},
        {"12345678901@", "12345678901B"},
        {"12-34-56-78-9A-FF", "12-34-56-7819A-FF"},
        {"123456789AB", "123456789AB1"},
        {"123456789AFFXYZ", "123456789B00XYZ"},
        {"FFFFFFFFFFFFFFFFFFF", "000000000000FFFFFFF"},
        {"", ""},
        {"12345", "12345"},
    };
    for (const auto &c : cases) {
        load(c.before);
        increment_address(buf);
        EXPECT_EQ(text_of_buf(), c.after) << "from " << c.before;
    }
}

// Every byte value at the last position: digits step as hex, anything
// else settles on '1' or 'B' without a carry.
TEST(Increment, SettlesEveryByteValueWithoutCarry)
{
    for (int b = 0; b < 256; ++b) {
        load("00000000000");
        buf[11] = (unsigned char)b;
        increment_address(buf);
        int want;
        if (b >= '0' && b <= '8')
            want = b + 1;
        else if (b == '9')
            want = 'A';
        else if (b >= 'A' && b <= 'E')
            want = b + 1;
        else if (b == 'F')
            want = '0';
        else if (b >= ':' && b <= '@')
            want = 'B';
        else
            want = '1';
        EXPECT_EQ(buf[11], want) << "byte " << b;
        EXPECT_EQ(buf[10], b == 'F' ? '1' : '0') << "byte " << b;
        EXPECT_EQ(buf[12], 0) << "byte " << b;
    }
}

struct read_case {
    std::string file;
    int status;
    std::string token;
};

// The file's bytes taken as the run takes them, in pieces of piece bytes
// (the last one shorter), then an empty piece for its end.
int read_from(const std::string &file, size_t piece)
{
    memset(buf, 0, sizeof buf);
    token_scan scan{buf};
    const auto *bytes = reinterpret_cast<const unsigned char *>(file.data());
    for (size_t at = 0; !scan.ended; at += piece) {
        size_t n = at < file.size() ? std::min(piece, file.size() - at) : 0;
        if (int status = scan_piece(scan, bytes + at, n))
            return status;
        if (n == 0)
            break;
    }
    return check_token(scan, false);
}

// The DOS text rules pick the token; the counter field must then hold
// twelve hex digits of either case, and comes out upper case.
TEST(Reader, AppliesDosTextRulesAndTakesOnlyAnAddress)
{
    using namespace std::string_literals;
    const int refused = exit_bad_address;
    const std::string mark = "\xEF\xBB\xBF"; // UTF-8's byte-order mark
    const read_case cases[] = {
        {"123456789AFF\r\n", 0, "123456789AFF"},
        {"\r\n\n  \t\v\f123456789AFF\r\n", 0, "123456789AFF"},
        {"123456789AFF 000000000000", 0, "123456789AFF"},
        {"123456789AFF\032000000000000", 0, "123456789AFF"},
        {"1234\r56789AFF", 0, "123456789AFF"},
        {"12\r\r\r3456789AFF", 0, "123456789AFF"},
        {"123456789AFF \0tail"s, 0, "123456789AFF"},
        {"1234567890ABCDEFGHI", 0, "1234567890ABCDEFGHI"},
        {std::string(1 << 20, ' ') + "123456789AFF", 0, "123456789AFF"},
        // Case: lower-case digits are upper-cased, bytes behind the field kept.
        {"12345678aaff", 0, "12345678AAFF"},
        {"abcdefABCDEF", 0, "ABCDEFABCDEF"},
        {"fedcba987654xyz", 0, "FEDCBA987654xyz"},
        // Byte-order marks: UTF-8's skipped at the very start only, UTF-16 refused.
        {mark + "123456789AFF\r\n", 0, "123456789AFF"},
        {mark + "\r\n  123456789aff", 0, "123456789AFF"},
        {mark + "1234567890ABCDEFGHI", 0, "1234567890ABCDEFGHI"},
        {mark, refused, ""},
        {" " + mark + "123456789AFF", refused, ""},
        {mark.substr(0, 2) + "123456789AFF", refused, ""},
        {mark.substr(0, 1), refused, ""},
        {"\xFF\xFE\x31\0\x32\0"s, refused, ""},
        {"\xFE\xFF\0\x31\0\x32"s, refused, ""},
        // No token, too short a token, or another byte in the field.
        {"", refused, ""},
        {" \r\n\t\v\f ", refused, ""},
        {"\032123456789AFF", refused, ""},
        {"123456789AB", refused, ""},
        {"123456789AB\r\n", refused, ""},
        {"12-34-56-78-9A-FF", refused, ""},
        {"\200\377abc\n", refused, ""},
        // Each byte just outside a digit range, first and last in the field.
        {"/23456789AFF", refused, ""},
        {":23456789AFF", refused, ""},
        {"@23456789AFF", refused, ""},
        {"G23456789AFF", refused, ""},
        {"`23456789AFF", refused, ""},
        {"g23456789AFF", refused, ""},
        {"123456789AF/", refused, ""},
        {"123456789AF:", refused, ""},
        {"123456789AF@", refused, ""},
        {"123456789AFG", refused, ""},
        {"123456789AF`", refused, ""},
        {"123456789AFg", refused, ""},
        // Too long, or a zero byte.
        {"1234567890ABCDEFGHIJ", refused, ""},
        {"1234567890ABCDEFGHIJKLMNOP\r\n", refused, ""},
        {"12"s + '\0' + "3456789AFF", refused, ""},
        {"\0"s, refused, ""},
        {"123456789AFF\0"s, refused, ""},
        {std::string(1 << 20, '\n') + "1234567890ABCDEFGHIJ", refused, ""},
    };
    // Where the pieces end changes nothing: a mark or a token split
    // between two reads is taken as a whole.
    for (size_t piece : {size_t{64}, size_t{1}, size_t{2}})
        for (const auto &c : cases) {
            std::string shown = c.file.substr(0, 40);
            EXPECT_EQ(read_from(c.file, piece), c.status)
                << "file " << testing::PrintToString(shown) << " in pieces of " << piece;
            if (c.status == 0) {
                EXPECT_EQ(text_of_buf(), c.token) << "file " << testing::PrintToString(shown);
            }
        }
}

} // namespace

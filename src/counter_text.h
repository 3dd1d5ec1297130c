// The counter's text: an address of twelve hexadecimal digits, the first
// token of a file under DOS text rules. Nothing here keeps state of its
// own: the caller holds the token and passes the file's bytes in.
#pragma once

#include <cstddef>
#include <cstdint>

// The token, with its terminating zero byte: bytes 0 to 11 are the
// counter field; anything behind it is carried along unchanged.
enum { token_room = 20, field_size = 12 };

// A token taken from a file's bytes, one piece after another, so that any
// file takes bounded memory.
struct token_scan {
    unsigned char *to;       // token_room bytes, all zero at the start
    size_t n = 0;            // the token's length so far
    size_t seen = 0;         // bytes of the file taken so far
    unsigned char head[3]{}; // its first bytes, which show a byte-order mark
    bool ended = false;      // the token is whole, or the text ended
};

// Takes the next piece of the file: exit_ok to go on, and scan.ended once
// no further byte can change the token, or the refusal of the text.
int scan_piece(token_scan &scan, const unsigned char *piece, size_t n);

// Checks the token once the file has been taken: the field must be twelve
// hex digits, and, with exactly, nothing may follow it. Lower-case digits
// are upper-cased.
int check_token(const token_scan &scan, bool exactly);

// The twelve upper-case digits of a checked field as a number.
uint64_t value_of(const unsigned char *field);

// Adds one to the field at the front of token, in place.
void increment_address(unsigned char *token);

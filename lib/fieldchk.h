// Validity of account-record fields, and the interactive field prompt.
#pragma once

// -1: null, or holds a forbidden character; 1: holds a character that is not
// printable in the current locale; 0 otherwise.
int check_field_chars(const char *field, const char *forbidden);

// Completes the module's documented operations; no caller in this program
// uses it. Shows "\t<prompt> [<current>]: " and replaces the buffer's contents
// with the trimmed answer; an empty answer keeps the current value.
void prompt_field(char *buffer, int size, const char *prompt);

// Text helpers: field splitting, trimming, tokenizing, and Unicode upper-casing
// and case-insensitive comparison of UTF-8 text (root locale).
#pragma once

struct KSzList;
struct UCollator;

// Next non-empty field of *cursor split at any of delimiters (the text is cut
// after it and the cursor moved past it); null when none is left.
char* KLIBCStrSepNonEmpty(char** cursor, const char* delimiters);
// Trims space, tab, CR and LF from both ends, then one pair of enclosing double
// quotes. Destination null or equal to source works in place; otherwise it must
// hold strlen(source) + 1 bytes. Length of the result, or -1.
int KLIBCStrTrimSpace(char* source, char* destination);
// Appends every non-empty field of text to the list; number appended, or -1.
int KLIBCStrTok(const char* text, const char* delimiters, KSzList** list);

// The process's root-locale collator, opened on first use and never closed; null on failure.
UCollator* KLIBCUnicodeOpenCollator();
// -1, 0 or 1 as a sorts before, equal to or after b ignoring case; -2 on failure.
int KLIBCUnicodeUTF8StrCaseCmp(const char* a, const char* b);
// Upper-cases a zero-terminated UTF-16 text into the heap buffer *buffer of
// capacity code units (at least 1), reallocating it (and updating *buffer) when
// it is too small. Length in code units, or -1.
int KLIBCUnicodeUTF16StrUpper(const char16_t* source, char16_t** buffer, int capacity);
// Upper-cases UTF-8 text into destination when it fits (an empty string when it
// does not); size 0 only measures. Length in bytes of the upper-cased text, or -1.
int KLIBCUnicodeUTF8StrUpper(const char* source, char* destination, int size);

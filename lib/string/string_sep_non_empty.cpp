#include <cstring>

#include "klibc_string.h"

char* KLIBCStrSepNonEmpty(char** cursor, const char* delimiters) {
    if (cursor == nullptr || *cursor == nullptr || delimiters == nullptr) {
        return nullptr;
    }
    // strsep yields an empty field for every doubled, leading or trailing delimiter.
    char* field = nullptr;
    do {
        field = strsep(cursor, delimiters);
    } while (field != nullptr && *field == '\0');
    return field;
}

#include <cstring>

#include "util/unique.h"

#include "klibc_error.h"
#include "klibc_list.h"
#include "klibc_string.h"

int KLIBCStrTok(const char* text, const char* delimiters, KSzList** list) {
    if (text == nullptr || delimiters == nullptr || list == nullptr || *list == nullptr) {
        KLIBC_FAIL(KLIBC_ERR_BAD_PARAM);
        return -1;
    }
    // Splitting cuts the text, so work on a copy.
    kavo::UniqueMalloc<char> copy(strdup(text));
    if (!copy) {
        KLIBC_FAIL(KLIBC_ERR_OUT_OF_MEMORY);
        return -1;
    }
    char* cursor = copy.get();
    int appended = 0;
    while (char* field = KLIBCStrSepNonEmpty(&cursor, delimiters)) {
        if (KLIBCSzListPush(list, field) < 0) {
            return -1;  // fields already appended stay in the list
        }
        ++appended;
    }
    return appended;
}

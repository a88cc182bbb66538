/*
 * Checks that the record of the last failure (code, source name and line) is kept per thread and
 * that a successful call does not clear it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "klibc_error.h"

// A new thread is needed, because earlier tests may have left a failure in the main one.
TEST(ErrorSlot, FreshThreadReadsEmptySlot) {
    std::thread([] {
        EXPECT_EQ(KLIBCErrGet(), 0);
        EXPECT_EQ(KLIBCErrFileGet(), nullptr);
        EXPECT_EQ(KLIBCErrLineGet(), 0);
    }).join();
}

TEST(ErrorSlot, EachThreadKeepsItsOwnFailure) {
    KLIBCErrSet(KLIBC_ERR_OPEN_FAILED, "file_get_key_value.c", 41);
    std::thread other([] {
        KLIBCErrSet(KLIBC_ERR_FORK_FAILED, "proc_popen.c", 77);
        EXPECT_EQ(KLIBCErrGet(), 0x9700);
        EXPECT_STREQ(KLIBCErrFileGet(), "proc_popen.c");
        EXPECT_EQ(KLIBCErrLineGet(), 77);
    });
    // Joining first ensures that the other thread has already stored its own failure when this
    // slot is read again.
    other.join();
    EXPECT_EQ(KLIBCErrGet(), 0x0900);
    EXPECT_STREQ(KLIBCErrFileGet(), "file_get_key_value.c");
    EXPECT_EQ(KLIBCErrLineGet(), 41);
}

TEST(ErrorSlot, SuccessfulCallLeavesEarlierFailure) {
    EXPECT_EQ(KLIBCErrorLogSet(nullptr, "x"), -1);
    // Saved to show that the later success leaves even the line unchanged.
    const int line = KLIBCErrLineGet();
    EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAM);
    EXPECT_STREQ(KLIBCErrFileGet(), "error_log_set.c");

    char path[] = "/tmp/errlogXXXXXX";
    close(mkstemp(path));
    EXPECT_EQ(KLIBCErrorLogSet(path, "fine"), 0);
    EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAM);
    EXPECT_EQ(KLIBCErrLineGet(), line);
    unlink(path);
}

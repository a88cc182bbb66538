// The updater's start-up undoes what a parent may hand on across exec.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>

#include "klibc_proc.h"
#include "updater_start.h"

namespace {

// Restores the test process's own SIGCHLD disposition and mask.
class SavedSignalState {
  public:
    // Passing null as the new setting makes both calls only read the current state.
    SavedSignalState() {
        sigaction(SIGCHLD, nullptr, &action_);
        sigprocmask(SIG_SETMASK, nullptr, &mask_);
    }
    ~SavedSignalState() {
        sigaction(SIGCHLD, &action_, nullptr);
        sigprocmask(SIG_SETMASK, &mask_, nullptr);
    }

  private:
    struct sigaction action_ {};
    sigset_t mask_{};
};

TEST(ProgramStart, ChildStatusesComeBackWhateverTheParentLeft) {
    const struct {
        const char* what;
        void (*handler)(int);
        int flags;
    } cases[] = {
        {"ignored", SIG_IGN, 0},
        {"ignored, no zombies", SIG_IGN, SA_NOCLDWAIT},
        {"default", SIG_DFL, 0},
    };
    for (const auto& c : cases) {
        // Declared inside the loop, so the test runner's disposition and mask come back after each
        // case, also when the ASSERT below returns early.
        SavedSignalState saved;
        struct sigaction inherited {};
        inherited.sa_handler = c.handler;
        inherited.sa_flags = c.flags;
        sigaction(SIGCHLD, &inherited, nullptr);
        sigset_t blocked;
        // Every signal that can be blocked is blocked, so the empty mask checked below can only
        // come from the reset.
        sigfillset(&blocked);
        sigprocmask(SIG_SETMASK, &blocked, nullptr);

        UPDTResetInheritedProcessState();

        struct sigaction now {};
        sigaction(SIGCHLD, nullptr, &now);
        EXPECT_EQ(now.sa_handler, SIG_DFL) << c.what;
        EXPECT_EQ(now.sa_flags & SA_NOCLDWAIT, 0) << c.what;
        sigset_t mask;
        sigprocmask(SIG_SETMASK, nullptr, &mask);
        EXPECT_TRUE(sigisemptyset(&mask)) << c.what;
        // While SIGCHLD is ignored the kernel discards child statuses and waiting fails with
        // ECHILD, so getting the 7 back shows that statuses can be collected again.
        EXPECT_EQ(KLIBCProcExecl("/bin/sh", KLIBC_FORK_FLAGS_COPY, "-c", "exit 7", nullptr), 7)
            << c.what;
        FILE* failing = KLIBCProcPopen("/bin/false", "r", nullptr);
        ASSERT_NE(failing, nullptr);
        // This is a wait status that needs the macros, whereas KLIBCProcExecl above gives the
        // plain exit code.
        const int status = KLIBCProcPclose(failing);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << c.what << ": " << status;
    }
}

}  // namespace

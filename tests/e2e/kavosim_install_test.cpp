// The install tree and the Debian package: both programs and their man pages,
// an installed kavosim that finds its updater, the package's dependencies and
// documentation, and lintian's verdict on it.
#include <sys/stat.h>

#include "kavosim_fixture.h"

namespace {

using kavosim_test::KavosimTest;
using kavosim_test::Outcome;
using kavosim_test::ReadText;
using kavosim_test::RunProgram;

// Installs the build tree under a staging directory and builds the Debian package, then examines
// each result by running the installed program, man, dpkg-deb and lintian as child processes and
// searching what they print. The two tests share no state beyond the fixture's code, which gives
// each its own scratch directory. In both, the install or build step is asserted, because the
// later steps read what it made. The two helpers serve the staged tree: one looks at file modes,
// the other renders a manual page.
bool Executable(const std::string& path) {
    struct stat st {};
    // All three execute bits are needed: 0755 & 0111 is 0111 and passes, 0744 & 0111 is 0100 and
    // fails.
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) == 0111;
}

// The page as man shows it, 80 columns wide; "" and a failure when man warns.
std::string ManPage(const std::string& page, const std::string& cwd) {
    // The lambda runs in the child after the fork, so the width and locale do not leak into the
    // test process. The fixed width keeps line breaks the same from run to run, which matters to
    // callers that search for phrases with spaces in them.
    const Outcome shown = RunProgram({"/usr/bin/man", "--warnings", "-l", page}, cwd, [] {
        setenv("MANWIDTH", "80", 1);
        setenv("LC_ALL", "C.UTF-8", 1);
    });
    EXPECT_EQ(shown.status, 0) << page;
    // A warning goes to standard error and need not change the exit status, so the stream is
    // checked as well.
    EXPECT_EQ(shown.err, "") << page;
    return shown.out;
}

TEST_F(KavosimTest, InstallTreeFromDestdirHasBothProgramsAndTheirManPages) {
    const std::string stage = dir_ + "/stage";
    // DESTDIR is put in front of the /usr prefix, so the programs land in stage/usr/bin and
    // stage/usr/sbin and not in the system's own directories.
    const Outcome installed =
        RunProgram({CMAKE_COMMAND, "--install", KAVO_BUILD_DIR, "--prefix", "/usr"}, dir_,
                   [&stage] { setenv("DESTDIR", stage.c_str(), 1); });
    ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
    const std::string kavosim = stage + "/usr/bin/kavosim";
    const std::string updater = stage + "/usr/sbin/updater";
    EXPECT_TRUE(Executable(kavosim));
    EXPECT_TRUE(Executable(updater));

    const Outcome version = RunProgram({kavosim, "--version"}, dir_);
    EXPECT_EQ(version.status, 0);
    // Searching backwards from position 0 can match at the very start alone, which makes this a
    // starts-with test.
    EXPECT_EQ(version.out.rfind("kavosim ", 0), 0u) << version.out;
    // The installed kavosim finds the updater beside it: the sample package
    // it writes carries that very program.
    const Outcome written = RunProgram({kavosim, "demo-package", dir_ + "/package"}, dir_);
    ASSERT_EQ(written.status, 0) << written.err;
    EXPECT_EQ(ReadText(dir_ + "/package/updater"), ReadText(updater));

    const std::string updaterPage = ManPage(stage + "/usr/share/man/man8/updater.8.gz", dir_);
    for (const char* text : {"UPDATER(8)", "-k pre|post", "EXIT STATUS", "/tmp/update.progress",
                             "/var/log/kavoupdate.log", "KavoUpgrade.tar"}) {
        EXPECT_NE(updaterPage.find(text), std::string::npos) << text;
    }
    EXPECT_NE(updaterPage.find("26      C        staging hda1.tgz"), std::string::npos);
    const std::string kavosimPage = ManPage(stage + "/usr/share/man/man1/kavosim.1.gz", dir_);
    for (const char* text :
         {"KAVOSIM(1)", "kavosim check", "kavosim run", "kavosim info", "kavosim pack", "--report",
          "--junit", "--kill-at", "--then", "--tool-exit", "--volume-size", "PROFILES",
          "EXIT STATUS", "kavosim-report.schema.json"}) {
        EXPECT_NE(kavosimPage.find(text), std::string::npos) << text;
    }
    const std::string packagePage = ManPage(stage + "/usr/share/man/man5/kavo-package.5.gz", dir_);
    for (const char* text : {"KAVO-PACKAGE(5)", "grub_cksum.kavo", "buildnumber", "extractsize",
                             "position+size", "2767"}) {
        EXPECT_NE(packagePage.find(text), std::string::npos) << text;
    }
}

TEST_F(KavosimTest, DebianPackageHoldsBothProgramsAndDeclaresItsDependencies) {
    const Outcome built =
        RunProgram({CPACK_COMMAND, "-G", "DEB", "--config",
                    std::string(KAVO_BUILD_DIR) + "/CPackConfig.cmake", "-B", dir_ + "/deb"},
                   dir_);
    ASSERT_EQ(built.status, 0) << built.out << built.err;
    std::string deb;
    // The directory is searched by extension, so the test does not depend on the package's file
    // name. deb stays empty when nothing matches, and the assertion then stops the test before
    // dpkg-deb gets an empty path.
    for (const auto& entry : std::filesystem::directory_iterator(dir_ + "/deb")) {
        if (entry.path().extension() == ".deb") {
            deb = entry.path().string();
        }
    }
    ASSERT_FALSE(deb.empty());
    const Outcome depends = RunProgram({"/usr/bin/dpkg-deb", "-f", deb, "Depends"}, dir_);
    for (const char* dependency :
         {"libsodium", "libjson-c", "libc6", "e2fsprogs", "xz-utils", "mount", "rsync", "strace"}) {
        // A substring is enough, so a library package with a version suffix in its name still
        // matches.
        EXPECT_NE(depends.out.find(dependency), std::string::npos) << depends.out;
    }
    // Essential packages are on every system: lintian refuses them as dependencies.
    for (const char* essential : {"coreutils", "util-linux", "tar", "grep", "sed", "libicu"}) {
        EXPECT_EQ(depends.out.find(essential), std::string::npos) << depends.out;
    }
    const Outcome contents = RunProgram({"/usr/bin/dpkg-deb", "-c", deb}, dir_);
    for (const char* file :
         {"./usr/bin/kavosim", "./usr/sbin/updater", "./usr/share/man/man8/updater.8.gz",
          "./usr/share/man/man1/kavosim.1.gz", "./usr/share/man/man5/kavo-package.5.gz",
          "./usr/share/doc/kavo-updater/copyright", "./usr/share/doc/kavo-updater/changelog.gz",
          "./usr/share/doc/kavo-updater/README.md",
          "./usr/share/doc/kavo-updater/kavosim-report.schema.json"}) {
        EXPECT_NE(contents.out.find(file), std::string::npos) << file;
    }
    const Outcome lintian = RunProgram({"/usr/bin/lintian", "--fail-on", "error", deb}, dir_);
    EXPECT_EQ(lintian.status, 0) << lintian.out << lintian.err;
    EXPECT_EQ(lintian.out.find("E: "), std::string::npos) << lintian.out;
}

}  // namespace

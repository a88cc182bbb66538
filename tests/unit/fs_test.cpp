/*
 * Runs the mount queries and the recursive directory creation against real mounts, so it needs the
 * rights to unshare a mount namespace, mount, attach loop devices and change owners. The fixture
 * builds its mounts below a fresh directory and records an undo step after each success; teardown
 * runs these steps backwards. Lists and result arrays sit in small owning classes, so a test that
 * an assertion ends early still frees them. Argument errors and the pure classification rules are
 * tested without the fixture. Many failures are checked both by return value and by the error
 * slot, which is read right after the failing call.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "fs/fs_internal.h"
#include "kavo_fs.h"
#include "klibc_error.h"
#include "klibc_list.h"

namespace {

constexpr uint64_t kKiB = 1024;
constexpr uint64_t kMiB = 1024 * kKiB;

// Owns a list through the plain pointer that growing operations replace.
class OwnedList {
  public:
    // Uses EXPECT because a fatal ASSERT contains a return statement of a kind that a constructor
    // does not allow.
    explicit OwnedList(std::initializer_list<std::string> items = {}) {
        for (const std::string& item : items) {
            EXPECT_GE(KLIBCSzListPush(&list_, item.c_str()), 0);
        }
    }
    ~OwnedList() { KLIBCSzListFree(list_); }
    // A copy would hold the same pointer, and both destructors would free one list.
    OwnedList(const OwnedList&) = delete;
    OwnedList& operator=(const OwnedList&) = delete;

    // Hands out a reference so that callers can pass its address to functions that may replace the
    // list; the destructor then frees the current list and not the old one.
    KSzList*& ptr() { return list_; }
    std::vector<std::string> Items() const {
        std::vector<std::string> items;
        for (int i = 0; i < list_->count; ++i) {
            items.emplace_back(KLIBCSzListGet(list_, i));
        }
        return items;
    }

  private:
    // Initialised before the constructor body runs, so the first push already finds a list.
    KSzList* list_ = KLIBCSzListAlloc(0);
};

// The array of FSInfoGetAll with its records, freed as the caller must.
class InfoArray {
  public:
    // The array has one slot per path, while the result counts the filled slots and can be
    // smaller. count_ is therefore kept apart from result_, as the destructor must walk every
    // slot.
    explicit InfoArray(OwnedList& paths) : count_(paths.ptr()->count) {
        result_ = FSInfoGetAll(paths.ptr(), &array_);
    }
    ~InfoArray() {
        if (array_ != nullptr) {
            for (int i = 0; i < count_; ++i) {
                // Slots without a record are null, which FSInfoFree accepts.
                FSInfoFree(array_[i]);
            }
            std::free(array_);
        }
    }
    InfoArray(const InfoArray&) = delete;
    InfoArray& operator=(const InfoArray&) = delete;

    int result() const { return result_; }
    // No bounds check: i must lie between 0 and count_ - 1, and made() must hold.
    const FS_INFO* operator[](int i) const { return array_[i]; }
    bool made() const { return array_ != nullptr; }

  private:
    int count_;
    FS_INFO** array_ = nullptr;
    int result_;
};

// Returns what the command prints, without its exit status. If the pipe cannot be opened the
// result is empty, so callers have to check the text.
std::string RunForOutput(const std::string& command) {
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[256];
        while (fgets(buffer, sizeof buffer, pipe) != nullptr) {
            output += buffer;
        }
        pclose(pipe);
    }
    // Turns "/dev/loop0\n" into "/dev/loop0", which can then be used as a device path and in
    // further commands.
    while (!output.empty() && output.back() == '\n') {
        output.pop_back();
    }
    return output;
}

bool EnterPrivateMountNamespace() {
    // The static makes this happen once per process, so all tests share one namespace. A new
    // namespace keeps shared propagation from the old one, so without the recursive MS_PRIVATE the
    // mounts could spread back to the host. unshare() comes first, or the remount would alter the
    // host's own settings.
    static const bool entered = unshare(CLONE_NEWNS) == 0 &&
                                mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    return entered;
}

// Every mount lives below a fresh temporary directory of a private mount
// namespace; TearDown undoes mounts and loop devices in reverse order.
class FsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(EnterPrivateMountNamespace()) << std::strerror(errno);
        char pattern[] = "/tmp/fs_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
    }

    void TearDown() override {
        // The reverse order matters where steps depend on each other. For an image the list holds
        // unmount store, detach loop, unmount image; run backwards, the device is released before
        // it is detached, and the image file is closed before its tmpfs goes.
        for (auto undo = cleanup_.rbegin(); undo != cleanup_.rend(); ++undo) {
            (*undo)();
        }
        std::error_code ignored;
        // Runs after the unmounts, as a directory that is still a mount point cannot be removed.
        // The error_code overload reports through its argument instead of throwing.
        std::filesystem::remove_all(root_, ignored);
    }

    // The name may contain a slash if the parent exists already, as in "parent/hidden".
    std::string MakeDir(const std::string& name) {
        const std::string path = root_ + "/" + name;
        EXPECT_EQ(mkdir(path.c_str(), 0755), 0) << path;
        return path;
    }

    void Mount(const std::string& source, const std::string& dir, const char* type,
               unsigned long flags, const std::string& options) {
        ASSERT_EQ(mount(source.c_str(), dir.c_str(), type, flags, options.c_str()), 0)
            << dir << ": " << std::strerror(errno);
        // Reached only when mount() succeeded, so a failed mount leaves nothing to undo. dir is
        // captured by value because the step runs in TearDown, long after this call has returned.
        cleanup_.push_back([dir] { EXPECT_EQ(umount(dir.c_str()), 0) << dir; });
    }

    // A fresh directory with a tmpfs of sizeKiB whose source name is `source`.
    std::string MountTmpfs(const std::string& name, const std::string& source, uint64_t sizeKiB,
                           unsigned long flags = 0, const std::string& extra = "") {
        const std::string dir = MakeDir(name);
        // extra is appended as it is and so must start with a comma: 1024 with ",nr_inodes=64"
        // gives "size=1024k,nr_inodes=64".
        Mount(source, dir, "tmpfs", flags, "size=" + std::to_string(sizeKiB) + "k" + extra);
        return dir;
    }

    // An ext2-family image in its own tmpfs, attached to a loop device and
    // mounted as fsType. Returns the loop device.
    std::string MountExtImage(const std::string& name, const char* fsType,
                              const std::string& options) {
        // 16 MiB leaves ample room for the 8 MiB image.
        const std::string store = MountTmpfs(name + "-store", "imagestore", 16 * 1024);
        const std::string image = store + "/fs.img";
        { std::ofstream create(image); }
        // Makes a sparse file of the full length, from which mke2fs takes the size of the file
        // system.
        EXPECT_EQ(truncate(image.c_str(), 8 * kMiB), 0);
        // -F is needed because the target is a plain file and not a block device.
        EXPECT_EQ(std::system(("mke2fs -q -F -t " + std::string(fsType) + " " + image).c_str()), 0);
        const std::string device = RunForOutput("losetup --find --show " + image);
        // rfind() with position 0 is a prefix test; empty output from a failed losetup gives npos
        // and fails here.
        EXPECT_EQ(device.rfind("/dev/loop", 0), 0u) << device;
        cleanup_.push_back(
            [device] { EXPECT_EQ(std::system(("losetup -d " + device).c_str()), 0) << device; });
        Mount(device, MakeDir(name), fsType, 0, options);
        return device;
    }

    std::string root_;
    std::vector<std::function<void()>> cleanup_;
};

// Call it directly after the failing function, since the slot holds the latest error recorded.
void ExpectSlot(int code, const char* module) {
    EXPECT_EQ(KLIBCErrGet(), code);
    EXPECT_STREQ(KLIBCErrFileGet(), module);
}

// ---- FSInfoGetAll / FSInfoGet / FSGetFsAvailSize ----

TEST_F(FsTest, TmpfsRecordCarriesExactFiguresOfTheMount) {
    const std::string dir = MountTmpfs("data", "kavodata", 1024, 0, ",nr_inodes=64");
    // tmpfs counts whole pages, and 8 KiB fills two pages of 4 KiB exactly. The free space thus
    // drops by 8192 bytes, from 1048576 to 1040384.
    std::ofstream(dir + "/file") << std::string(8 * kKiB, 'x');

    FS_INFO* info = nullptr;
    ASSERT_EQ(FSInfoGet(dir.c_str(), &info), 1);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->szMountPath, dir);
    EXPECT_STREQ(info->szDevice, "kavodata");
    EXPECT_EQ(info->totalBytes, 1 * kMiB);
    EXPECT_EQ(info->availBytes, 1 * kMiB - 8 * kKiB);
    EXPECT_EQ(info->totalInodes, 64u);
    EXPECT_EQ(info->freeInodes, 62u);  // the root directory and the file
    EXPECT_EQ(info->roFlag, FS_RO_FLAG_RW);
    // tmpfs has no type of its own here and shares the code of ext3.
    EXPECT_EQ(info->fsType, FS_TYPE_EXT);
    FSInfoFree(info);

    EXPECT_EQ(FSGetFsAvailSize(dir.c_str()), 1 * kMiB - 8 * kKiB);
    // The size query takes any path inside the file system, whereas FSInfoGet has a record only
    // for a mount point.
    EXPECT_EQ(FSGetFsAvailSize((dir + "/file").c_str()), 1 * kMiB - 8 * kKiB);
}

TEST_F(FsTest, EachMountIsTypedByItsOwnNameMagicAndOptions) {
    const std::string ext4Device = MountExtImage("ext4", "ext4", "errors=remount-ro");
    const std::string ext3Device = MountExtImage("ext3", "ext3", "");
    const std::string readOnly = MountTmpfs("ro", "kavoro", 512, MS_RDONLY);
    const std::string proc = MakeDir("proc");
    Mount("proc", proc, "proc", 0, "");
    const std::string plain = MakeDir("plain");

    // The order differs from the order of mounting, so a record placed by mount order and not by
    // path would land in the wrong slot.
    OwnedList paths{root_ + "/ext4", proc, root_ + "/ext3", plain, readOnly};
    const InfoArray infos(paths);
    // Three of the five paths get a record; the other two leave null slots and do not make the
    // call fail.
    ASSERT_EQ(infos.result(), 3);
    const struct {
        int slot;
        std::string device;
        uint32_t fsType;
        uint32_t roFlag;
    } expected[] = {
        {0, ext4Device, FS_TYPE_EXT4, FS_RO_FLAG_RW},  // "remount-ro" merely ends in "ro"
        {2, ext3Device, FS_TYPE_EXT, FS_RO_FLAG_RW},
        {4, "kavoro", FS_TYPE_EXT, FS_RO_FLAG_RO},
    };
    for (const auto& e : expected) {
        ASSERT_NE(infos[e.slot], nullptr) << e.slot;
        EXPECT_STREQ(infos[e.slot]->szMountPath, KLIBCSzListGet(paths.ptr(), e.slot));
        EXPECT_EQ(infos[e.slot]->szDevice, e.device);
        EXPECT_EQ(infos[e.slot]->fsType, e.fsType) << e.slot;
        EXPECT_EQ(infos[e.slot]->roFlag, e.roFlag) << e.slot;
        EXPECT_GT(infos[e.slot]->totalBytes, 0u);
        // The ext images lose some of their 8 MiB to metadata, so only bounds are checked here,
        // not exact sizes.
        EXPECT_LE(infos[e.slot]->totalBytes, 8 * kMiB);
    }
    EXPECT_EQ(infos[1], nullptr);  // proc is no file system the system reports
    EXPECT_EQ(infos[3], nullptr);  // a directory, not a mount point

    for (const std::string& path : {proc, plain}) {
        FS_INFO dummy{};
        // Starts as non-null so that the null seen afterwards must come from the call. The result
        // 0 means no record, as distinct from -1 for bad arguments.
        FS_INFO* info = &dummy;
        EXPECT_EQ(FSInfoGet(path.c_str(), &info), 0) << path;
        EXPECT_EQ(info, nullptr) << path;
    }
}

TEST_F(FsTest, SlotSearchMatchesPathsInAnyOrderOncePerMountLine) {
    const std::string a = MountTmpfs("a", "kavo-a", 256);
    const std::string b = MountTmpfs("b", "kavo-b", 256);
    const std::string c = MountTmpfs("c", "kavo-c", 256);
    // a is listed twice but has a single mount line, which fills the first matching slot, 2, and
    // leaves slot 4 null. The unknown path and the empty one match nothing.
    OwnedList paths{c, root_ + "/none", a, b, a, ""};
    const InfoArray infos(paths);
    ASSERT_EQ(infos.result(), 3);
    const char* devices[] = {"kavo-c", nullptr, "kavo-a", "kavo-b", nullptr, nullptr};
    for (int slot = 0; slot < 6; ++slot) {
        if (devices[slot] == nullptr) {
            EXPECT_EQ(infos[slot], nullptr) << slot;
        } else {
            ASSERT_NE(infos[slot], nullptr) << slot;
            EXPECT_STREQ(infos[slot]->szDevice, devices[slot]);
        }
    }
}

TEST_F(FsTest, OverMountFillsOneSlotPerMountLineAndMeasuresTheVisibleMount) {
    const std::string dir = MountTmpfs("over", "kavo-lower", 1024);
    // Stacks a second tmpfs on the same directory. The mount table then has two lines with this
    // path, but a lookup by path reaches only the upper one.
    Mount("kavo-upper", dir, "tmpfs", 0, "size=2048k");

    FS_INFO* info = nullptr;
    ASSERT_EQ(FSInfoGet(dir.c_str(), &info), 1);
    EXPECT_STREQ(info->szDevice, "kavo-lower");  // the first mount-table line
    EXPECT_EQ(info->totalBytes, 2 * kMiB);       // statfs sees the later mount
    FSInfoFree(info);

    // Each mount line takes the next free slot with its path, so listing the path twice brings up
    // both devices, in table order.
    OwnedList twice{dir, dir};
    const InfoArray infos(twice);
    ASSERT_EQ(infos.result(), 2);
    EXPECT_STREQ(infos[0]->szDevice, "kavo-lower");
    EXPECT_STREQ(infos[1]->szDevice, "kavo-upper");
}

TEST_F(FsTest, LongPathsAreCutInTheRecordButMeasuredInFull) {
    std::string dir = root_;
    // root_ has 19 characters and each level adds 61, so the loop stops after five levels at 324,
    // with every single name well below the usual limit of 255.
    while (dir.size() < 300) {
        dir += "/" + std::string(60, 'd');
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    }
    Mount("kavo-long", dir, "tmpfs", 0, "size=512k");
    FS_INFO* info = nullptr;
    ASSERT_EQ(FSInfoGet(dir.c_str(), &info), 1);
    EXPECT_EQ(std::string(info->szMountPath), dir.substr(0, 255));
    // The right size shows that the full path was measured. The first 255 characters end inside
    // the fourth directory name, so a query on the cut path would find nothing.
    EXPECT_EQ(info->totalBytes, 512 * kKiB);
    FSInfoFree(info);
}

TEST_F(FsTest, MountHiddenBelowAnotherIsDroppedWithoutFailingTheQuery) {
    const std::string parent = MakeDir("parent");
    const std::string hidden = MakeDir("parent/hidden");
    Mount("kavo-hidden", hidden, "tmpfs", 0, "size=256k");
    // The order is essential: the cover goes on last and is itself empty, so the path of hidden no
    // longer exists although its mount line remains. At teardown the cover comes off first and
    // makes hidden reachable for its own unmount.
    Mount("kavo-cover", parent, "tmpfs", 0, "size=256k");  // statfs of hidden now fails

    OwnedList paths{hidden, parent};
    const InfoArray infos(paths);
    ASSERT_EQ(infos.result(), 1);
    EXPECT_EQ(infos[0], nullptr);
    ASSERT_NE(infos[1], nullptr);
    EXPECT_STREQ(infos[1]->szDevice, "kavo-cover");
}

TEST(FsInfoArguments, BadArgumentsFailWithTheirCode) {
    FS_INFO dummy{};
    // A non-null start value shows that FSInfoGetAll resets its output even on bad arguments.
    // FSInfoGet, by contrast, leaves the output alone when the path is null.
    FS_INFO** array = reinterpret_cast<FS_INFO**>(&dummy);
    EXPECT_EQ(FSInfoGetAll(nullptr, &array), -1);
    EXPECT_EQ(array, nullptr);
    ExpectSlot(KLIBC_ERR_BAD_PARAM, "fs_info_get_all.c");
    OwnedList paths{"/"};
    EXPECT_EQ(FSInfoGetAll(paths.ptr(), nullptr), -1);

    FS_INFO* info = &dummy;
    EXPECT_EQ(FSInfoGet(nullptr, &info), -1);
    EXPECT_EQ(info, &dummy);
    ExpectSlot(KLIBC_ERR_BAD_PARAM, "fs_info_get.c");
    EXPECT_EQ(FSInfoGet("/", nullptr), -1);

    EXPECT_EQ(FSGetFsAvailSize(nullptr), 0u);
    ExpectSlot(KLIBC_ERR_BAD_PARAM, "fs_get_fs_avail_size.c");
    // A path that does not exist also gives 0, so the value alone cannot tell a failure from a
    // file system without free space.
    EXPECT_EQ(FSGetFsAvailSize("/no/such/path"), 0u);

    FSInfoFree(nullptr);
}

TEST(FsInfoArguments, EmptyRequestGivesAnEmptyArray) {
    OwnedList none;
    const InfoArray infos(none);
    EXPECT_EQ(infos.result(), 0);
    // Even with no paths an array is allocated, so the caller has to free it in this case too.
    EXPECT_TRUE(infos.made());
}

TEST(FsTypeRules, NameDecidesBeforeMagicNumber) {
    using kavo::detail::FsTypeCode;
    constexpr uint32_t kTmpfs = 0x01021994, kExt = 0xEF53, kFuse = 0x65735546;
    // The FUSE entries share one magic number and differ only by name, which is why the name has
    // to be looked at first. A FUSE name that no rule knows gets no code at all.
    const struct {
        const char* name;
        uint32_t magic;
        int code;  // -1: no record
    } cases[] = {
        {"ext4", kExt, 2},
        {"ext3", kExt, 1},
        {"fuse.gvfsd-fuse", kFuse, 12},
        {"ext3", kExt, 1},  // typed afresh after a FUSE entry
        {"fuse.glusterfs", kFuse, 10},
        {"fuse.kavoarchvfs", kFuse, 20},
        {"fuseblk.ntfs", kFuse, 5},
        {"fuse.ntfs", kFuse, 5},
        {"fuse.kavodedup-fused", kFuse, 22},
        {"fuse.other", kFuse, -1},
        {"ntfs3", 0x5346544E, 5},
        {"vfat", 0x4D44, 0},
        {"tmpfs", kTmpfs, 1},
        {"btrfs", 0x9123683E, 3},
        {"smb3", 0xFE534D42, 6},
        {"cifs", 0xFF534D42, 6},
        {"hfsplus", 0x482B, 7},
        {"iso9660", 0x9660, 8},
        {"udf", 0x15013346, 9},
        {"ubifs", 0x24051905, 11},
        {"nfs", 0x6969, 14},
        {"exfat", 0x2011BAB0, 18},
        {"proc", 0x9FA0, -1},
    };
    for (const auto& c : cases) {
        const auto code = FsTypeCode(c.name, c.magic);
        EXPECT_EQ(code ? static_cast<int>(*code) : -1, c.code) << c.name;
    }
}

TEST(FsTypeRules, ReadOnlyWhenOptionsBeginWithRoOrMentionCorruption) {
    using kavo::detail::RoFlagFromOptions;
    // Mount tables write ro or rw as the first option, so the start of the text decides. A later
    // "ro", as in "errors=remount-ro", describes the reaction to errors and not the present state.
    EXPECT_EQ(RoFlagFromOptions("ro,relatime"), FS_RO_FLAG_RO);
    EXPECT_EQ(RoFlagFromOptions("rw,relatime,errors=remount-ro"), FS_RO_FLAG_RW);
    EXPECT_EQ(RoFlagFromOptions("rw,corrupt"), FS_RO_FLAG_RO);
}

// ---- FSPathEnum ----

TEST_F(FsTest, PathEnumFiltersByPrefixAndMode) {
    const std::string rw = MountTmpfs("rw", "kavo-rw", 256);
    const std::string ro = MountTmpfs("ro", "kavo-ro", 256, MS_RDONLY);
    using Paths = std::vector<std::string>;
    // Mode 0 sets no condition and so gives the same list as both bits together. rw is mounted
    // first and is expected first.
    const struct {
        uint32_t mode;
        Paths expected;
    } cases[] = {
        {0, {rw, ro}},
        {FS_PATH_MODE_RW, {rw}},
        {FS_PATH_MODE_RO, {ro}},
        {FS_PATH_MODE_RW | FS_PATH_MODE_RO, {rw, ro}},
    };
    for (const auto& c : cases) {
        // The entry already in the list shows that the call appends and does not start afresh.
        OwnedList list{"kept"};
        // The prefix is the test's own fresh directory, which keeps the host's mounts out of the
        // result.
        const FS_PATH_FILTER filter{root_.c_str(), c.mode};
        ASSERT_EQ(FSPathEnum(&filter, &list.ptr()), 0);
        Paths expected{"kept"};
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
        EXPECT_EQ(list.Items(), expected) << c.mode;
    }
}

TEST_F(FsTest, PathEnumWithoutFilterListsEveryMountInTableOrder) {
    const std::string rw = MountTmpfs("rw", "kavo-rw", 256);
    const std::string ro = MountTmpfs("ro", "kavo-ro", 256, MS_RDONLY);
    OwnedList list;
    ASSERT_EQ(FSPathEnum(nullptr, &list.ptr()), 0);
    const std::vector<std::string> items = list.Items();
    ASSERT_GE(items.size(), 3u);
    EXPECT_EQ(items[0], "/");
    // New mounts go to the end of the table, so the last two belong to this test; how many precede
    // them depends on the host.
    EXPECT_EQ(std::vector<std::string>(items.end() - 2, items.end()),
              (std::vector<std::string>{rw, ro}));
}

TEST(FsPathEnumArguments, NullListFails) {
    EXPECT_EQ(FSPathEnum(nullptr, nullptr), -1);
    ExpectSlot(KLIBC_ERR_BAD_PARAM, "fs_path_enum.c");
    // A valid address that holds a null list is refused in the same way as a null address.
    KSzList* none = nullptr;
    EXPECT_EQ(FSPathEnum(nullptr, &none), -1);
}

// ---- KAVOFSMkdirP ----

struct Status {
    mode_t mode;
    uid_t uid;
    gid_t gid;
    bool isDir;
};

// If stat() fails, the expectation is recorded and the fields come back as zero. The mask 07777
// drops the file type and keeps the permission, set-id and sticky bits.
Status StatusOf(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
    return {static_cast<mode_t>(status.st_mode & 07777), status.st_uid, status.st_gid,
            S_ISDIR(status.st_mode)};
}

// Restores the test process's umask.
class UmaskScope {
  public:
    // umask() can only be read by setting it, so the old value is saved in the same call. It
    // applies to the whole process and would otherwise carry over into later tests.
    explicit UmaskScope(mode_t mask) : saved_(umask(mask)) {}
    ~UmaskScope() { umask(saved_); }

  private:
    mode_t saved_;
};

TEST_F(FsTest, MkdirCreatesTreeWithExactModeAndRequestedOwner) {
    const UmaskScope mask(022);
    const std::string path = root_ + "/a/b/c";
    const char* position = nullptr;
    // An id of -1 means leave unchanged, so only the user is set and the group stays that of the
    // process.
    ASSERT_EQ(KAVOFSMkdirP(path.c_str(), &position, 0, 1234, static_cast<gid_t>(-1), 0750), 0);
    // On success the position stands just behind the last component, which is the terminating null
    // when the path has no trailing slash.
    EXPECT_EQ(position, path.c_str() + path.size());
    for (const std::string& dir : {root_ + "/a", root_ + "/a/b", path}) {
        const Status status = StatusOf(dir);
        EXPECT_TRUE(status.isDir) << dir;
        EXPECT_EQ(status.mode, 0750u) << dir;
        EXPECT_EQ(status.uid, 1234u) << dir;
        EXPECT_EQ(status.gid, getgid()) << dir;
    }
    EXPECT_EQ(StatusOf(root_).uid, 0u);  // existing parents keep their owner
    // umask() returns the mask in force, so this reads it and sets the same value again; the scope
    // object restores the original afterwards.
    EXPECT_EQ(umask(022), 022u);         // the caller's umask is back
}

TEST_F(FsTest, MkdirDefaultModeFollowsUmaskAndLeavesOwnership) {
    const UmaskScope mask(027);
    const std::string path = root_ + "/x/y/";
    const char* position = nullptr;
    // With mode -1 the directories get 0777 less the umask: 0777 without 027 is 0750.
    ASSERT_EQ(KAVOFSMkdirP(path.c_str(), &position, 0, static_cast<uid_t>(-1),
                           static_cast<gid_t>(-1), -1),
              0);
    EXPECT_EQ(position, path.c_str() + path.size() - 1);  // the trailing slash
    const Status status = StatusOf(root_ + "/x/y");
    EXPECT_EQ(status.mode, 0750u);
    EXPECT_EQ(status.uid, getuid());
    EXPECT_EQ(status.gid, getgid());
}

TEST_F(FsTest, MkdirOnExistingTreeChangesNothing) {
    const std::string path = MakeDir("keep");
    ASSERT_EQ(chmod(path.c_str(), 0700), 0);
    // A null position is accepted. The owner, the mode and the overwrite flag all differ from what
    // the directory has or needs, so any use of them on an existing directory would show.
    ASSERT_EQ(KAVOFSMkdirP(path.c_str(), nullptr, 1, 1234, 1234, 0755), 0);
    const Status status = StatusOf(path);
    EXPECT_EQ(status.mode, 0700u);
    EXPECT_EQ(status.uid, 0u);
    // The root path has no component to create and counts as success.
    EXPECT_EQ(KAVOFSMkdirP("/", nullptr, 0, 1234, 1234, 0755), 0);
}

TEST_F(FsTest, MkdirMeetsNonDirectoryInTheWay) {
    // Without overwrite the error depends on where the file stands: ENOTDIR when more components
    // follow it, EEXIST when it is the last one, with or without a trailing slash. With overwrite
    // the file gives way to a directory in both places.
    const struct {
        std::string suffix;  // below the file "f"
        int overwrite;
        int result;
        int error;  // errno and slot on failure
        int slot;
    } cases[] = {
        {"/f/sub", 0, -1, ENOTDIR, KLIBC_ERR_NOT_DIR},
        {"/f", 0, -1, EEXIST, KLIBC_ERR_EXISTS},
        {"/f/", 0, -1, EEXIST, KLIBC_ERR_EXISTS},
        {"/f/sub", 1, 0, 0, 0},
        {"/f", 1, 0, 0, 0},
    };
    for (const auto& c : cases) {
        const std::string dir = root_ + "/case";
        // The overwrite cases turn "f" into a directory, so each round starts from an empty one.
        std::filesystem::remove_all(dir);
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        std::ofstream(dir + "/f") << "file";
        const std::string path = dir + c.suffix;
        const char* position = nullptr;
        errno = 0;
        ASSERT_EQ(KAVOFSMkdirP(path.c_str(), &position, c.overwrite, static_cast<uid_t>(-1),
                               static_cast<gid_t>(-1), 0755),
                  c.result)
            << path;
        if (c.result == 0) {
            EXPECT_TRUE(StatusOf(path).isDir) << path;
            continue;
        }
        EXPECT_EQ(errno, c.error) << path;
        ExpectSlot(c.slot, "kavo_fs_mkdir_p.c");
        // Compares pointers and not text: the position must point into the caller's own path, just
        // behind "f", even when "/sub" follows.
        EXPECT_EQ(position, path.c_str() + (dir + "/f").size()) << path;
        EXPECT_FALSE(StatusOf(dir + "/f").isDir);
    }
}

TEST_F(FsTest, MkdirReportsCreationFailureAtTheFailingComponent) {
    const std::string readOnly = MountTmpfs("ro", "kavo-ro", 256, MS_RDONLY);
    const std::string path = readOnly + "/new/deeper";
    const char* position = nullptr;
    EXPECT_EQ(KAVOFSMkdirP(path.c_str(), &position, 0, static_cast<uid_t>(-1),
                           static_cast<gid_t>(-1), 0755),
              -1);
    // errno keeps the exact cause from the system, while the slot holds the more general code for
    // a failed creation.
    EXPECT_EQ(errno, EROFS);
    ExpectSlot(KLIBC_ERR_MKDIR_FAILED, "kavo_fs_mkdir_p.c");
    // The walk stops at the first component it cannot create, so the position stands behind "/new"
    // and "deeper" is not reached.
    EXPECT_EQ(position, path.c_str() + (readOnly + "/new").size());
}

TEST(FsMkdirArguments, NullOrEmptyPathFails) {
    const char* position = "unchanged";
    for (const char* path : {static_cast<const char*>(nullptr), ""}) {
        // Clears the slot so that the code found in the second round cannot be left over from the
        // first.
        KLIBCErrSet(0, nullptr, 0);
        EXPECT_EQ(KAVOFSMkdirP(path, &position, 0, 0, 0, 0755), -1);
        ExpectSlot(KLIBC_ERR_BAD_PARAM, "kavo_fs_mkdir_p.c");
        // Bad arguments leave the position untouched, unlike failures during the walk, which set
        // it to the failing component.
        EXPECT_STREQ(position, "unchanged");
    }
}

}  // namespace

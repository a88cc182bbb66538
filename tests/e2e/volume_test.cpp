// The volume operations on the simulated appliance: the storage manager's
// volume table, volume attributes, GlusterFS membership and the volume
// information list joined with file-system information.
#include <sys/mount.h>
#include <sys/statfs.h>
#include <syslog.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "appliance_fixture.h"
#include "kavo_fs.h"
#include "kavo_volume.h"
#include "klibc_error.h"

namespace {

constexpr uint64_t kMiB = 1ull << 20;
constexpr const char* kGlusterConf = "/var/packages/Brickwarden/etc/kavogluster.conf";

// The numbers come out as status, task, container type, location. A table row holds its location
// column before its container column, so the last two are swapped against the row text: "crashed
// building loc-eunit cnr-eunit" prints as "2 2 4 2".
std::string Describe(const VOLTAB_ENTRY& entry) {
    return std::string(entry.szDevPath) + " " + entry.szMountPath + " " +
           std::to_string(entry.status) + " " + std::to_string(entry.task) + " " +
           std::to_string(entry.cntrType) + " " + std::to_string(entry.location) + "\n";
}

// The order is volume number, volume type, container type, file system type, device, mounted flag,
// mount path, available bytes, total bytes, writable flag. The file system type is cast to a
// signed int because an unmounted volume is expected to print -1 there. Returning the buffer
// builds a string from it, so the local array may go out of scope.
std::string Describe(const VOL_INFO& info) {
    char line[256];
    std::snprintf(line, sizeof line, "%d %u %u %d %s %d %s %llu %llu %d\n", info.volNum,
                  info.volType, info.cntrType, static_cast<int>(info.fsType), info.szDevPath,
                  info.mounted, info.szMountPath, static_cast<unsigned long long>(info.availBytes),
                  static_cast<unsigned long long>(info.totalBytes), info.writable);
    return line;
}

// Prints each entry of a list to stdout, in list order.
template <typename Entry>
void PrintList(const Entry* head) {
    // The entry type selects the matching Describe overload, so the same loop serves both list
    // types, which are linked through pNext. A null head prints nothing, which makes an empty list
    // show up as empty output.
    for (const Entry* entry = head; entry != nullptr; entry = entry->pNext) {
        std::fputs(Describe(*entry).c_str(), stdout);
    }
}

// Common base of the volume tests. Code under test runs through RunFunction, where it reports only
// by what it prints and the number it returns. The test body then checks the output, exit status
// and syslog lines of the RunResult. Tables, settings and attributes have to be in place before
// that run.
class VolumeTest : public ApplianceTest {
  protected:
    void Configure(sim::ApplianceConfig& config, sim::PackageConfig&) override {
        // There is deliberately no /volume9 or /volumeUSB2 here: tests use those paths for volumes
        // that are not mounted. The sizes matter too, since the information list test expects them
        // as exact totals, for example 64 * 1048576 = 67108864 for /volume1.
        config.volumes = {{"/volume1", 64 * kMiB},
                          {"/volume2", 32 * kMiB},
                          {"/volume3", 16 * kMiB},
                          {"/volumeUSB1/usbshare", 8 * kMiB}};
    }

    // Rows must carry their own line ends, as the text is passed on unchanged.
    void WriteTable(const std::string& rows) { appliance_->WriteFile(VOLTAB_PATH, rows); }

    // The function's return value becomes the exit status of the run, so lambdas return a
    // different nonzero number for each check to show which one failed.
    sim::RunResult RunFunction(std::function<int()> function) {
        sim::RunOptions options;
        options.function = std::move(function);
        return appliance_->Run(options);
    }

    sim::RunResult RunShell(const std::string& script) {
        sim::RunOptions options;
        options.argv = {"/bin/sh", "-c", script};
        return appliance_->Run(options);
    }

    // Available bytes of a volume as the kernel reports them now.
    uint64_t AvailableBytes(const std::string& volume) const {
        // The test body looks at the volume from outside the run, so it has to translate the path
        // with HostPath first. EXPECT is used because gtest's ASSERT macros cannot return from a
        // function that yields a value.
        struct statfs figures {};
        EXPECT_EQ(statfs(appliance_->HostPath(volume).c_str(), &figures), 0);
        // The block size is widened before multiplying so that the product is computed in 64 bits.
        // f_bavail counts the blocks open to unprivileged users, which can be fewer than the free
        // blocks.
        return static_cast<uint64_t>(figures.f_bsize) * figures.f_bavail;
    }
};

// --- The volume table ---

TEST_F(VolumeTest, TableListsGoodRowsLastFirstAndSkipsBadOnesWithTheirLogLines) {
    // The device path is 205 characters long, while the expected output keeps "/dev/" and 122
    // more. A table entry therefore holds the first 127 characters, and an overlong path is cut
    // without rejecting the row.
    const std::string longDevice = "/dev/" + std::string(200, 'd');
    // A good row has exactly six columns, separated by any run of blanks or tabs, as the /dev/md3
    // row shows. The /dev/md4 row has seven columns and /dev/md5 has five. The /dev/md6 row has
    // the right count but an unknown location. The container name "other" is accepted and gives
    // type 8, so an unlisted container name does not cost the row as an unknown location does.
    WriteTable(
        "/dev/md2 /volume1 normal none loc-internal cnr-internal\n"
        "/dev/md3\t/volume2  crashed building loc-eunit cnr-eunit\n"
        "/dev/md4 /volume3 normal none loc-internal cnr-internal extra\n"
        "/dev/md5 /volume4 normal none loc-internal\n"
        "/dev/md6 /volume5 normal none loc-moon cnr-internal\n"
        "\n"
        "/dev/sdq1 /volumeUSB1/usbshare normal none loc-usb cnr-cross\n" +
        longDevice + " /volumeSATA1/satashare normal none loc-esata other\n");
    // Bad rows do not make the enumeration fail: the status must be 0 although three rows and an
    // empty line are skipped. The good rows that follow the unknown location must not clear the
    // error it left, because the error is read only after the whole table has been handled.
    const sim::RunResult result = RunFunction([] {
        VOLTAB_ENTRY* head = nullptr;
        const int status = VolumeTableEnum(&head, nullptr, nullptr);
        PrintList(head);
        VolumeTableListFree(head);
        // The unknown location left its reason in the slot.
        return status == 0 && KLIBCErrGet() == KLIBC_ERR_VOLTAB_COLUMN ? 0 : 1;
    });
    ASSERT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.output, "/dev/" + std::string(122, 'd') +
                                 " /volumeSATA1/satashare 1 1 8 8\n"
                                 "/dev/sdq1 /volumeUSB1/usbshare 1 1 1 4\n"
                                 "/dev/md3 /volume2 2 2 4 2\n"
                                 "/dev/md2 /volume1 1 1 2 1\n");
    const std::string module = "volume_table_enum.c";
    EXPECT_TRUE(HasLine(result, module,
                        "Wrong volume table row format [/dev/md4 /volume3 normal none "
                        "loc-internal cnr-internal extra]"));
    EXPECT_TRUE(HasLine(result, module,
                        "Wrong volume table row format [/dev/md5 /volume4 normal none "
                        "loc-internal]"));
    // An empty line is treated as a row with the wrong number of columns, so it is logged with
    // nothing between the brackets.
    EXPECT_TRUE(HasLine(result, module, "Wrong volume table row format []"));
    // The unknown location yields two lines, one naming the bad column value and one quoting the
    // whole row. A wrong column count yields only the format message.
    EXPECT_TRUE(HasLine(result, module, "Invalid location [loc-moon] in volumetab column"));
    EXPECT_TRUE(HasLine(result, module,
                        "Fail to parse volume table column from [/dev/md6 /volume5 normal none "
                        "loc-moon cnr-internal]"));
    // The low three bits of a syslog priority are the severity and the higher bits the facility.
    // Masking with 7 compares the severity alone, so a bad row may not raise anything above debug
    // level.
    for (const sim::SyslogLine& line : result.syslog) {
        EXPECT_EQ(line.priority & 7, LOG_DEBUG) << line.text;
    }
}

// Filter verdicts by row number: 0 keep, 1 drop, 2 keep and stop, 3 abort.
struct FilterCase {
    std::vector<int> verdicts;
    // This is the exit status of the run, 0 or 1, and not the value VolumeTableEnum returned: any
    // nonzero return is mapped to 1.
    int status;
    std::string listed;  // mount paths in list order
};

// gtest finds this overload by argument type and uses it to describe the parameter in test
// listings and failure messages, in place of a raw byte dump.
void PrintTo(const FilterCase& c, std::ostream* os) {
    *os << "verdicts";
    for (int v : c.verdicts)
        *os << " " << v;
}

class VolumeTableFilterTest : public VolumeTest,
                              public ::testing::WithParamInterface<FilterCase> {};

TEST_P(VolumeTableFilterTest, FilterVerdictsShapeTheList) {
    WriteTable(
        "/dev/md2 /volume1 normal none loc-internal cnr-internal\n"
        "/dev/md3 /volume2 normal none loc-internal cnr-internal\n"
        "/dev/md4 /volume3 normal none loc-internal cnr-internal\n"
        "/dev/md5 /volume4 normal none loc-internal cnr-internal\n");
    const FilterCase& c = GetParam();
    const sim::RunResult result = RunFunction([&c] {
        // The filter lambda captures nothing and gets its state through the data pointer. The
        // counter moves on by one with each call, so verdict i belongs to row i only as long as
        // the filter is called once per row in table order. Calls beyond the last verdict answer
        // 0, keep.
        struct Verdicts {
            const std::vector<int>* verdicts;
            size_t next;
        } state{&c.verdicts, 0};
        const VOLTAB_FILTER filter = [](const VOLTAB_ENTRY*, void* data) {
            auto* s = static_cast<Verdicts*>(data);
            return s->next < s->verdicts->size() ? (*s->verdicts)[s->next++] : 0;
        };
        // Starting from a non-null head separates two outcomes that would otherwise look alike:
        // success with an empty list sets head to null, while an aborted enumeration leaves it
        // alone. The sentinel lives on the stack, so it must not be passed to VolumeTableListFree.
        VOLTAB_ENTRY sentinel{};
        VOLTAB_ENTRY* head = &sentinel;
        const int status = VolumeTableEnum(&head, filter, &state);
        if (head == &sentinel) {
            std::fputs("untouched", stdout);
        } else {
            for (const VOLTAB_ENTRY* e = head; e != nullptr; e = e->pNext) {
                std::printf("%s ", e->szMountPath);
            }
            VolumeTableListFree(head);
        }
        return status == 0 ? 0 : 1;
    });
    EXPECT_EQ(result.exitStatus, c.status);
    EXPECT_EQ(result.output, c.listed);
}

// Listed paths run from the last kept row to the first. With verdicts 0, 2, 0, 0 the second row is
// kept and ends the scan, giving "/volume2 /volume1 ". With 0, 0, 3, 0 the two rows already kept
// are given up and the call fails.
INSTANTIATE_TEST_SUITE_P(
    Verdicts, VolumeTableFilterTest,
    ::testing::Values(FilterCase{{0, 0, 0, 0}, 0, "/volume4 /volume3 /volume2 /volume1 "},
                      FilterCase{{1, 0, 1, 0}, 0, "/volume4 /volume2 "},
                      FilterCase{{0, 2, 0, 0}, 0, "/volume2 /volume1 "},
                      FilterCase{{7, -1, 1, 1}, 0, "/volume2 /volume1 "},  // unknown acts as keep
                      FilterCase{{1, 1, 1, 1}, 0, ""}, FilterCase{{0, 0, 3, 0}, 1, "untouched"}));

TEST_F(VolumeTest, LocationFilterSelectsByMask) {
    WriteTable(
        "/dev/md2 /volume1 normal none loc-internal cnr-internal\n"
        "/dev/md3 /volume2 normal none loc-eunit cnr-eunit\n"
        "/dev/sdq1 /volumeUSB1/usbshare normal none loc-usb cnr-cross\n"
        "/dev/sdr1 /volumeSATA1/satashare normal none loc-esata cnr-cross\n");
    const sim::RunResult result = RunFunction([] {
        // Each location is one bit: internal 1, eunit 2, usb 4, esata 8. An entry is kept when its
        // bit is in the mask, so 3 selects internal and eunit and 12 selects usb and esata. The
        // filter receives the mask by address, as its data pointer.
        for (uint32_t mask : {1u, 3u, 4u, 12u}) {
            VOLTAB_ENTRY* head = nullptr;
            if (VolumeTableEnum(&head, VolumeTableLocationFilter, &mask) != 0) {
                return 1;
            }
            std::printf("%u:", mask);
            for (const VOLTAB_ENTRY* e = head; e != nullptr; e = e->pNext) {
                std::printf(" %s", e->szMountPath);
            }
            std::printf("\n");
            VolumeTableListFree(head);
        }
        return 0;
    });
    ASSERT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.output,
              "1: /volume1\n"
              "3: /volume2 /volume1\n"
              "4: /volumeUSB1/usbshare\n"
              "12: /volumeSATA1/satashare /volumeUSB1/usbshare\n");
}

TEST_F(VolumeTest, WithoutATableNothingIsListedAndNothingLogged) {
    const sim::RunResult result = RunFunction([] {
        VOLTAB_ENTRY sentinel{};
        VOLTAB_ENTRY* head = &sentinel;
        // A missing table counts as success, but head is not written, unlike an existing table
        // whose rows are all dropped. Callers must set head to null themselves before the call.
        if (VolumeTableEnum(&head, nullptr, nullptr) != 0 || head != &sentinel) {
            return 1;
        }
        return VolumeMountVolAllEnum(0, 3, 0) == nullptr ? 0 : 2;
    });
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_TRUE(result.syslog.empty());
}

TEST_F(VolumeTest, ATableThatCannotBeReadFailsTheEnumeration) {
    // Root reads any file; a regular file whose read fails stands in for a broken table.
    ASSERT_EQ(
        RunShell("mkdir -p /run/kavostorage && ln -s /proc/self/mem " + std::string(VOLTAB_PATH))
            .exitStatus,
        0);
    // /proc/self/mem resolves to the memory of whichever process opens it. Opening succeeds, but
    // reading from offset 0 fails because nothing is mapped there, so this reaches the read
    // failure rather than the missing-table case.
    const sim::RunResult result = RunFunction([] {
        VOLTAB_ENTRY* head = nullptr;
        if (VolumeTableEnum(&head, nullptr, nullptr) != -1 || head != nullptr) {
            return 1;
        }
        if (VolumeMountVolInfoEnum(0, 0) != nullptr) {
            return 2;
        }
        // VolumeMountVolInfoEnum returns null both for a failure and for an empty list, so the
        // error slot is what tells them apart. A read failure leaves the same code as a bad column
        // does.
        return KLIBCErrGet() == KLIBC_ERR_VOLTAB_COLUMN ? 0 : 3;
    });
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_TRUE(
        HasLine(result, "volume_table_enum.c", "Fail to open [/run/kavostorage/volumetab]"));
    EXPECT_TRUE(HasLine(result, "volume_mount_vol_info_enum.c", "Fail to enum volume table"));
}

// --- Volume attributes ---

struct AttributeCase {
    std::string path;
    std::string setfattr;  // value given to setfattr for the base path, "" for none
    int status;
    // -99 is the test's own start value. Expecting it together with status -1 means that a failed
    // call must not write the attribute.
    int attribute;
};

void PrintTo(const AttributeCase& c, std::ostream* os) {
    *os << c.path << " value " << (c.setfattr.empty() ? "none" : c.setfattr);
}

class VolumeAttributeTest : public VolumeTest,
                            public ::testing::WithParamInterface<AttributeCase> {};

TEST_P(VolumeAttributeTest, ReadsTheAttributeOrWhetherTheVolumeIsMounted) {
    const AttributeCase& c = GetParam();
    if (!c.setfattr.empty()) {
        // The attribute belongs to the volume's base path and not to the path asked about.
        // "/volume1/share/dir" does not exist here, so setfattr has to be aimed at the parsed
        // base.
        VOL_PATH_BASE base{};
        ASSERT_EQ(VolumePathBaseParse(c.path.c_str(), &base), 0);
        const sim::RunResult set =
            RunShell("setfattr -n user.kavo.vol.attr -v " + c.setfattr + " " + base.szPath);
        ASSERT_EQ(set.exitStatus, 0) << set.output;
    }
    const sim::RunResult result = RunFunction([&c] {
        int attribute = -99;
        const int status = VolumeAttributeGet(c.path.c_str(), &attribute);
        std::printf("%d %d", status, attribute);
        return 0;
    });
    EXPECT_EQ(result.output, std::to_string(c.status) + " " + std::to_string(c.attribute));
}

// setfattr reads a value starting with 0x as hexadecimal bytes, and the reader drops the last byte
// before parsing. 0x3200 is the digit 2 and a zero byte, leaving "2"; 0x31360a is "16" and a line
// end, leaving 16. The plain value 7 is a single byte, so nothing is left and the read fails.
INSTANTIATE_TEST_SUITE_P(Values, VolumeAttributeTest,
                         ::testing::Values(
                             // the writer ends the number with a terminator or a line end
                             AttributeCase{"/volume1/share/dir", "0x3200", 0, 2},
                             AttributeCase{"/volume2", "0x31360a", 0, 16},
                             AttributeCase{"/volumeUSB1/usbshare/photos", "0x3500", 0, 5},
                             // without an attribute: whether the base path is a mounted file system
                             AttributeCase{"/volume3/share", "", 0, 1},
                             AttributeCase{"/volume9/share", "", 0, 0},
                             // a value without its last byte loses its only digit
                             AttributeCase{"/volume1", "7", -1, -99},
                             AttributeCase{"/volume1", "0x782000", -1, -99},
                             AttributeCase{"/mnt/share", "", -1, -99}));

TEST_F(VolumeTest, AnUnreadableAttributeValueIsLogged) {
    // The value "abc" has no terminator, so its last letter is dropped and the log is expected to
    // show "ab".
    ASSERT_EQ(RunShell("setfattr -n user.kavo.vol.attr -v abc /volume1").exitStatus, 0);
    const sim::RunResult result = RunFunction([] {
        int attribute = 0;
        return VolumeAttributeGet("/volume1", &attribute) == -1 ? 0 : 1;
    });
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_TRUE(result.HasSyslog("Failed to read formatted data from string, errno:["));
    EXPECT_TRUE(result.HasSyslog("szValue:[ab]"));
}

// --- GlusterFS membership ---

struct MembershipCase {
    std::string settings;  // "/etc/kavoinfo.conf" lines
    std::string gluster;   // the GlusterFS settings, "-" for none
    int role;
    int storageNode;
    int bricksInUse;  // VolumeIsUsedByGlusterfs of a volume holding a brick
};

void PrintTo(const MembershipCase& c, std::ostream* os) {
    *os << "settings [" << c.settings << "] gluster [" << c.gluster << "]";
}

class GlusterMembershipTest : public VolumeTest,
                              public ::testing::WithParamInterface<MembershipCase> {};

TEST_P(GlusterMembershipTest, RoleDecidesWhetherBricksCount) {
    const MembershipCase& c = GetParam();
    appliance_->WriteFile("/etc/kavoinfo.conf", c.settings);
    // A "-" leaves the GlusterFS settings file absent, which is a different case from a file that
    // lacks a key.
    if (c.gluster != "-") {
        appliance_->WriteFile(kGlusterConf, c.gluster);
    }
    // The brick directory exists in every case, so a 0 for bricks in use comes from the settings
    // and not from an empty volume.
    ASSERT_EQ(RunShell("mkdir /volume1/@brick1").exitStatus, 0);
    const sim::RunResult result = RunFunction([] {
        std::printf("%d %d %d", KavoGlusterfsRoleGet(), KavoGlusterfsIsRole(1),
                    VolumeIsUsedByGlusterfs("/volume1/share"));
        return 0;
    });
    EXPECT_EQ(result.output, std::to_string(c.role) + " " + std::to_string(c.storageNode) + " " +
                                 std::to_string(c.bricksInUse));
    // The message must appear exactly when the brick check returns -1; a plain non-member must
    // stay quiet.
    EXPECT_EQ(result.HasSyslog("Failed to check storage node of glusterservice."),
              c.bricksInUse < 0);
}

// Membership needs join_ovx_cms set to yes in either letter case, a gluster_id, and a role from 1
// to 15. Anything else reads as role 0. The role is a set of bits: 3 and 15 contain bit 1 and
// count as storage node, while 2 does not, so its bricks are ignored.
INSTANTIATE_TEST_SUITE_P(
    Settings, GlusterMembershipTest,
    ::testing::Values(
        MembershipCase{"join_ovx_cms=yes\n", "gluster_id=\"g1\"\nrole=\"1\"\n", 1, 1, 1},
        MembershipCase{"join_ovx_cms=\"YES\"\n", "gluster_id=\"g1\"\nrole=\"3\"\n", 3, 1, 1},
        MembershipCase{"join_ovx_cms=yes\n", "gluster_id=\"g1\"\nrole=\"2\"\n", 2, 0, 0},
        MembershipCase{"join_ovx_cms=yes\n", "gluster_id=\"g1\"\nrole=\"15\"\n", 15, 1, 1},
        MembershipCase{"join_ovx_cms=yes\n", "gluster_id=\"g1\"\nrole=\"16\"\n", 0, 0, 0},
        MembershipCase{"join_ovx_cms=yes\n", "gluster_id=\"g1\"\nrole=\"0\"\n", 0, 0, 0},
        MembershipCase{"join_ovx_cms=yes\n", "gluster_id=\"g1\"\nrole=\"x\"\n", 0, 0, 0},
        MembershipCase{"join_ovx_cms=yes\n", "role=\"1\"\n", 0, 0, 0},
        MembershipCase{"join_ovx_cms=yes\n", "gluster_id=\"g1\"\n", 0, 0, 0},
        MembershipCase{"join_ovx_cms=yes\n", "-", 0, 0, 0},
        MembershipCase{"join_ovx_cms=no\n", "gluster_id=\"g1\"\nrole=\"1\"\n", 0, 0, 0},
        MembershipCase{"", "gluster_id=\"g1\"\nrole=\"1\"\n", 0, 0, 0},
        // a role too long for its buffer is a read error
        MembershipCase{"join_ovx_cms=yes\n", "gluster_id=\"g1\"\nrole=\"123456789\"\n", -1, -1,
                       -1}));

// Makes the appliance a storage node with role 1, without which VolumeIsUsedByGlusterfs answers 0
// before bricks matter. Derived fixtures must call this Configure first, or they lose the volumes
// and these settings.
class StorageNodeTest : public VolumeTest {
  protected:
    void Configure(sim::ApplianceConfig& config, sim::PackageConfig& package) override {
        VolumeTest::Configure(config, package);
        config.files["/etc/kavoinfo.conf"] = "join_ovx_cms=\"yes\"\n";
        config.files[kGlusterConf] = "gluster_id=\"g1\"\nrole=\"1\"\n";
    }
};

TEST_F(StorageNodeTest, BricksAreEntriesOfTheVolumeNamedWithBrick) {
    ASSERT_EQ(RunShell("mkdir /volume1/@brick1 /volume3/share && touch /volume2/old@brick.tar "
                       "/volume3/share/@brick && mkdir -p /volumeUSB1/usbshare/@brick")
                  .exitStatus,
              0);
    const sim::RunResult result = RunFunction([] {
        // The path is reduced to its volume first, so "/volume2/share" gives 1 although no such
        // directory exists. -1 covers both a volume whose directory is missing and a path that is
        // no volume path, whereas /volumeX1 gives 0 without having a directory.
        for (const char* path : {"/volume1", "/volume2/share", "/volume3/share", "/volume9",
                                 "/volumeUSB1/usbshare", "/volumeX1", "/mnt/share"}) {
            std::printf("%s %d\n", path, VolumeIsUsedByGlusterfs(path));
        }
        return 0;
    });
    EXPECT_EQ(result.output,
              "/volume1 1\n"
              "/volume2/share 1\n"        // files count as well as directories
              "/volume3/share 0\n"        // only the volume's own entries count
              "/volume9 -1\n"             // no such volume directory
              "/volumeUSB1/usbshare 0\n"  // external volumes never hold bricks
              "/volumeX1 0\n"             // shared volumes only on dual-head systems
              "/mnt/share -1\n");
}

class DualHeadStorageNodeTest : public StorageNodeTest {
  protected:
    void Configure(sim::ApplianceConfig& config, sim::PackageConfig& package) override {
        StorageNodeTest::Configure(config, package);
        config.files["/etc.defaults/kavoinfo.conf"] = "support_dual_head=\"yes\"\n";
    }
};

// A plain directory is enough: /volumeX1 is created with mkdir and not mounted, so the brick check
// does not depend on a mounted file system.
TEST_F(DualHeadStorageNodeTest, SharedVolumesHoldBricksToo) {
    ASSERT_EQ(RunShell("mkdir -p /volumeX1/@brick1").exitStatus, 0);
    const sim::RunResult result =
        RunFunction([] { return VolumeIsUsedByGlusterfs("/volumeX1/share") == 1 ? 0 : 1; });
    EXPECT_EQ(result.exitStatus, 0);
}

TEST_F(StorageNodeTest, SettingsAreReadByKey) {
    const sim::RunResult result = RunFunction([] {
        // The buffer is prefilled so that printing "[g1]" proves the value was both written and
        // terminated. The result for this two-character value is 3, so callers should test for a
        // positive number, not for 1.
        char buffer[8] = "xxxxxxx";
        const int found = KavoGlusterfsConfGet("gluster_id", buffer, sizeof buffer);
        std::printf("%d [%s] ", found, buffer);
        // Two bytes hold "g1" but not its terminator, so the call must fail with
        // KLIBC_ERR_BUF_TOO_SMALL instead of returning a cut value. An absent key is no error and
        // gives 0.
        char tiny[2];
        const int tooSmall = KavoGlusterfsConfGet("gluster_id", tiny, sizeof tiny);
        std::printf("%d %d ", tooSmall, KLIBCErrGet() == KLIBC_ERR_BUF_TOO_SMALL ? 1 : 0);
        std::printf("%d", KavoGlusterfsConfGet("missing", buffer, sizeof buffer));
        return 0;
    });
    EXPECT_EQ(result.output, "3 [g1] -1 1 0");
}

TEST_F(VolumeTest, WithoutGlusterSettingsNoKeyIsFound) {
    const sim::RunResult result = RunFunction([] {
        char buffer[8] = "xxxxxxx";
        // The result is passed on as the exit status, so the 0 expected below means that a missing
        // settings file is treated like a missing key.
        return KavoGlusterfsConfGet("gluster_id", buffer, sizeof buffer);
    });
    EXPECT_EQ(result.exitStatus, 0);
}

// --- The volume information list ---

TEST_F(VolumeTest, InformationListJoinsTheTableWithFileSystemFigures) {
    // This mount path and its device path are both longer than 31 characters. The information list
    // is expected to cut each to 31, a tighter limit than the 127 characters of a table entry.
    const std::string longMount = "/volumeUSB2/usbshare-with-a-rather-long-name";
    WriteTable(
        "/dev/md3 /volume2 crashed none loc-internal cnr-internal\n"
        "/dev/md4 /volume3 normal none loc-eunit cnr-eunit\n"
        "/dev/md9 /volume9 normal none loc-internal cnr-internal\n"
        "/dev/md2 /volume1 normal building loc-internal cnr-cross\n"
        "/dev/sdq1 /volumeUSB1/usbshare normal none loc-usb other\n"
        "/dev/device-path-longer-than-31-chars " +
        longMount + " normal none loc-usb cnr-cross\n");
    const sim::RunResult result = RunFunction([] {
        // A read-only volume is listed but not writable.
        if (mount(nullptr, "/volume3", nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
            return 1;
        }
        // The mask names only internal and usb, yet /volume3 with location eunit is expected too:
        // either internal bit brings in both internal locations.
        VOL_INFO* list = VolumeMountVolAllEnum(0, VOLTAB_LOC_INTERNAL | VOLTAB_LOC_USB, 0);
        PrintList(list);
        VolumeInfoListFree(list);
        // Unmounted volumes are a normal result, so neither they nor the cut paths may leave an
        // error code or a log line.
        return KLIBCErrGet() == KLIBC_ERR_NONE ? 0 : 2;
    });
    ASSERT_EQ(result.exitStatus, 0) << result.output;
    // Free space depends on the file system's own overhead, so it is measured when the expectation
    // is built. This holds only while nothing writes to the volumes after the run.
    const auto row = [this](const std::string& head, const std::string& volume,
                            const std::string& tail) {
        return head + " " + std::to_string(AvailableBytes(volume)) + " " + tail + "\n";
    };
    // Internal volumes come first, ordered by number although the table has them as 2, 3, 9, 1,
    // and external ones follow. /volume2 is not writable because its row says crashed, /volume3
    // because of the remount, while a running building task leaves /volume1 writable. Volumes
    // without a mounted file system show type -1 and zero figures.
    EXPECT_EQ(
        result.output,
        row("1 1 1 1 /dev/md2 1 /volume1", "/volume1", "67108864 1") +
            row("2 1 2 1 /dev/md3 1 /volume2", "/volume2", "33554432 0") +
            row("3 1 4 1 /dev/md4 1 /volume3", "/volume3", "16777216 0") +
            "9 1 2 -1 /dev/md9 0 /volume9 0 0 0\n" +
            row("1 4 8 1 /dev/sdq1 1 /volumeUSB1/usbshare", "/volumeUSB1/usbshare", "8388608 1") +
            "2 4 1 -1 /dev/device-path-longer-than-31 0 " + longMount.substr(0, 31) + " 0 0 0\n");
    EXPECT_TRUE(result.syslog.empty());
}

// Which volumes the list keeps, by first-only flag, location mask and include flags.
struct SelectionCase {
    int firstOnly;
    uint32_t mask;
    int include;
    std::string listed;
};

void PrintTo(const SelectionCase& c, std::ostream* os) {
    *os << "first-only " << c.firstOnly << " mask " << c.mask << " include " << c.include;
}

// Builds on the storage node fixture because the brick on /volume1 would not be noticed on an
// appliance without the role.
class VolumeSelectionTest : public StorageNodeTest,
                            public ::testing::WithParamInterface<SelectionCase> {};

TEST_P(VolumeSelectionTest, HiddenAndBrickVolumesNeedTheirIncludeFlags) {
    // /volume1 holds a brick; /volume2 and the USB share carry the hidden attribute.
    WriteTable(
        "/dev/md2 /volume1 normal none loc-internal cnr-internal\n"
        "/dev/md3 /volume2 normal none loc-internal cnr-internal\n"
        "/dev/sdq1 /volumeUSB1/usbshare normal none loc-usb cnr-cross\n"
        "/dev/md4 /volume3 normal none loc-eunit cnr-eunit\n");
    // The stored attribute reads as 2, which marks a volume as hidden. Setting it on the USB share
    // as well shows that hiding applies to internal volumes only: the share is listed even with
    // include 0.
    ASSERT_EQ(RunShell("mkdir /volume1/@brick1 && "
                       "setfattr -n user.kavo.vol.attr -v 0x3200 /volume2 && "
                       "setfattr -n user.kavo.vol.attr -v 0x3200 /volumeUSB1/usbshare")
                  .exitStatus,
              0);
    const SelectionCase& c = GetParam();
    const sim::RunResult result = RunFunction([&c] {
        VOL_INFO* list = VolumeMountVolAllEnum(c.firstOnly, c.mask, c.include);
        for (const VOL_INFO* info = list; info != nullptr; info = info->pNext) {
            std::printf("%s ", info->szMountPath);
        }
        VolumeInfoListFree(list);
        return 0;
    });
    EXPECT_EQ(result.output, c.listed);
}

// Include value 3 sets both flags. Masks 0, 2 and 3 give the same internal list, 4 gives only the
// USB share, and 8 gives nothing as no row has that location. First-only works on the internal and
// external parts separately, so mask 15 still yields two volumes. It acts before ordering by
// number, which is why /volume3 is kept and not /volume1.
INSTANTIATE_TEST_SUITE_P(
    Flags, VolumeSelectionTest,
    ::testing::Values(SelectionCase{0, 3, 0, "/volume3 "},
                      SelectionCase{0, 3, VOL_INCLUDE_GLUSTERFS, "/volume1 /volume3 "},
                      SelectionCase{0, 3, VOL_INCLUDE_HIDDEN, "/volume2 /volume3 "},
                      SelectionCase{0, 3, 3, "/volume1 /volume2 /volume3 "},
                      SelectionCase{0, 0, 3, "/volume1 /volume2 /volume3 "},  // 0 means internal
                      SelectionCase{0, 2, 3, "/volume1 /volume2 /volume3 "},
                      SelectionCase{0, 15, 0, "/volume3 /volumeUSB1/usbshare "},
                      SelectionCase{0, 4, 0, "/volumeUSB1/usbshare "}, SelectionCase{0, 8, 3, ""},
                      // first-only keeps the first volume met, the table's last row
                      SelectionCase{1, 3, 3, "/volume3 "},
                      SelectionCase{1, 15, 3, "/volume3 /volumeUSB1/usbshare "}));

TEST_F(VolumeTest, UnusableRowsOfTheExternalPartLeaveTheInternalList) {
    WriteTable(
        "/dev/md2 /volume1 normal none loc-internal cnr-internal\n"
        "/dev/md3 /mnt/data normal none loc-internal cnr-internal\n"
        "/dev/sdq1 /volumeUSB1/usbshare normal none loc-usb cnr-cross\n"
        "/dev/sdr1 /mnt/usb normal none loc-usb cnr-cross\n");
    const sim::RunResult result = RunFunction([] {
        // The call still returns the internal list when the external part fails, so a non-null
        // result does not mean that every location was read. /volumeUSB1/usbshare is a good row
        // but is lost along with /mnt/usb.
        VOL_INFO* list = VolumeMountVolAllEnum(0, 15, 0);
        for (const VOL_INFO* info = list; info != nullptr; info = info->pNext) {
            std::printf("%s ", info->szMountPath);
        }
        VolumeInfoListFree(list);
        return 0;
    });
    // An internal volume without an attribute is dropped; an external path
    // that is no volume path fails the whole external part.
    EXPECT_EQ(result.output, "/volume1 ");
    EXPECT_TRUE(HasLine(result, "volume_info_list_get.c",
                        "Failed to get volume attribute over [/mnt/data]"));
    // The failure is logged at each level on its way up, from the path parser through the list
    // builder to the enumeration, and the test pins the whole chain.
    EXPECT_TRUE(HasLine(result, "volume_path_parse.c", "NOT supported volume path: /mnt/usb"));
    EXPECT_TRUE(HasLine(result, "volume_info_list_get.c", "Failed to parse volume path: /mnt/usb"));
    EXPECT_TRUE(HasLine(result, "volume_mount_vol_all_enum.c",
                        "Fail to get vol info list by vol tab list"));
    EXPECT_TRUE(HasLine(result, "volume_mount_vol_all_enum.c", "Fail to enum external volume"));
}

TEST_F(VolumeTest, AnInternalPathThatIsNoVolumeNumberFailsTheInternalList) {
    // "/volume1a" has the attribute of /volume1 but no volume number.
    WriteTable(
        "/dev/md2 /volume1 normal none loc-internal cnr-internal\n"
        "/dev/md3 /volume1a normal none loc-internal cnr-internal\n");
    const sim::RunResult result = RunFunction([] {
        // One bad path discards the whole list, including the good /volume1. This differs from
        // /mnt/data in the test above, which is dropped earlier because its attribute cannot be
        // read and so never reaches the path parsing that fails here.
        if (VolumeMountVolInfoEnum(0, 0) != nullptr) {
            return 1;
        }
        return KLIBCErrGet() == KLIBC_ERR_VOLUME_INFO ? 0 : 2;
    });
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_TRUE(
        HasLine(result, "volume_info_list_get.c", "Failed to parse volume path: /volume1a"));
    EXPECT_TRUE(HasLine(result, "volume_mount_vol_info_enum.c",
                        "Fail to get vol info list by vol tab list"));
}

}  // namespace

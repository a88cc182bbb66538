// Complete updates as the upgrade service sees them: the progress records in
// order, the second boot partition patched and verified, the payload staged on
// the data volume, the recover patch on the disk, and the kinds of run.
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstdio>
#include <functional>

#include "host.h"
#include "kavo_cksum.h"
#include "update_fixture.h"

namespace {

using sim::ProgressRecord;
using update_test::CheckListInside;
using update_test::kUpdateDir;
using Progress = std::vector<ProgressRecord>;

// These pairs are the first records of each run tested here. The comparisons are exact, so an
// added, missing or reordered record fails the test.
const Progress kFlashStage = {{'A', 10}, {'P', 0},  {'P', 10}, {'P', 30}, {'P', 40},
                              {'P', 60}, {'P', 70}, {'P', 80}, {'P', 100}};

// Copies the parts in order into one vector, so that namespace-scope constants can build on
// kFlashStage. That works because constants in one source file are initialised from top to bottom,
// so kFlashStage must stay above its users.
Progress Concat(std::initializer_list<Progress> parts) {
    Progress all;
    for (const Progress& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// Assigning whole containers here replaces whatever the package held by default. RunKindTest below
// adds a single entry instead and keeps the rest.
class FullUpdateTest : public update_test::UpdateTest {
  protected:
    void Configure(sim::ApplianceConfig&, sim::PackageConfig& package) override {
        package.packages = {{"Sample.kpk", "sample package archive\n"}};
        package.extras = {{"indexdb.txz", "index database"},
                          {"kavohdpack_img.txz", "hard-disk pack image"},
                          {"sas_fw_upgrade_tool/flash", "sas tool"}};
    }
};

TEST_F(FullUpdateTest, PatchesTheBootPartitionAndStagesThePayload) {
    // The archive is decompressed before the run, so the later comparison with KavoUpgrade.tar
    // uses the package as delivered and not something the update produced.
    std::string tarball;
    sim::host::Run({"xz", "-dc", appliance_->HostPath(kUpdateDir + "/hda1.tgz")}, &tarball);
    // Three list lines, compared below as one string, so their order matters as well as their
    // content.
    const std::string bootList =
        PackageListLine("zImage") + PackageListLine("rd.gz") + PackageListLine("grub_cksum.kavo");

    const sim::RunResult result = Run({});
    EXPECT_EQ(result.exitStatus, 0);
    // The 'C' 70 record appears in the kinds whose payload is staged on the volume. The group and
    // small updates go from 0 straight to 100.
    EXPECT_EQ(result.progress,
              Concat({kFlashStage, {{'C', 0}, {'C', 70}, {'C', 100}, {'R', 0}, {'R', 0}}}));
    // The tool archives' partition mounts, the patching mount and the one
    // after the settle.
    EXPECT_EQ(BootMounts(), 5u);

    // The map is a local copy, so indexing it with a missing name gives an empty string, and the
    // comparison fails without throwing.
    std::map<std::string, std::string> boot = appliance_->BootPartitionFiles(2);
    EXPECT_TRUE(BootHasNewImages());
    EXPECT_EQ(boot["vendor"], "old vendor data");
    EXPECT_EQ(boot["checksum.kavo"], bootList);
    for (const char* removed : {"updater", "VERSION", "hda1.tgz"}) {
        EXPECT_EQ(boot.count(removed), 0u) << removed;
    }

    EXPECT_EQ(appliance_->ReadFile("/volume1/KavoUpgrade.tar"), tarball);
    EXPECT_EQ(CheckListInside(*appliance_, "/volume1", false), 0);
    const std::string list = appliance_->ReadFile("/volume1/checksum.kavo");
    // One line end together with the name between spaces means the list covers the tarball alone.
    // The package, index and tool files staged beside it are not listed.
    EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 1) << list;
    EXPECT_NE(list.find(" KavoUpgrade.tar "), std::string::npos) << list;
    EXPECT_EQ(appliance_->ReadFile("/volume1/KavoUpgradePackages/Sample.kpk"),
              "sample package archive\n");
    EXPECT_EQ(appliance_->ReadFile("/volume1/KavoUpgradeIndexdb.txz"), "index database");
    EXPECT_EQ(appliance_->ReadFile("/volume1/KavoUpgradeKavohdpackImg.txz"),
              "hard-disk pack image");
    EXPECT_EQ(appliance_->ReadFile("/volume1/sas_fw_upgrade_tool/flash"), "sas tool");
    EXPECT_FALSE(OnVolume("kavob@ckup"));
    EXPECT_TRUE(OnVolume("upd@te/hda1.tgz"));  // decompressed, not moved

    const std::map<std::string, std::string> disk = appliance_->SystemPartitionFiles();
    // The patch on the disk keeps the small images and the tool. The next loop names the large or
    // volume-bound parts that must be left out of it. These keys have no leading slash, unlike the
    // path given to CheckListInside.
    for (const char* name : {"updater", "VERSION", "zImage", "rd.gz", "grub_cksum.kavo",
                             "sas_fw_upgrade_tool/flash", "checksum.kavo"}) {
        EXPECT_EQ(disk.count(std::string(".kavo/patch/") + name), 1u) << name;
    }
    for (const char* name : {"hda1.tgz", "indexdb.txz", "kavohdpack_img.txz", "packages"}) {
        EXPECT_EQ(disk.count(std::string(".kavo/patch/") + name), 0u) << name;
    }
    EXPECT_EQ(CheckListInside(*appliance_, "/.kavo/patch", true), 0);

    // The tab before the message and the line end after it are part of the search, so a longer
    // version such as 6.2.74001 would not match.
    EXPECT_NE(result.updateLog.find("\tUpgrade from version 6.2.7321 to version 6.2.7400\n"),
              std::string::npos);
    EXPECT_TRUE(HasLine(result, "updater.c",
                        "successfully backup image for System Migration in path "
                        "(/tmpRoot/.kavo/patch)."));
    EXPECT_TRUE(HasLine(result, "updater.c", "checksum of /volume1/KavoUpgrade.tar is written"));
}

// The kinds of run, each from a fresh appliance.
struct RunKind {
    // Also becomes the test's name suffix, so it must be unique and consist of letters, digits and
    // underscores.
    std::string name;
    std::vector<std::string> args;
    // May be empty. It runs last in Configure and can therefore override the settings made for all
    // kinds.
    std::function<void(sim::ApplianceConfig&, sim::PackageConfig&)> configure;
    Progress progress;
    // 5 is the usual count. The small update skips the verifying mount and has 4, and updating the
    // first boot partition as well makes 6.
    size_t bootMounts;
    bool listReplaced;      // the partition's list is the update's lines for its images
    bool imageOnPartition;  // "hda1.tgz" copied to the partition and listed
    bool payloadStaged;     // the system image and the moved SAS tool on the volume
    bool sasCopied;         // the SAS tool copied to the volume, kept in the update
    bool firstBootUpdated;  // the first boot partition got the new kernel and ramdisk
};

// GoogleTest finds this by argument-dependent lookup. Without it a failing case would be printed
// as the raw bytes of the struct.
void PrintTo(const RunKind& kind, std::ostream* out) {
    *out << kind.name;
}

// Serves both as the starting content of the first boot partition and as the expected content when
// a run leaves it alone. The maps are compared whole, so a stray extra file fails too.
const std::map<std::string, std::string> kFactoryPartition = {
    {"zImage", "factory kernel"},
    {"rd.gz", "factory ramdisk"},
    {"EFI/boot/grub.conf", "factory grub"}};

class RunKindTest : public update_test::UpdateTest, public ::testing::WithParamInterface<RunKind> {
  protected:
    void Configure(sim::ApplianceConfig& config, sim::PackageConfig& package) override {
        package.extras["sas_fw_upgrade_tool/flash"] = "sas tool";
        config.boot1Files = kFactoryPartition;
        if (GetParam().configure) {
            GetParam().configure(config, package);
        }
    }

    // When the list is not replaced, the one installed before the update must survive. Otherwise
    // it has three lines, or four with "hda1.tgz" last when the image goes to the partition.
    std::string ExpectedList(const RunKind& kind) const {
        if (!kind.listReplaced) {
            return InstalledBootImages().at("checksum.kavo");
        }
        return PackageListLine("zImage") + PackageListLine("rd.gz") +
               PackageListLine("grub_cksum.kavo") +
               (kind.imageOnPartition ? PackageListLine("hda1.tgz") : "");
    }
};

TEST_P(RunKindTest, EndsAsItsKindDemands) {
    const RunKind& kind = GetParam();
    // The expected list and the image are taken before the run, so they describe the delivered
    // update and not what the run left of it.
    const std::string expectedList = ExpectedList(kind);
    const std::string image = appliance_->ReadFile(kUpdateDir + "/hda1.tgz");
    const sim::RunResult result = Run(kind.args);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.progress, kind.progress);
    EXPECT_EQ(BootMounts(), kind.bootMounts);
    EXPECT_TRUE(BootHasNewImages());

    std::map<std::string, std::string> boot = appliance_->BootPartitionFiles(2);
    EXPECT_EQ(boot["checksum.kavo"], expectedList);
    // Presence is checked with count first, because indexing the map with a missing name would
    // insert it.
    EXPECT_EQ(boot.count("hda1.tgz"), kind.imageOnPartition ? 1u : 0u);
    if (kind.imageOnPartition) {
        EXPECT_EQ(boot["hda1.tgz"], image);
    }
    EXPECT_EQ(boot.count("updater") + boot.count("VERSION"), 0u);

    EXPECT_EQ(OnVolume("KavoUpgrade.tar"), kind.payloadStaged);
    // A staged payload moves the tool: it is on the volume and gone from the update directory. A
    // copy leaves it in both places. With neither flag, as for "-g", it stays in the update
    // directory alone.
    EXPECT_EQ(OnVolume("sas_fw_upgrade_tool/flash"), kind.payloadStaged || kind.sasCopied);
    EXPECT_EQ(OnVolume("upd@te/sas_fw_upgrade_tool/flash"), !kind.payloadStaged);
    EXPECT_FALSE(OnVolume("kavob@ckup"));

    std::map<std::string, std::string> firstBoot = appliance_->BootPartitionFiles(1);
    if (kind.firstBootUpdated) {
        EXPECT_EQ(firstBoot["zImage"], newImages_.at("zImage"));
        EXPECT_EQ(firstBoot["rd.gz"], newImages_.at("rd.gz"));
        EXPECT_EQ(firstBoot["EFI/boot/grub.conf"], "new grub");
    } else {
        EXPECT_EQ(firstBoot, kFactoryPartition);
    }
}

// Lacks the 'C' 70 record, since a group update stages no payload. It must be defined before
// kRunKinds, which copies it.
const Progress kGroupProgress = Concat({kFlashStage, {{'C', 0}, {'C', 100}, {'R', 0}, {'R', 0}}});

// The values after the mount count are positional: list replaced, image on partition, payload
// staged, tool copied, first boot partition updated. A new field in RunKind has to be added in the
// same place in each row.
const RunKind kRunKinds[] = {
    {"smallupdate",
     {"-r", "/volume1"},
     nullptr,
     Concat({kFlashStage, {{'C', 0}, {'C', 100}, {'R', 0}, {'R', 0}}}),
     4,  // no verification
     false,
     false,
     false,
     true,
     false},
    {"group_update", {"-g"}, nullptr, kGroupProgress, 5, true, false, false, false, false},
    {"group_update_with_the_first_boot_partition",
     {"-g"},
     [](sim::ApplianceConfig&, sim::PackageConfig& package) {
         package.extras[".update_kavoboot1"] = "";
         package.extras["grub.conf"] = "new grub";
     },
     kGroupProgress,
     6,
     true,
     false,
     false,
     false,
     true},
    {"finishing_with_S",
     {"-s"},
     nullptr,
     Concat({kFlashStage, {{'C', 0}, {'C', 70}, {'C', 100}, {'S', 0}, {'S', 0}}}),
     5,
     true,
     false,
     true,
     false,
     false},
    {"eMMC_boot",
     {},
     [](sim::ApplianceConfig& config, sim::PackageConfig&) {
         // This replaces the whole configuration file, so the model and system name are repeated
         // beside the eMMC switch. It is the one kind that expects the image on the partition.
         config.files["/etc.defaults/kavoinfo.conf"] =
             "unique=\"kavo_x86_ts451\"\nos_name=\"OVX\"\nsupport_emmc_boot=\"yes\"\n";
     },
     Concat({kFlashStage, {{'C', 0}, {'C', 70}, {'C', 100}, {'R', 0}, {'R', 0}}}),
     5,
     true,
     true,
     true,
     false,
     false},
};

INSTANTIATE_TEST_SUITE_P(Kinds, RunKindTest, ::testing::ValuesIn(kRunKinds),
                         [](const auto& info) { return info.param.name; });

}  // namespace

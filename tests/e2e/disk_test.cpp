// Device identity read from the appliance's kernel files and feature flags.
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "appliance_fixture.h"
#include "kavo_disk.h"
#include "klibc_error.h"

namespace {

constexpr const char* kOut = "/tmp/test.out";
constexpr const char* kSerialFile = "/proc/sys/kernel/kavo_serial";

// The tests here share one route: a callable runs through the appliance with its own kernel files
// and settings, and hands back text that the test compares as a whole string.
class DiskTest : public ApplianceTest {
  protected:
    // Results return through kOut, not through captured variables, so whatever a test wants to
    // check must be part of the returned string. Pass `result` only when the run's log is needed
    // as well.
    std::string Inside(std::function<std::string()> fn, sim::RunResult* result = nullptr) {
        sim::RunOptions options;
        // `fn` is copied into the stored function. The temporary stream truncates kOut when it
        // opens and closes at the end of that statement, so the text is complete before 0 is
        // returned and nothing from an earlier call remains.
        options.function = [fn] {
            std::ofstream(kOut) << fn();
            return 0;
        };
        options.captureProgress = false;
        const sim::RunResult run = appliance_->Run(options);
        if (result != nullptr) {
            *result = run;
        }
        return appliance_->ReadFile(kOut);
    }
};

// "rc text" of one serial number read into a buffer of the given size.
std::string ReadSerial(int size, int which) {
    char buffer[64];
    // The 'x' fill makes an untouched buffer visible. A call that fails without writing shows up
    // as a row of x's, while one that clears the buffer shows up as empty text.
    std::memset(buffer, 'x', sizeof buffer);
    buffer[sizeof buffer - 1] = '\0';
    const int result = KAVOSerialNumberRead(buffer, size, which);
    // `size` must lie between 0 and 64, because that many bytes are copied from the buffer. Going
    // through c_str() then cuts the text at the first NUL, or at `size` when there is none.
    return std::to_string(result) + " " + std::string(buffer, size_t(size)).c_str();
}

TEST_F(DiskTest, SerialNumberWithoutItsNewlineAndOnlyWhenItFits) {
    // With 34 characters the smallest sufficient size is 35, one byte for the terminator. Size 35
    // therefore succeeds and size 34 fails, even with no newline in the file.
    const std::string serial34(34, 'S');
    struct Case {
        const char* name;
        std::string content;
        int size;
        std::string expected;
    };
    // The row with 40 L's and a 64-byte buffer shows that the 35-byte limit belongs to the read
    // and not to the caller's size. In the "AB\n\n" row the second newline goes and the first
    // stays.
    const Case cases[] = {
        {"34 characters and a newline", serial34 + "\n", 36, "0 " + serial34},
        {"exactly fills the buffer but the terminator", serial34 + "\n", 35, "0 " + serial34},
        {"buffer too small is cleared", serial34 + "\n", 20, "-1 "},
        {"one byte short is cleared", serial34, 34, "-1 "},
        {"empty file", "", 36, "0 "},
        {"only one newline dropped", "AB\n\n", 36, "0 AB\n"},
        {"read at most 35 bytes", std::string(40, 'L'), 64, "0 " + std::string(35, 'L')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string content = c.content;
        const int size = c.size;
        EXPECT_EQ(Inside([&] {
                      // The temporary stream is closed at the end of this statement, so the new
                      // content is in the file before ReadSerial opens it. Keep the two as
                      // separate statements.
                      std::ofstream(kSerialFile, std::ios::trunc) << content;
                      return ReadSerial(size, KAVO_SERIAL_DEVICE);
                  }),
                  c.expected);
    }
}

TEST_F(DiskTest, SerialNumberArgumentsAndSources) {
    const std::string out = Inside([] {
        std::ofstream("/proc/sys/kernel/kavo_custom_serial", std::ios::trunc) << "CUSTOM7\n";
        char buffer[36] = {};
        std::ostringstream text;
        // Selector 2 is rejected without touching the buffer, hence the 36 x's in the expected
        // text. The operands of << run from left to right, so KLIBCErrGet reports the error of the
        // null-buffer call just before it, and `buffer` is printed after it has been filled.
        text << ReadSerial(36, KAVO_SERIAL_CUSTOM) << "|" << ReadSerial(36, 2) << "|"
             << KAVOSerialNumberRead(nullptr, 36, 0) << " " << KLIBCErrGet() << "|"
             << KAVOSerialNumberRead(buffer, 0, 0) << "|" << KAVOSerialNumberGet(buffer, 36) << " "
             << buffer;
        return text.str();
    });
    EXPECT_EQ(out, "0 CUSTOM7|-1 " + std::string(36, 'x') + "|-1 " +
                       std::to_string(KLIBC_ERR_BAD_PARAM) + "|-1|0 2150ABC123456");
}

TEST_F(DiskTest, HardwareVersionIsCutBeforeItsRegionalSuffix) {
    struct Case {
        const char* content;
        int size;
        std::string expected;
    };
    // The cut falls at the first "-j", so "TS-j-j2" gives "TS". Without that mark the text is kept
    // whole, newline included. Size 5 leaves room for four characters, "TS45", and still counts as
    // success, while an empty file is a failure.
    const Case cases[] = {
        {"TS451-j1\n", 64, "0 TS451"},
        {"TS453B\n", 64, "0 TS453B\n"},
        {"TS-j-j2\nsecond\n", 64, "0 TS"},
        {"TS453B-j1\n", 5, "0 TS45"},
        {"", 64, "-1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        const std::string content = c.content;
        const int size = c.size;
        EXPECT_EQ(Inside([&] {
                      std::ofstream("/proc/sys/kernel/kavo_hw_version", std::ios::trunc) << content;
                      char buffer[64];
                      const int result = KAVOHwVersionGet(buffer, size);
                      // The buffer starts uninitialised, so it is turned into a string only after
                      // a successful call.
                      return std::to_string(result) +
                             (result == 0 ? " " + std::string(buffer) : "");
                  }),
                  c.expected);
    }
}

TEST_F(DiskTest, SystemDeviceOfAModelWithoutRaid) {
    sim::RunResult result;
    const std::string out = Inside(
        [] {
            char path[32] = {};
            // Eight bytes hold "/dev/sa" and the terminator. The path is cut short and the call
            // still returns 0, unlike the serial number read, which fails when the text does not
            // fit.
            char shortPath[8] = {};
            std::ostringstream text;
            text << KAVODiskSysDevicePathGet(path, sizeof path) << " " << path << "|"
                 << KAVODiskSysDevicePathGet(shortPath, sizeof shortPath) << " " << shortPath << "|"
                 << KAVODiskSysDevicePathGet(nullptr, 8) << KAVODiskSysDevicePathGet(path, 0);
            return text.str();
        },
        &result);
    EXPECT_EQ(out, "0 /dev/sata1p1|0 /dev/sa|-1-1");
    EXPECT_TRUE(HasLine(result, "disk_sys_device_path_get.c",
                        "out put szDevPath can not be NULL and path length can't be zero"));
}

class RaidDiskTest : public DiskTest {
  protected:
    // The override changes both the appliance's model flag and its defaults file. The expected
    // system device then becomes /dev/md0 in place of the /dev/sata1p1 seen without RAID.
    void Configure(sim::ApplianceConfig& config, sim::PackageConfig&) override {
        config.raidModel = true;
        config.files["/etc.defaults/kavoinfo.conf"] =
            "unique=\"kavo_x86_ts451\"\nsupportraid=\"yes\"\n";
    }
};

TEST_F(RaidDiskTest, SystemDeviceOfARaidModel) {
    EXPECT_EQ(Inside([] {
                  char path[32] = {};
                  return std::to_string(KAVODiskSysDevicePathGet(path, sizeof path)) + " " + path;
              }),
              "0 /dev/md0");
}

class PairDiskTest : public DiskTest {
  protected:
    // The defaults only say what the model supports. Whether HA runs is left to
    // /etc/kavoinfo.conf, which each test writes for itself before asking for the serials.
    void Configure(sim::ApplianceConfig& config, sim::PackageConfig&) override {
        config.files["/etc.defaults/kavoinfo.conf"] =
            "unique=\"kavo_x86_ts451\"\nsupport_ha=\"yes\"\nsupport_dual_head=\"yes\"\n";
        config.files["/usr/kavo/etc/packages/Failover/ha.conf"] = "ha_sn=\"PAIR-SERIAL-9\"\n";
    }

    // Both getters are called in one run, so they see the same configuration. The zeroed buffers
    // make a failed call print as an empty serial.
    std::string BothSerials() {
        return Inside([] {
            char plain[36] = {};
            char extended[36] = {};
            std::ostringstream text;
            text << KAVOSerialNumberGet(plain, sizeof plain) << " " << plain << "|"
                 << KAVOSerialNumberGetEx(extended, sizeof extended) << " " << extended;
            return text.str();
        });
    }
};

TEST_F(PairDiskTest, ExtendedSerialIsThePairsWhileHaRuns) {
    appliance_->WriteFile("/etc/kavoinfo.conf", "runha=\"yes\"\n");
    EXPECT_EQ(BothSerials(), "0 2150ABC123456|0 PAIR-SERIAL-9");
}

// With runha="no" the extended getter does not fall back to the device's serial: it returns -1 and
// leaves the text empty. The plain getter is unaffected by the setting.
TEST_F(PairDiskTest, ExtendedSerialFailsOnADualHeadModelWithoutHa) {
    appliance_->WriteFile("/etc/kavoinfo.conf", "runha=\"no\"\n");
    EXPECT_EQ(BothSerials(), "0 2150ABC123456|-1 ");
}

// Here neither HA nor dual head is configured, and the extended getter gives the same serial as
// the plain one. Together with the pair tests this covers the three outcomes: pair serial, failure
// and device serial.
TEST_F(DiskTest, ExtendedSerialIsTheDevicesOnASingleModelWithoutHa) {
    EXPECT_EQ(Inside([] {
                  char serial[36] = {};
                  return std::to_string(KAVOSerialNumberGetEx(serial, sizeof serial)) + " " +
                         serial;
              }),
              "0 2150ABC123456");
}

}  // namespace

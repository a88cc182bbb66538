// The key vault migration on the appliance: the hook and the vault operations
// run inside it on the real second boot partition, under the real boot lock.
// Every key, nonce, digest and sealed vault is checked against a second
// implementation in Python (vault_reference.py: hashlib's BLAKE2b and a plain
// XSalsa20-Poly1305), which shares no code with the library the program uses.
#include <cpuid.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "appliance_fixture.h"
#include "host.h"
#include "kavo_vault.h"
#include "updater_hook_lib.h"
#include "vault_internal.h"

namespace {

namespace fs = std::filesystem;
using kavo::detail::FlushPoint;

// The semaphore is looked up by this key without being created, so a lock that does not exist
// stays distinguishable from a held one.
constexpr key_t kBootLockKey = 0x09335808;
// Ends with a slash, because file names are appended to it directly.
constexpr const char* kKernel = "/proc/sys/kernel/";
// Where a scenario mounts the second boot partition itself, to prepare and to
// inspect the vault without the library.
constexpr const char* kPrepDir = "/mnt/vaultprep";
// The packages that carry a copy of the PKI library, under both its names.
constexpr const char* kPackagesWithLibraryCopies[] = {"Palanquin", "GuestHost", "Quorvel-Relay",
                                                      "Vandrel"};
// Four packages with two names each make eight paths, the "8" that the cases expect when no copy
// was removed.
constexpr const char* kLibraryNames[] = {"libkavopki.so", "libkavopki.so.6"};
// Files beside them that are no copy of the library: they stay.
constexpr const char* kLibraryNeighbours[] = {
    "/var/packages/Palanquin/target/lib/libkavopki.so.7",
    "/var/packages/GuestHost/target/lib/libother.so",
    "/var/packages/Otherpkg/target/lib/libkavopki.so",
};

// Takes the bytes as unsigned, since a plain char of 0x80 or more could be negative and index
// before the digit table. The byte 0xa7 gives "a7". The digits are lower case because results are
// compared with the reference as text.
std::string Hex(std::string_view bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : bytes) {
        hex += kDigits[c >> 4];
        hex += kDigits[c & 15];
    }
    return hex;
}

std::string Hex(const unsigned char* bytes, size_t size) {
    return Hex(std::string_view(reinterpret_cast<const char*>(bytes), size));
}

// An odd last digit is dropped. The reference's "-" and the filler "?" are one character long and
// therefore give an empty string instead of an exception. Writing the bound as i + 1 also keeps an
// empty input from wrapping around.
std::string Unhex(const std::string& hex) {
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes += char(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return bytes;
}

// Reads to the end of the stream without asking for the size, because files under /proc report a
// size of zero. A missing file gives an empty string.
std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The old entry is removed first, so a link or FIFO at the path is replaced and not written
// through, and the file gets a fresh inode. The mode is set again with fchmod because open reduces
// it by the umask. The parent directory must exist.
void WriteText(const std::string& path, const std::string& text, mode_t mode = 0644) {
    unlink(path.c_str());
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    write(fd, text.data(), text.size());
    fchmod(fd, mode);
    close(fd);
}

// 496 bytes that differ from run to run of the test.
std::string RandomPlaintext() {
    // Only the seed comes from the random device. Each conversion to char keeps the low eight bits
    // of a generator value, so zero bytes and line ends occur too, and the text is therefore
    // passed around in hex.
    std::random_device seed;
    std::mt19937 random(seed());
    std::string bytes(PKI_VAULT_PLAIN_SIZE, '\0');
    for (char& c : bytes) {
        c = char(random());
    }
    return bytes;
}

// ---- the reference -------------------------------------------------------

// The device as its kernel files show it, and its /proc/cpuinfo text.
struct Device {
    // The members hold raw file contents with their line ends, not parsed values, since the format
    // of these files is part of what the derivations are tested on.
    std::string serial = "2150ABC123456\n";
    std::string netifNum = "1\n";
    std::string macs = "001132aabbcc\n";
    // Read anew whenever a Device is built, so a default Device describes the processor the tests
    // run on. The cases about cpuinfo put their own text here.
    std::string cpuinfo = ReadText("/proc/cpuinfo");
};

// The processor's cpuid answers as this test reads them itself.
std::string CpuidLines() {
    // Gives the EAX answer of leaf 1 and then twelve registers from the three brand leaves. A
    // comma joins the leaves, and the last one ends the line.
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    __cpuid(1, eax, ebx, ecx, edx);
    char line[256];
    std::snprintf(line, sizeof line, "cpuid_1 %x\ncpuid_brand ", eax);
    std::string text = line;
    for (unsigned leaf = 0x80000002; leaf <= 0x80000004; ++leaf) {
        __cpuid(leaf, eax, ebx, ecx, edx);
        std::snprintf(line, sizeof line, "%x,%x,%x,%x%s", eax, ebx, ecx, edx,
                      leaf < 0x80000004 ? "," : "\n");
        text += line;
    }
    return text;
}

struct Reference {
    std::string legacyKey, newKey, nonce;  // hex, "-" when it cannot be had
    std::vector<std::string> answers;      // one per request, hex or "-"
};

// Asks vault_reference.py; requests are its "seal", "open" and "digest" lines.
Reference AskReference(const Device& device, const std::vector<std::string>& requests = {}) {
    // The contents are sent in hex so that their own line ends cannot break the format of one name
    // and one value per line.
    std::string input = "serial_file " + Hex(device.serial) + "\nnetif_num " +
                        Hex(device.netifNum) + "\nmac_file " + Hex(device.macs) + "\ncpuinfo " +
                        Hex(device.cpuinfo) + "\n" + CpuidLines();
    for (const std::string& request : requests) {
        input += request + "\n";
    }
    char path[] = "/tmp/vault_reference.XXXXXX";
    close(mkstemp(path));
    WriteText(path, input);
    std::string output;
    const int status = sim::host::Run({PYTHON3, VAULT_REFERENCE, path}, &output);
    unlink(path);
    EXPECT_EQ(status, 0) << output;
    Reference reference;
    std::istringstream lines(output);
    std::string name, value;
    // The reading goes by pairs of words, which is why a value that cannot be had is printed as
    // "-" and not left empty.
    while (lines >> name >> value) {
        if (name == "legacy_key") {
            reference.legacyKey = value;
        } else if (name == "new_key") {
            reference.newKey = value;
        } else if (name == "nonce") {
            reference.nonce = value;
        } else {
            // Answers to requests are taken by position and not by name, so they stay in the order
            // in which they were asked.
            reference.answers.push_back(value);
        }
    }
    EXPECT_EQ(reference.answers.size(), requests.size()) << output;
    // Callers index the answers directly. The padding keeps that within bounds after a failed run,
    // and "?" equals neither a hex value nor "-", so the comparisons still fail.
    reference.answers.resize(requests.size(), "?");
    return reference;
}

// The plaintext of a vault, "-" when it opens with neither key; which key
// opened it goes to *key.
std::string OpenWithEither(const Device& device, const std::string& vault, std::string* key) {
    // Both keys are tried in one run of the reference. Answer 0 belongs to the legacy key and
    // answer 1 to the new one.
    const Reference opened =
        AskReference(device, {"open legacy nonce " + Hex(vault), "open new nonce " + Hex(vault)});
    *key = opened.answers[0] != "-" ? "legacy" : opened.answers[1] != "-" ? "new" : "neither";
    return opened.answers[0] != "-" ? opened.answers[0] : opened.answers[1];
}

// ---- inside the appliance -------------------------------------------------

int BootLockValue() {
    // Zero for the count and no creation flag make this a pure lookup. A missing semaphore gives
    // -1, while 1 is the value of a free lock.
    const int id = semget(kBootLockKey, 0, 0);
    return id < 0 ? -1 : semctl(id, 0, GETVAL);
}

void WriteKernelFile(const std::string& name, const std::string& content) {
    WriteText(kKernel + name, content);
}

// The appliance's own device identity and configuration, as every case starts.
void RestoreDevice() {
    // Inside calls this before and after each scenario, because cases change these files freely
    // and several of them share one appliance.
    const Device device;
    WriteKernelFile("kavo_serial", device.serial);
    WriteKernelFile("kavo_internal_netif_num", device.netifNum);
    WriteKernelFile("kavo_mac_addresses", device.macs);
    WriteText("/etc.defaults/kavoinfo.conf",
              "unique=\"kavo_x86_ts451\"\nos_name=\"OVX\"\nsupport_emmc_boot=\"no\"\n");
    WriteText("/etc/kavoinfo.conf", "unique=\"kavo_x86_ts451\"\n");
    // These are cleared along with the configuration, so that no case starts with one that an
    // earlier case left.
    for (const char* cache : {"/tmp/.dualhead", "/tmp/.not.dualhead", "/tmp/.ha.not.running"}) {
        unlink(cache);
    }
}

std::vector<std::string> LibraryCopies() {
    std::vector<std::string> paths;
    for (const char* package : kPackagesWithLibraryCopies) {
        for (const char* name : kLibraryNames) {
            paths.push_back(std::string("/var/packages/") + package + "/target/lib/" + name);
        }
    }
    return paths;
}

void PlaceLibraryCopies() {
    std::vector<std::string> paths = LibraryCopies();
    // The neighbours are placed by the same call, so a removal that matches too much shows up in
    // NeighboursLeft.
    paths.insert(paths.end(), std::begin(kLibraryNeighbours), std::end(kLibraryNeighbours));
    for (const std::string& path : paths) {
        fs::create_directories(fs::path(path).parent_path());
        WriteText(path, "pki\n");
    }
}

int LibraryCopiesLeft() {
    const std::vector<std::string> paths = LibraryCopies();
    return int(std::count_if(paths.begin(), paths.end(), [](const std::string& path) {
        return access(path.c_str(), F_OK) == 0;
    }));
}

int NeighboursLeft() {
    return int(std::count_if(std::begin(kLibraryNeighbours), std::end(kLibraryNeighbours),
                             [](const char* path) { return access(path, F_OK) == 0; }));
}

// Every entry at the root of a directory: name, kind, mode, size, inode,
// modification time and the content of files or the target of links.
std::string DescribeRoot(const std::string& dir) {
    // Inode and modification time are included so that a vault replaced by identical bytes still
    // counts as changed. The access time is left out, since mere reading may change it.
    std::vector<std::string> entries;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename();
        if (name == "lost+found") {
            continue;
        }
        struct stat st {};
        // lstat describes a link itself and not the file it points to, which the symbolic link
        // case depends on.
        lstat(entry.path().c_str(), &st);
        std::ostringstream text;
        text << name << ":" << std::oct << st.st_mode << std::dec << ":" << st.st_size << ":"
             << st.st_ino << ":" << st.st_mtim.tv_sec << "." << st.st_mtim.tv_nsec << ":";
        if (S_ISREG(st.st_mode)) {
            // Hex keeps the description on a single line, as the line-based findings require.
            text << Hex(ReadText(entry.path()));
        } else if (S_ISLNK(st.st_mode)) {
            text << fs::read_symlink(entry.path()).string();
        } else if (S_ISDIR(st.st_mode)) {
            // Descends into subdirectories, so a file inside a directory named like the vault is
            // compared as well.
            text << DescribeRoot(entry.path());
        }
        entries.push_back(text.str());
    }
    // Directory iteration has no fixed order, and without sorting two equal directories could give
    // different texts.
    std::sort(entries.begin(), entries.end());
    std::string all;
    for (const std::string& entry : entries) {
        all += "[" + entry + "]";
    }
    return all;
}

// Runs fn on the second boot partition mounted at kPrepDir by the test itself.
std::string WithPartition(const std::function<std::string()>& fn) {
    // When the mount fails, fn is not run and an error text comes back in place of its result. The
    // partition is unmounted again before returning, which leaves it to the library to mount it
    // for itself.
    fs::create_directories(kPrepDir);
    if (mount("/dev/kavoboot2", kPrepDir, "ext2", 0, nullptr) != 0) {
        return "cannot mount";
    }
    const std::string result = fn();
    umount(kPrepDir);
    return result;
}

std::string PrepPath(const std::string& name) {
    return std::string(kPrepDir) + "/" + name;
}

// Empties the partition's root, then lets setup place what the case needs.
void PrepareVault(const std::function<void()>& setup) {
    // remove_all is used because a case may have left a directory under one of these names, and it
    // accepts missing ones. A case that places a further name has to add it here, or the file
    // lasts into the next case.
    WithPartition([&setup] {
        for (const char* name : {"Sone.9", "Sone.real", "Sone.9.tmp"}) {
            fs::remove_all(PrepPath(name));
        }
        setup();
        return std::string();
    });
}

std::string InspectVault() {
    // The prefix tells a real description from the "cannot mount" text. Without it, two failed
    // inspections would compare as equal and pass for an unchanged vault.
    return WithPartition([] { return "mounted:" + DescribeRoot(kPrepDir); });
}

std::string VaultBytes() {
    // Hex, because the sealed bytes may contain line ends. A missing vault gives an empty value.
    return WithPartition([] { return Hex(ReadText(PrepPath("Sone.9"))); });
}

// A scenario's findings, "name=value" lines.
class Findings {
  public:
    // The value should fit on one line, since the text is split at line ends again. An equals sign
    // within the value is harmless, because parsing cuts at the first one.
    void Add(const std::string& name, const std::string& value) {
        text_ += name + "=" + value + "\n";
    }
    // A bool is promoted to int and lands here too, so success is reported as "1" and failure as
    // "0".
    void Add(const std::string& name, int value) { Add(name, std::to_string(value)); }
    const std::string& Text() const { return text_; }

  private:
    std::string text_;
};

// The last value wins for a repeated name. A value ending in a line end loses it: "theirs\n" is
// written as "keep=theirs" and an empty line, and the empty line becomes an entry under an empty
// name that no test looks at.
std::map<std::string, std::string> ParseFindings(const std::string& text) {
    std::map<std::string, std::string> findings;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t equals = line.find('=');
        findings[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return findings;
}

// Syslog lines as "<level> <text>", the "<module>:<line> " prefix reduced to
// "<module>: " so that the expectations do not depend on source lines.
std::vector<std::string> Lines(const sim::RunResult& result) {
    static const std::regex prefix("^([a-z_0-9]+\\.c):[0-9]+ ");
    std::vector<std::string> lines;
    for (const sim::SyslogLine& line : result.syslog) {
        // The low three bits of a syslog priority are its severity and the rest is the facility,
        // so a priority of 11 gives "3". A text beginning "updater_hook_pre_lib.c:120 " then
        // begins "updater_hook_pre_lib.c: ".
        lines.push_back(std::to_string(line.priority & 7) + " " +
                        std::regex_replace(line.text, prefix, "$1: "));
    }
    return lines;
}

// Severity 2 is critical and 3 is error in syslog's numbering. The trailing space matches the
// separator that Lines puts in.
const std::string kCrit = "2 ";
const std::string kErr = "3 ";
const std::string kHook = kErr + "updater_hook_pre_lib.c: ";

class VaultTest : public ApplianceTest {
  protected:
    // The vault alone on the second boot partition, so that anything the
    // migration leaves behind shows.
    void Configure(sim::ApplianceConfig& config, sim::PackageConfig&) override {
        config.boot2Files.clear();
    }

    // Runs the scenario inside the appliance from the appliance's own device
    // identity; the boot lock and the install flag are read after it.
    std::map<std::string, std::string> Inside(std::function<void(Findings&)> scenario,
                                              sim::RunResult* run = nullptr) {
        sim::RunOptions options;
        options.captureProgress = false;
        // The scenario reports through its findings, which travel as text on standard output and
        // are parsed on the test's side. The checks themselves are made there, after the run.
        options.function = [&scenario] {
            Findings findings;
            RestoreDevice();
            scenario(findings);
            RestoreDevice();
            // Added after the scenario has finished, so the values show what it left behind and
            // would override a finding of the same name.
            findings.Add("lock", BootLockValue());
            findings.Add("flag", ReadText(std::string(kKernel) + "kavo_install_flag"));
            std::fputs(findings.Text().c_str(), stdout);
            return 0;
        };
        const sim::RunResult result = appliance_->Run(options);
        if (run != nullptr) {
            *run = result;
        }
        return ParseFindings(result.output);
    }

    // A scenario that mounted the boot partition must leave the lock free and
    // the install flag without its reference.
    static void ExpectBootReleased(std::map<std::string, std::string>& findings) {
        // 1 means that nobody holds the lock. The flag file counts references, so "0" means each
        // one taken was given back.
        EXPECT_EQ(findings["lock"], "1");
        EXPECT_EQ(findings["flag"], "0");
    }

    // GoogleTest builds a new fixture for each test, so the cases of one test share this device
    // and plaintext while different tests get different plaintexts.
    const Device device_{};
    const std::string plaintext_ = RandomPlaintext();
};

// ---- derivations --------------------------------------------------------------

struct DeviceCase {
    const char* name;
    Device device;
};

// The table holds no expected values. A malformed device passes when program and reference agree
// on it, including agreement that a value cannot be had.
std::vector<DeviceCase> DeviceCases() {
    // Changes the interface count and the addresses and keeps the default serial number.
    auto with = [](std::string netifNum, std::string macs) {
        Device device;
        device.netifNum = std::move(netifNum);
        device.macs = std::move(macs);
        return device;
    };
    Device otherSerial;
    otherSerial.serial = "Q21ZZ0099887766554433221100AABBCCDD\n";
    // A regular address line is twelve digits and a line end, 13 characters. The last two cases
    // are one character shorter and one longer. The third case has a third line of all f digits
    // that must not count, since the interface count is 2.
    return {
        {"the appliance's own", Device()},
        {"upper-case hex", with("1\n", "001132AABBCC\n")},
        {"two interfaces, only the first two lines", with("2\n",
                                                          "001132aabbcc\n0011329A0b0c\n"
                                                          "ffffffffffff\n")},
        {"another serial number of 35 characters", otherSerial},
        {"no interfaces", with("0\n", "001132aabbcc\n")},
        {"count that is not a number", with("two\n", "001132aabbcc\n")},
        {"more interfaces than lines", with("3\n", "001132aabbcc\n0011329a0b0c\n")},
        {"count above 65535", with("65536\n", "001132aabbcc\n")},
        {"colon separators", with("1\n", "00:11:32:aa:bb:cc\n")},
        {"line without its line end", with("1\n", "001132aabbcc")},
        {"line of 14 characters", with("1\n", "001132aabbcc0\n")},
    };
}

// 15 and 16, and 64 and 65, stand on either side of the limits of 16 and 64 bytes. With three
// digests this makes fifteen requests.
const int kDigestLengths[] = {15, 16, 24, 64, 65};

// The program's answers in the reference's order: keys, nonce, then each
// digest at each length.
std::vector<std::string> DerivedInside() {
    // One buffer serves all calls and is read only after a call reports success, so bytes from an
    // earlier answer cannot pass for a new one. The keys are 32 bytes long and the nonce 24.
    std::vector<std::string> answers;
    unsigned char key[64] = {};
    answers.push_back(PKIVaultLegacyKeyGet(key) ? Hex(key, 32) : "-");
    answers.push_back(PKIVaultKeyGet(key) ? Hex(key, 32) : "-");
    answers.push_back(PKIVaultNonceGet(key) ? Hex(key, 24) : "-");
    // The order serial, MAC, CPU must match the names in Expected, because the two lists are
    // compared by position.
    for (auto digest : {PKISerialDigest, PKIMacDigest, PKICpuDigest}) {
        for (int length : kDigestLengths) {
            answers.push_back(digest(key, size_t(length)) ? Hex(key, size_t(length)) : "-");
        }
    }
    return answers;
}

std::vector<std::string> Expected(const Device& device) {
    std::vector<std::string> requests;
    for (const char* name : {"serial", "mac", "cpu"}) {
        for (int length : kDigestLengths) {
            requests.push_back("digest " + std::string(name) + " " + std::to_string(length));
        }
    }
    Reference reference = AskReference(device, requests);
    // The reference names the keys and the nonce, so they are put in front here to line up with
    // the first three answers of DerivedInside.
    std::vector<std::string> expected = {reference.legacyKey, reference.newKey, reference.nonce};
    expected.insert(expected.end(), reference.answers.begin(), reference.answers.end());
    return expected;
}

std::string Joined(const std::vector<std::string>& values) {
    std::string text;
    for (const std::string& value : values) {
        // Each value is followed by one space, the last one included. The test below relies on
        // this when it picks values out by position.
        text += value + " ";
    }
    return text;
}

TEST_F(VaultTest, KeysNonceAndDigestsMatchTheReference) {
    std::map<std::string, std::string> derived;
    for (const DeviceCase& c : DeviceCases()) {
        SCOPED_TRACE(c.name);
        auto findings = Inside([&c](Findings& out) {
            WriteKernelFile("kavo_serial", c.device.serial);
            WriteKernelFile("kavo_internal_netif_num", c.device.netifNum);
            WriteKernelFile("kavo_mac_addresses", c.device.macs);
            out.Add("first", Joined(DerivedInside()));
            out.Add("second", Joined(DerivedInside()));
        });
        // Computed outside the appliance from the same file contents that the scenario wrote
        // inside it.
        const std::string expected = Joined(Expected(c.device));
        EXPECT_EQ(findings["first"], expected);
        // The same device gives the same values every time.
        EXPECT_EQ(findings["second"], findings["first"]);
        derived[c.name] = findings["first"];
    }
    // Sanity of the table itself: the case of the digits does not matter, a
    // device without interfaces has no keys but its nonce.
    EXPECT_EQ(derived["upper-case hex"], derived["the appliance's own"]);
    // Two missing keys take up the first four characters, "- - ", so the nonce begins at index 4.
    EXPECT_EQ(derived["no interfaces"].substr(0, 4), "- - ");
    EXPECT_NE(derived["no interfaces"].substr(4, 1), "-");
}

TEST_F(VaultTest, SerialNumberOfThePairWhereTheModelSupportsIt) {
    struct Case {
        const char* name;
        std::string kavoinfo;
        std::string runha;
        std::string serial;  // the text the keys derive from; empty: none
    };
    const Case cases[] = {
        {"support_xa absent", "support_dual_head=\"yes\"\n", "yes", "2150ABC123456"},
        {"support_xa not exactly yes", "support_xa=\"YES\"\nsupport_dual_head=\"yes\"\n", "yes",
         "2150ABC123456"},
        {"support_xa while HA runs", "support_xa=\"yes\"\nsupport_ha=\"yes\"\n", "yes",
         "PAIR-SERIAL-9"},
        {"support_xa on a dual-head model without HA",
         "support_xa=\"yes\"\nsupport_dual_head=\"yes\"\n", "no", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The pair's serial number is on the disk in every case, so the first two cases also show
        // that it is ignored when the configuration does not call for it.
        auto findings = Inside([&c](Findings& out) {
            WriteText("/etc.defaults/kavoinfo.conf", "unique=\"kavo_x86_ts451\"\n" + c.kavoinfo);
            WriteText("/etc/kavoinfo.conf", "runha=\"" + c.runha + "\"\n");
            fs::create_directories("/usr/kavo/etc/packages/Failover");
            WriteText("/usr/kavo/etc/packages/Failover/ha.conf", "ha_sn=\"PAIR-SERIAL-9\"\n");
            unsigned char value[32] = {};
            out.Add("key", PKIVaultKeyGet(value) ? Hex(value, 32) : "-");
            out.Add("nonce", PKIVaultNonceGet(value) ? Hex(value, 24) : "-");
        });
        Device device;
        // Given without a line end, unlike the kernel file, because it stands for the serial
        // number's text.
        device.serial = c.serial;
        const Reference reference = AskReference(device);
        // For the case without a serial number the reference's answers are not used: both key and
        // nonce must be refused.
        EXPECT_EQ(findings["key"], c.serial.empty() ? "-" : reference.newKey);
        EXPECT_EQ(findings["nonce"], c.serial.empty() ? "-" : reference.nonce);
    }
}

TEST_F(VaultTest, LegacyKeyIgnoresTheCpuSpeedLinesOfCpuinfo) {
    // Builds the text for two processors, so the speed lines occur twice and leaving out just the
    // first of each would be noticed.
    auto cpuinfo = [](const std::string& mhz, const std::string& bogomips,
                      const std::string& model) {
        std::string text;
        for (int cpu = 0; cpu < 2; ++cpu) {
            text += "processor\t: " + std::to_string(cpu) +
                    "\nvendor_id\t: GenuineKavo\nmodel name\t: " + model + "\ncpu MHz\t\t: " + mhz +
                    "\ncache size\t: 1024 KB\nbogomips\t: " + bogomips + "\n\n";
        }
        return text;
    };
    // Variant 1 differs from variant 0 in the speed lines alone and must give the same legacy key.
    // Variant 2 changes the model name and must give another.
    const std::string variants[] = {
        cpuinfo("1000.000", "4192.02", "Kavo C1"),
        cpuinfo("3999.998", "8000.00", "Kavo C1"),
        cpuinfo("1000.000", "4192.02", "Kavo C2"),
        // Only the exact labels are left out: one space instead of tabs counts.
        cpuinfo("1000.000", "4192.02", "Kavo C1") + "cpu MHz : 1\n",
    };
    auto findings = Inside([&variants](Findings& out) {
        for (size_t i = 0; i < std::size(variants); ++i) {
            const std::string file = "/tmp/cpuinfo." + std::to_string(i);
            WriteText(file, variants[i]);
            // A bind mount puts the prepared text in place of the kernel's file, which cannot be
            // written. It is taken away before the next variant, since mounts would otherwise pile
            // up on the same path.
            mount(file.c_str(), "/proc/cpuinfo", nullptr, MS_BIND, nullptr);
            unsigned char key[32] = {};
            out.Add("legacy" + std::to_string(i), PKIVaultLegacyKeyGet(key) ? Hex(key, 32) : "-");
            out.Add("new" + std::to_string(i), PKIVaultKeyGet(key) ? Hex(key, 32) : "-");
            umount("/proc/cpuinfo");
        }
    });
    for (size_t i = 0; i < std::size(variants); ++i) {
        Device device;
        device.cpuinfo = variants[i];
        const Reference reference = AskReference(device);
        EXPECT_EQ(findings["legacy" + std::to_string(i)], reference.legacyKey) << i;
        // The new key does not read cpuinfo at all.
        EXPECT_EQ(findings["new" + std::to_string(i)], AskReference(Device()).newKey) << i;
    }
    // These comparisons need no reference. They would catch a mistake shared by both
    // implementations, such as ignoring cpuinfo altogether.
    EXPECT_EQ(findings["legacy1"], findings["legacy0"]);
    EXPECT_NE(findings["legacy2"], findings["legacy0"]);
    EXPECT_NE(findings["legacy3"], findings["legacy0"]);
}

// ---- the hook -------------------------------------------------------------------

TEST_F(VaultTest, LegacyVaultIsResealedWithTheNewKeyKeepingItsPlaintextAndPermissions) {
    const Reference reference = AskReference(device_, {"seal legacy nonce " + Hex(plaintext_)});
    const std::string legacyVault = Unhex(reference.answers[0]);
    sim::RunResult run;
    auto findings = Inside(
        [&legacyVault, this](Findings& out) {
            // 0640 differs from the 0400 a newly created vault gets, so the later check can tell
            // kept permissions from default ones.
            PrepareVault([&legacyVault] { WriteText(PrepPath("Sone.9"), legacyVault, 0640); });
            PlaceLibraryCopies();
            // One byte larger than a plaintext, because the size 497 is asked for below and the
            // buffer must really have that room.
            unsigned char plain[PKI_VAULT_PLAIN_SIZE + 1] = {};
            // The four calls use sizes one below and one above 496. A single success would turn
            // the finding into 1.
            out.Add("other sizes", PKIVaultLoadLegacy(plain, 495) ||
                                       PKIVaultLoadLegacy(plain, 497) ||
                                       PKIVaultFlush(plain, 495) || PKIVaultFlush(plain, 497));
            out.Add("hook", UpdateKavoPKIVaultKey());
            out.Add("libraries", LibraryCopiesLeft());
            out.Add("neighbours", NeighboursLeft());
            out.Add("vault", VaultBytes());
            out.Add("mode", WithPartition([] {
                        struct stat st {};
                        lstat(PrepPath("Sone.9").c_str(), &st);
                        return std::to_string(st.st_mode & 07777);
                    }));
            // Lists the names at the root, so a temporary file left by the rewrite would show.
            out.Add("root", WithPartition([] {
                        std::string names;
                        for (const auto& entry : fs::directory_iterator(kPrepDir)) {
                            names += entry.path().filename().string() + " ";
                        }
                        return names;
                    }));
            // Where no vault was, the one written is read-only for its owner.
            PrepareVault([] {});
            // The library mounts the partition at /tmp/bootmnt, so the new vault is examined
            // there, before the close takes the mount away.
            PKIVaultOpen();
            out.Add("created",
                    PKIVaultFlush(reinterpret_cast<const unsigned char*>(plaintext_.data()),
                                  plaintext_.size()));
            struct stat st {};
            lstat("/tmp/bootmnt/Sone.9", &st);
            out.Add("created mode", std::to_string(st.st_mode & 07777));
            out.Add("created vault", Hex(ReadText("/tmp/bootmnt/Sone.9")));
            PKIVaultClose();
        },
        &run);
    EXPECT_EQ(findings["other sizes"], "0");
    EXPECT_EQ(findings["hook"], "0");
    EXPECT_EQ(findings["libraries"], "0");
    EXPECT_EQ(findings["neighbours"], "3");
    // The modes are compared as decimal text on both sides: 0640 is 416 and 0400 is 256.
    EXPECT_EQ(findings["mode"], std::to_string(0640));
    const std::string root = findings["root"];
    // Directory order is unspecified, so both orders are accepted.
    EXPECT_TRUE(root == "Sone.9 lost+found " || root == "lost+found Sone.9 ") << root;
    std::string key;
    EXPECT_EQ(OpenWithEither(device_, Unhex(findings["vault"]), &key), Hex(plaintext_));
    EXPECT_EQ(key, "new");
    EXPECT_EQ(findings["created"], "1");
    EXPECT_EQ(findings["created mode"], std::to_string(0400));
    EXPECT_EQ(OpenWithEither(device_, Unhex(findings["created vault"]), &key), Hex(plaintext_));
    EXPECT_EQ(key, "new");
    // A successful migration logs nothing, neither in the hook nor in the creation of a vault that
    // follows it.
    EXPECT_TRUE(run.syslog.empty());
    ExpectBootReleased(findings);
}

// Each case has to leave the partition as it was. The result is still 0 for a vault that is
// already new, because nothing needed doing.
struct Unmigratable {
    const char* name;
    // Places the vault on the partition mounted at kPrepDir; gets the legacy
    // vault, the new one and one sealed with an unrelated key.
    std::function<void(const std::vector<std::string>& vaults)> setup;
    // Runs after the first inspection and right before the hook. Inside restores the identity
    // afterwards, so a case need not undo it.
    std::function<void()> device;  // changes the device's identity
    int hookResult;
    std::vector<std::string> lines;
};

void PlaceVault(const std::string& bytes) {
    // Writes under kPrepDir, so it may be called only while the partition is mounted there, as it
    // is within PrepareVault.
    WriteText(PrepPath("Sone.9"), bytes, 0400);
}

const std::vector<Unmigratable>& UnmigratableCases() {
    // vaults[0] is sealed with the legacy key, vaults[1] with the new one and vaults[2] with an
    // unrelated one. A sealed vault is 512 bytes, the 496 of the plaintext and a 16-byte
    // authentication tag, so 511 and 513 are the nearest wrong sizes. The log lines must match
    // exactly and in order.
    static const std::vector<Unmigratable> cases = {
        {"already sealed with the new key",
         [](auto& vaults) { PlaceVault(vaults[1]); },
         [] {},
         0,
         {kHook + "new vault, skip update"}},
        {"511 bytes",
         [](auto& vaults) { PlaceVault(vaults[0].substr(0, 511)); },
         [] {},
         -1,
         {kCrit + "invalid Vault: st_size", kHook + "UpdateKavoPKIVaultKey fail (load)"}},
        {"513 bytes",
         [](auto& vaults) { PlaceVault(vaults[0] + "x"); },
         [] {},
         -1,
         {kCrit + "invalid Vault: st_size", kHook + "UpdateKavoPKIVaultKey fail (load)"}},
        {"a directory",
         [](auto& vaults) {
             // The file inside is a valid legacy vault, which shows that the entry's kind decides
             // and not what lies beneath it.
             mkdir(PrepPath("Sone.9").c_str(), 0700);
             WriteText(PrepPath("Sone.9/inner"), vaults[0]);
         },
         [] {},
         -1,
         {kCrit + "invalid Vault: !S_ISREG", kHook + "UpdateKavoPKIVaultKey fail (load)"}},
        {"a symbolic link to a legacy vault",
         [](auto& vaults) {
             // The target is a valid legacy vault, so the refusal can come only from the link.
             // "Too many levels of symbolic links" is the error open gives for a link it was told
             // not to follow.
             WriteText(PrepPath("Sone.real"), vaults[0], 0400);
             symlink("Sone.real", PrepPath("Sone.9").c_str());
         },
         [] {},
         -1,
         {kCrit + "unable to load the Vault (open), Too many levels of symbolic links",
          kHook + "UpdateKavoPKIVaultKey fail (load)"}},
        {"missing",
         [](auto&) {},
         [] {},
         -1,
         {kCrit + "unable to load the Vault (open), No such file or directory",
          kHook + "UpdateKavoPKIVaultKey fail (load)"}},
        {"sealed with another key",
         [](auto& vaults) { PlaceVault(vaults[2]); },
         [] {},
         -1,
         {kErr + "fail to decrypt vault", kHook + "UpdateKavoPKIVaultKey fail (load)"}},
        {"no internal interfaces",
         [](auto& vaults) { PlaceVault(vaults[0]); },
         [] { WriteKernelFile("kavo_internal_netif_num", "0\n"); },
         -1,
         {kErr + "fail to get key", kErr + "fail to get legacy key",
          kHook + "UpdateKavoPKIVaultKey fail (load)"}},
        {"no serial number to be had",
         [](auto& vaults) { PlaceVault(vaults[0]); },
         [] {
             // The same combination gives no serial number in the test of the pair above. Here it
             // makes both keys unavailable although the vault itself is good.
             WriteText("/etc.defaults/kavoinfo.conf",
                       "support_xa=\"yes\"\nsupport_dual_head=\"yes\"\n");
             WriteText("/etc/kavoinfo.conf", "runha=\"no\"\n");
         },
         -1,
         {kErr + "fail to get key", kErr + "fail to get legacy key",
          kHook + "UpdateKavoPKIVaultKey fail (load)"}},
        {"no place for the new vault",
         [](auto& vaults) {
             PlaceVault(vaults[0]);
             // A directory occupies the temporary name, and the file in it keeps both unlink and
             // rmdir from clearing it. The legacy vault loads, so this case reaches the flush and
             // fails there.
             mkdir(PrepPath("Sone.9.tmp").c_str(), 0700);
             WriteText(PrepPath("Sone.9.tmp/inner"), "x");
         },
         [] {},
         -1,
         {kCrit + "unable to flush the Vault (open), File exists",
          kHook + "UpdateKavoPKIVaultKey fail (flush)"}},
    };
    return cases;
}

TEST_F(VaultTest, VaultThatCannotBeMigratedStaysByteIdenticalAndKeepsTheLibraries) {
    // The order of the three requests fixes the indexes used in the table. The 64 digits of the
    // last one spell out an arbitrary 32-byte key.
    const Reference reference = AskReference(
        device_, {"seal legacy nonce " + Hex(plaintext_), "seal new nonce " + Hex(plaintext_),
                  "seal " + std::string(64, 'a') + " nonce " + Hex(plaintext_)});
    std::vector<std::string> vaults;
    for (const std::string& answer : reference.answers) {
        vaults.push_back(Unhex(answer));
    }
    for (const Unmigratable& c : UnmigratableCases()) {
        SCOPED_TRACE(c.name);
        sim::RunResult run;
        auto findings = Inside(
            [&c, &vaults](Findings& out) {
                // The order matters: the state is recorded after the vault is placed but before
                // the identity changes and the hook runs, so a difference afterwards is the hook's
                // doing.
                PrepareVault([&c, &vaults] { c.setup(vaults); });
                PlaceLibraryCopies();
                out.Add("before", InspectVault());
                c.device();
                out.Add("hook", UpdateKavoPKIVaultKey());
                out.Add("after", InspectVault());
                out.Add("libraries", LibraryCopiesLeft());
            },
            &run);
        EXPECT_EQ(findings["hook"], std::to_string(c.hookResult));
        EXPECT_EQ(findings["after"], findings["before"]);
        // Makes sure the equality above compared two descriptions and not two failed mounts.
        EXPECT_EQ(findings["before"].rfind("mounted:", 0), 0u) << findings["before"];
        EXPECT_EQ(findings["libraries"], "8");
        EXPECT_EQ(Lines(run), c.lines);
        ExpectBootReleased(findings);
    }
}

TEST_F(VaultTest, BootPartitionThatCannotBeMountedIsTriedFiveTimesAndLeftAsFound) {
    sim::RunResult run;
    auto findings = Inside(
        [](Findings& out) {
            // Another user's directory with a file in it: root may not mount over it.
            mkdir("/tmp/bootmnt", 0755);
            WriteText("/tmp/bootmnt/keep", "theirs\n");
            chown("/tmp/bootmnt", 65534, 65534);
            // Every byte written to the install flag, in order.
            const std::string flag = std::string(kKernel) + "kavo_install_flag";
            unlink(flag.c_str());
            mkfifo(flag.c_str(), 0644);
            // Opening a FIFO for reading and writing does not wait for a partner on Linux, and it
            // keeps a reader present so that the hook's writes do not block. Non-blocking mode
            // keeps the read below from hanging if nothing was written.
            const int recorder = open(flag.c_str(), O_RDWR | O_NONBLOCK);
            out.Add("hook", UpdateKavoPKIVaultKey());
            char bytes[64] = {};
            // A failed read returns -1, which is raised to 0 so that it gives an empty text and
            // not a huge length.
            out.Add("written", std::string(bytes, size_t(std::max<ssize_t>(
                                                      0, read(recorder, bytes, sizeof bytes)))));
            close(recorder);
            unlink(flag.c_str());
            // A plain file has to be back before the scenario ends, because Inside reads the flag
            // after it and would wait forever on a FIFO without a writer.
            WriteText(flag, "0");
            out.Add("keep", ReadText("/tmp/bootmnt/keep"));
            unlink("/tmp/bootmnt/keep");
            rmdir("/tmp/bootmnt");
        },
        &run);
    EXPECT_EQ(findings["hook"], "-1");
    // Five references taken and given back; the unmounts after the failed
    // mounts and the close give back nothing they did not take.
    EXPECT_EQ(findings["written"], "1010101010");
    // The line end of the file's content was lost in ParseFindings, so the expectation has none.
    EXPECT_EQ(findings["keep"], "theirs");
    const std::vector<std::string> lines = Lines(run);
    // The five attempts are made within one open, so the hook itself reports failure once, and as
    // its last line.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), kHook + "UpdateKavoPKIVaultKey fail (open)"),
              1);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) {
                                return line.find("failed to mkdir.") != std::string::npos;
                            }),
              5);
    EXPECT_EQ(lines.back(), kHook + "UpdateKavoPKIVaultKey fail (open)");
    ExpectBootReleased(findings);
    EXPECT_TRUE(appliance_->ForeignMounts().empty());
}

// ---- a rewrite cut short ----------------------------------------------------

FlushPoint killAt = FlushPoint::kTempWritten;

void KillAtTheChosenPoint(FlushPoint point) {
    if (point == killAt) {
        // SIGKILL cannot be caught, so no clean-up code of the process runs and the partition
        // stays exactly as the rewrite had it at that point.
        raise(SIGKILL);
    }
}

TEST_F(VaultTest, KillAtEachPointOfTheRewriteLeavesAVaultThatOpensAndARerunFinishes) {
    // The legacy vault stays in place until the rename, so a kill at either of the first two
    // points leaves the old key in force.
    struct Case {
        const char* name;
        FlushPoint point;
        const char* keyAfterKill;
        const char* librariesAfterRerun;
    };
    // Once the new vault is in place a rerun finds it new and leaves the
    // library copies, as it does for any vault that is new already.
    const Case cases[] = {
        {"after the temporary file is written", FlushPoint::kTempWritten, "legacy", "0"},
        {"before the rename", FlushPoint::kBeforeRename, "legacy", "0"},
        {"after the rename", FlushPoint::kAfterRename, "new", "8"},
    };
    const Reference reference = AskReference(device_, {"seal legacy nonce " + Hex(plaintext_)});
    const std::string legacyVault = Unhex(reference.answers[0]);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto findings = Inside([&c, &legacyVault](Findings& out) {
            PrepareVault([&legacyVault] { PlaceVault(legacyVault); });
            PlaceLibraryCopies();
            // The parent opens the vault before the fork, so the child works on the inherited
            // mount and the parent can still close it properly after the child was killed.
            out.Add("open", PKIVaultOpen());
            const pid_t rewriter = fork();
            if (rewriter == 0) {
                // Set in the child after the fork, so the parent's own later run of the hook is
                // not killed.
                killAt = c.point;
                kavo::detail::SetFlushObserver(KillAtTheChosenPoint);
                unsigned char plain[PKI_VAULT_PLAIN_SIZE];
                const bool done =
                    PKIVaultLoadLegacy(plain, sizeof plain) && PKIVaultFlush(plain, sizeof plain);
                // Reached only when the chosen point was never passed. A normal exit then makes
                // the "killed" finding 0. _exit also keeps inherited output buffers from being
                // written twice.
                _exit(done ? 0 : 1);
            }
            int status = 0;
            waitpid(rewriter, &status, 0);
            out.Add("killed", WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
            out.Add("close", PKIVaultClose());
            // Read after the close, since the test mounts the partition by itself to look at it.
            out.Add("interrupted", VaultBytes());
            out.Add("rerun", UpdateKavoPKIVaultKey());
            out.Add("final", VaultBytes());
            out.Add("leftover", WithPartition([] {
                        return std::to_string(access(PrepPath("Sone.9.tmp").c_str(), F_OK) == 0);
                    }));
            out.Add("libraries", LibraryCopiesLeft());
        });
        EXPECT_EQ(findings["open"], "1");
        EXPECT_EQ(findings["killed"], "1");
        EXPECT_EQ(findings["close"], "1");
        std::string key;
        // Whatever the kill point, the vault must open to the original plaintext with one of the
        // two keys.
        EXPECT_EQ(OpenWithEither(device_, Unhex(findings["interrupted"]), &key), Hex(plaintext_));
        EXPECT_EQ(key, c.keyAfterKill);
        EXPECT_EQ(findings["rerun"], "0");
        EXPECT_EQ(OpenWithEither(device_, Unhex(findings["final"]), &key), Hex(plaintext_));
        EXPECT_EQ(key, "new");
        // A temporary file left by the killed process must neither stop the rerun nor outlive it.
        EXPECT_EQ(findings["leftover"], "0");
        EXPECT_EQ(findings["libraries"], c.librariesAfterRerun);
        ExpectBootReleased(findings);
    }
}

}  // namespace

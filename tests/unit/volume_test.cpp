/*
 * Checks how volume paths are parsed, how bad arguments are refused, and how the volume table is
 * listed and filtered. Two parameterized suites feed tables of paths to two parsers:
 * VolumePathParse gives a number and a type, VolumePathBaseParse the leading part of the path and
 * a type. They report success differently, the first with 1 and the second with 0, so the result
 * columns of the two tables must not be mixed up.
 */
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <ostream>
#include <string>

#include "kavo_volume.h"
#include "klibc_error.h"

namespace {

struct PathParseCase {
    std::string path;
    int result;
    int number;
    int type;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of PathParseCase. Without it a failing case would be shown as raw bytes and not by its path.
void PrintTo(const PathParseCase& c, std::ostream* os) {
    *os << '"' << c.path << '"';
}

class VolumePathParseTest : public ::testing::TestWithParam<PathParseCase> {};

TEST_P(VolumePathParseTest, GivesNumberAndType) {
    const PathParseCase& c = GetParam();
    // No case expects -7, so a field that was never written can be told from a parsed 0.
    VOL_PATH_NUM parsed{-7, -7};
    EXPECT_EQ(VolumePathParse(c.path.c_str(), &parsed), c.result);
    // 1 means parsed and 0 means the path is no volume path; -1 is left for bad arguments, as
    // VolumeBadArguments expects.
    if (c.result == 1) {
        EXPECT_EQ(parsed.number, c.number);
        EXPECT_EQ(parsed.type, c.type);
    } else {
        // Only the number is held to stay unchanged on a mismatch; the type is not checked, so
        // callers should not count on it.
        EXPECT_EQ(parsed.number, -7) << "left alone when not parsed";
    }
}

// A missing number gives 0 and one that is too large is held at INT_MAX. Letters in place of the
// number are accepted for /volumeUSBx, but /volumeXa and /volume1a are refused. The type values
// are separate bits: 1 for a plain volume, then 2, 4, 8 and 64 for the X, USB, SATA and Gluster
// prefixes.
INSTANTIATE_TEST_SUITE_P(
    Paths, VolumePathParseTest,
    ::testing::Values(
        PathParseCase{"/volume12/share", 1, 12, 1}, PathParseCase{"/volume1", 1, 1, 1},
        PathParseCase{"/volume", 1, 0, 1},  // an empty number is allowed
        PathParseCase{"/volume/share", 1, 0, 1}, PathParseCase{"/volumeX2/share", 1, 2, 2},
        PathParseCase{"/volumeUSB3/usbshare1", 1, 3, 4},
        PathParseCase{"/volumeUSBx", 1, 0, 4},  // only plain volumes need digits
        PathParseCase{"/volumeSATA2/satashare", 1, 2, 8},
        PathParseCase{"/volumeGluster5/brick", 1, 5, 64},
        PathParseCase{"/volume99999999999/x", 1, INT_MAX, 1}, PathParseCase{"/volume1a/x", 0, 0, 0},
        PathParseCase{"/volume1.snap_2/x", 0, 0, 0}, PathParseCase{"/volumes/x", 0, 0, 0},
        PathParseCase{"/volumeXa/x", 0, 0, 0}, PathParseCase{"/volume-1/x", 0, 0, 0},
        PathParseCase{"/mnt/volume1", 0, 0, 0}, PathParseCase{"", 0, 0, 0}));

struct BaseParseCase {
    std::string path;
    int result;
    std::string base;
    uint32_t type;
};

void PrintTo(const BaseParseCase& c, std::ostream* os) {
    *os << '"' << c.path << '"';
}

class VolumePathBaseParseTest : public ::testing::TestWithParam<BaseParseCase> {};

TEST_P(VolumePathBaseParseTest, GivesBasePathAndType) {
    const BaseParseCase& c = GetParam();
    VOL_PATH_BASE base{};
    // Here 0 is success, and -1 stands both for a path that fits no pattern and for a bad
    // argument.
    ASSERT_EQ(VolumePathBaseParse(c.path.c_str(), &base), c.result);
    if (c.result == 0) {
        EXPECT_EQ(std::string(base.szPath), c.base);
        EXPECT_EQ(base.type, c.type);
    }
}

// The order of the patterns matters. Pattern 2 ignores what follows the number, so it would cut
// /volume1.snap_2 to /volume1 if it were tried before pattern 1. Without a volume number,
// /volumeSATA/satashare5 loses its 5, while /volumeSATA1/satashare3 is refused outright. A minus
// sign is accepted here, as in /volume-3, although VolumePathParse refuses /volume-1.
INSTANTIATE_TEST_SUITE_P(
    Patterns, VolumePathBaseParseTest,
    ::testing::Values(
        // 1: snapshot of a volume
        BaseParseCase{"/volume1.snap_2/dir", 0, "/volume1.snap_2", 1},
        BaseParseCase{"/volume1.snap_x/dir", 0, "/volume1", 1},  // falls to pattern 2
        // 2: plain volume; whatever follows the number does not matter
        BaseParseCase{"/volume3/share/dir", 0, "/volume3", 1},
        BaseParseCase{"/volume3", 0, "/volume3", 1}, BaseParseCase{"/volume3abc", 0, "/volume3", 1},
        BaseParseCase{"/volume-3/x", 0, "/volume-3", 1},
        // 3 and 4
        BaseParseCase{"/volumeGluster4/brick", 0, "/volumeGluster4", 64},
        BaseParseCase{"/volumeX5/share", 0, "/volumeX5", 2},
        // 5: numbered USB share
        BaseParseCase{"/volumeUSB2/usbshare1-2/dir", 0, "/volumeUSB2/usbshare1-2", 4},
        // 6: any USB share component beginning with "usbshare"
        BaseParseCase{"/volumeUSB2/usbshare1/dir", 0, "/volumeUSB2/usbshare1", 4},
        BaseParseCase{"/volumeUSB2/usbshare", 0, "/volumeUSB2/usbshare", 4},
        BaseParseCase{"/volumeUSB2/usbsharefoo/x", 0, "/volumeUSB2/usbsharefoo", 4},
        BaseParseCase{"/volumeUSB2/usbdisk/x", -1, "", 0}, BaseParseCase{"/volumeUSB2/", -1, "", 0},
        BaseParseCase{"/volumeUSB/usbshare", -1, "", 0},
        // 7: numbered SATA share
        BaseParseCase{"/volumeSATA1/satashare3-4/dir", 0, "/volumeSATA1/satashare3-4", 8},
        // 8: the SATA share component must be exactly "satashare"
        BaseParseCase{"/volumeSATA1/satashare/dir", 0, "/volumeSATA1/satashare", 8},
        BaseParseCase{"/volumeSATA1/satashare", 0, "/volumeSATA1/satashare", 8},
        BaseParseCase{"/volumeSATA1/satashare3/dir", -1, "", 0},
        BaseParseCase{"/volumeSATA1/other/dir", -1, "", 0},
        // 9 and 10: SATA shares without a volume number
        BaseParseCase{"/volumeSATA/satashare5-6/dir", 0, "/volumeSATA/satashare5-6", 8},
        BaseParseCase{"/volumeSATA/satashare5/dir", 0, "/volumeSATA/satashare", 8},
        BaseParseCase{"/volumeSATA/satashare", 0, "/volumeSATA/satashare", 8},
        BaseParseCase{"/volumeSATA/other", -1, "", 0},
        // not volume paths
        BaseParseCase{"/volume/share", -1, "", 0}, BaseParseCase{"/mnt/volume1", -1, "", 0},
        BaseParseCase{"", -1, "", 0}));

TEST(VolumePathBaseParse, CutsTheBasePathTo127Characters) {
    // "/volumeUSB1/" has 12 characters and the share 208, so the full base would take 220, of
    // which the first 127 are kept. The call still returns 0, so the result does not tell a caller
    // that the path was cut.
    const std::string share = "usbshare" + std::string(200, 'a');
    VOL_PATH_BASE base{};
    ASSERT_EQ(VolumePathBaseParse(("/volumeUSB1/" + share + "/dir").c_str(), &base), 0);
    EXPECT_EQ(std::string(base.szPath), ("/volumeUSB1/" + share).substr(0, 127));
}

TEST(VolumeBadArguments, AreRefusedWithTheBadParameterCode) {
    VOL_PATH_NUM parsed{};
    VOL_PATH_BASE base{};
    int attribute = 0;
    char buffer[8];
    const struct {
        const char* what;
        // Wrapping each call in a lambda lets functions with different parameters share one table.
        std::function<int()> call;
    } calls[] = {
        {"VolumePathParse path", [&] { return VolumePathParse(nullptr, &parsed); }},
        {"VolumePathParse out", [&] { return VolumePathParse("/volume1", nullptr); }},
        {"VolumePathBaseParse path", [&] { return VolumePathBaseParse(nullptr, &base); }},
        {"VolumePathBaseParse out", [&] { return VolumePathBaseParse("/volume1", nullptr); }},
        {"VolumeTableEnum out", [&] { return VolumeTableEnum(nullptr, nullptr, nullptr); }},
        {"VolumeAttributeGet path", [&] { return VolumeAttributeGet(nullptr, &attribute); }},
        {"VolumeAttributeGet out", [&] { return VolumeAttributeGet("/volume1", nullptr); }},
        {"KavoGlusterfsConfGet key",
         [&] { return KavoGlusterfsConfGet(nullptr, buffer, sizeof buffer); }},
        {"KavoGlusterfsConfGet buffer", [&] { return KavoGlusterfsConfGet("role", nullptr, 8); }},
        {"KavoGlusterfsConfGet size", [&] { return KavoGlusterfsConfGet("role", buffer, -1); }},
        {"VolumeIsUsedByGlusterfs path", [&] { return VolumeIsUsedByGlusterfs(nullptr); }},
        {"VolumeInfoListGet head", [&] { return VolumeInfoListGet(nullptr, nullptr, 0, 0); }},
    };
    for (const auto& call : calls) {
        // Every entry expects the same code, so without clearing it the code left by the previous
        // call would pass for this one's.
        KLIBCErrSet(KLIBC_ERR_NONE, nullptr, 0);
        EXPECT_EQ(call.call(), -1) << call.what;
        EXPECT_EQ(KLIBCErrGet(), KLIBC_ERR_BAD_PARAM) << call.what;
    }
}

TEST(VolumeInfoListGet, AnEmptyTableAppendsNothing) {
    VOL_INFO existing{};
    // The list already holds an entry, which shows that an empty result leaves both the head and
    // the last link as they were. The entry lives on the stack, so this list must not be freed.
    VOL_INFO* head = &existing;
    EXPECT_EQ(VolumeInfoListGet(&head, nullptr, 0, 0), 0);
    EXPECT_EQ(head, &existing);
    EXPECT_EQ(existing.pNext, nullptr);
}

struct FilterCase {
    uint32_t location;
    uint32_t mask;
    int verdict;
};

// An entry stays when its location shares a bit with the mask: 3 covers VOLTAB_LOC_INTERNAL and
// VOLTAB_LOC_EUNIT, 12 covers VOLTAB_LOC_ESATA. A mask of 0 shares no bit with anything, so it
// drops the entry and does not mean "no filter".
TEST(VolumeTableLocationFilter, KeepsEntriesWithABitOfTheMask) {
    const FilterCase cases[] = {
        {VOLTAB_LOC_INTERNAL, 3, VOLTAB_FILTER_KEEP},  {VOLTAB_LOC_EUNIT, 3, VOLTAB_FILTER_KEEP},
        {VOLTAB_LOC_USB, 3, VOLTAB_FILTER_DROP},       {VOLTAB_LOC_ESATA, 12, VOLTAB_FILTER_KEEP},
        {VOLTAB_LOC_INTERNAL, 12, VOLTAB_FILTER_DROP}, {VOLTAB_LOC_USB, 0, VOLTAB_FILTER_DROP},
    };
    for (const FilterCase& c : cases) {
        VOLTAB_ENTRY entry{};
        entry.location = c.location;
        // The filter takes the mask by pointer and the cases are const, so it gets a local copy.
        uint32_t mask = c.mask;
        EXPECT_EQ(VolumeTableLocationFilter(&entry, &mask), c.verdict)
            << "location " << c.location << " mask " << c.mask;
    }
    uint32_t mask = 3;
    // A null entry is neither kept nor dropped but has a verdict of its own.
    EXPECT_EQ(VolumeTableLocationFilter(nullptr, &mask), VOLTAB_FILTER_ABORT);
}

}  // namespace

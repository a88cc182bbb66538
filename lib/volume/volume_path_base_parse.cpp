/*
 * Cuts a path down to the root of the volume it lies on and names that volume's type. The path is
 * tried against a fixed table of patterns, each scanning from the start and writing its output as
 * the last step of an && chain, so a pattern that fails leaves the result untouched for the next.
 * The base is rebuilt from the numbers read, not copied: "/volume01/data" gives "/volume1". A path
 * no pattern accepts gives -1.
 */
#include <string_view>

#include "kavo_volume.h"
#include "klibc_error.h"
#include "util/bounded.h"
#include "volume/volume_internal.h"

namespace {

using kavo::detail::PathScanner;

// Longest component a share name is read with.
constexpr size_t kComponentMax = 4095;

// Each pattern writes the base path and type when the path matches it. As with
// sscanf, a pattern matches once its conversions succeed, whatever follows.
using Pattern = bool (*)(std::string_view path, VOL_PATH_BASE& out);

// The result is true in every case, so that the call can close a pattern's && chain.
bool Write(VOL_PATH_BASE& out, uint32_t type, const char* format, auto... values) {
    kavo::FormatBounded(out.szPath, format, values...);  // base paths are cut to fit
    out.type = type;
    return true;
}

// Has to come before Numbered, which would cut "/volume2.snap_5/x" to "/volume2" instead of
// "/volume2.snap_5".
bool Snapshot(std::string_view path, VOL_PATH_BASE& out) {
    PathScanner scan(path);
    int number = 0;
    int snapshot = 0;
    return scan.Literal("/volume") && scan.Int(number) && scan.Literal(".snap_") &&
           scan.Int(snapshot) &&
           Write(out, VOL_PATH_TYPE_VOLUME, "%s%d.snap_%d", "/volume", number, snapshot);
}

// "/volume<N>", "/volumeGluster<N>", "/volumeX<N>".
template <uint32_t kType>
bool Numbered(std::string_view path, VOL_PATH_BASE& out) {
    constexpr const char* prefix = kType == VOL_PATH_TYPE_VOLUME    ? "/volume"
                                   : kType == VOL_PATH_TYPE_GLUSTER ? "/volumeGluster"
                                                                    : "/volumeX";
    PathScanner scan(path);
    int number = 0;
    // The three prefixes do not compete, since a number must follow: "/volumeX3" fails for
    // "/volume" because X is no digit.
    return scan.Literal(prefix) && scan.Int(number) && Write(out, kType, "%s%d", prefix, number);
}

// "/volumeUSB<N>/usbshare<A>-<B>" and "/volumeSATA<N>/satashare<A>-<B>".
template <uint32_t kType>
bool NumberedShare(std::string_view path, VOL_PATH_BASE& out) {
    constexpr const char* prefix = kType == VOL_PATH_TYPE_USB ? "/volumeUSB" : "/volumeSATA";
    constexpr const char* share = kType == VOL_PATH_TYPE_USB ? "usbshare" : "satashare";
    PathScanner scan(path);
    int number = 0;
    int first = 0;
    int second = 0;
    // "/volumeUSB1/usbshare1-2/photo" gives "/volumeUSB1/usbshare1-2".
    return scan.Literal(prefix) && scan.Int(number) && scan.Literal("/") && scan.Literal(share) &&
           scan.Int(first) && scan.Literal("-") && scan.Int(second) &&
           Write(out, kType, "%s%d/%s%d-%d", prefix, number, share, first, second);
}

// Catches USB shares without a number pair and keeps the whole component, so
// "/volumeUSB1/usbshare/a" gives "/volumeUSB1/usbshare". The component is a view with no
// terminator of its own, which is why it is printed with an explicit length.
bool UsbShare(std::string_view path, VOL_PATH_BASE& out) {
    PathScanner scan(path);
    int number = 0;
    std::string_view component;
    return scan.Literal("/volumeUSB") && scan.Int(number) && scan.Literal("/") &&
           scan.Component(component, kComponentMax) && component.starts_with("usbshare") &&
           Write(out, VOL_PATH_TYPE_USB, "%s%d/%.*s", "/volumeUSB", number,
                 static_cast<int>(component.size()), component.data());
}

// Stricter than UsbShare: the component must be exactly "satashare", so "/volumeSATA1/satashare5"
// matches no pattern at all.
bool SataShare(std::string_view path, VOL_PATH_BASE& out) {
    PathScanner scan(path);
    int number = 0;
    std::string_view component;
    return scan.Literal("/volumeSATA") && scan.Int(number) && scan.Literal("/") &&
           scan.Component(component, kComponentMax) && component == "satashare" &&
           Write(out, VOL_PATH_TYPE_SATA, "%s%d/%s", "/volumeSATA", number, "satashare");
}

// Here the volume itself has no number: "/volumeSATA/satashare1-2/x" gives
// "/volumeSATA/satashare1-2".
bool UnnumberedSataShare(std::string_view path, VOL_PATH_BASE& out) {
    PathScanner scan(path);
    int first = 0;
    int second = 0;
    return scan.Literal("/volumeSATA/satashare") && scan.Int(first) && scan.Literal("-") &&
           scan.Int(second) &&
           Write(out, VOL_PATH_TYPE_SATA, "%s/%s%d-%d", "/volumeSATA", "satashare", first, second);
}

// Accepts everything UnnumberedSataShare does and more, so it must stay behind it. What follows
// the name is cut: "/volumeSATA/satashare7" gives "/volumeSATA/satashare".
bool PlainSataShare(std::string_view path, VOL_PATH_BASE& out) {
    return path.starts_with("/volumeSATA/satashare") &&
           Write(out, VOL_PATH_TYPE_SATA, "%s", "/volumeSATA/satashare");
}

// Tried in order; the first match decides.
constexpr Pattern kPatterns[] = {
    Snapshot,
    Numbered<VOL_PATH_TYPE_VOLUME>,
    Numbered<VOL_PATH_TYPE_GLUSTER>,
    Numbered<VOL_PATH_TYPE_X>,
    NumberedShare<VOL_PATH_TYPE_USB>,
    UsbShare,
    NumberedShare<VOL_PATH_TYPE_SATA>,
    SataShare,
    UnnumberedSataShare,
    PlainSataShare,
};

}  // namespace

int VolumePathBaseParse(const char* szPath, VOL_PATH_BASE* pOut) {
    if (szPath == nullptr || pOut == nullptr) {
        KLIBC_FAIL(KLIBC_ERR_BAD_PARAM);
        return -1;
    }
    for (const Pattern pattern : kPatterns) {
        if (pattern(szPath, *pOut)) {
            return 0;
        }
    }
    return -1;
}

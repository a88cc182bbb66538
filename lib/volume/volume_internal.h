// The scanf-style reading of volume paths shared by the volume operations.
#pragma once

#include <memory>
#include <string_view>

#include "kavo_volume.h"

namespace kavo::detail {

inline constexpr const char* kGlusterConfPath = "/var/packages/Brickwarden/etc/kavogluster.conf";
inline constexpr const char* kCurrentSettingsPath = "/etc/kavoinfo.conf";

// Reads text the way sscanf reads it with literals and %d conversions, so the
// path patterns and the attribute number keep their exact reading rules.
class PathScanner {
  public:
    explicit PathScanner(std::string_view text) : rest_(text) {}

    // Consumes literal when the text continues with it.
    bool Literal(std::string_view literal);
    // %d: blanks, an optional sign and at least one digit. Values beyond int
    // saturate.
    bool Int(int& value);
    // Everything up to the next "/" (at least one character, at most max).
    bool Component(std::string_view& component, size_t max);
    std::string_view Rest() const { return rest_; }

  private:
    std::string_view rest_;
};

// The decimal number at the start of text as atoi reads it (0 when none).
int LeadingInt(std::string_view text);

}  // namespace kavo::detail

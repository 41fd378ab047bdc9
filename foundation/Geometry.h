// Plain geometry and range values shared by the value classes and the toolkit.
#pragma once

#include <cstdint>

// The index a search reports when it finds nothing.
inline constexpr uint32_t NSNotFound = 0xFFFFFFFFu;

struct NSPoint {
    float x = 0;
    float y = 0;
};

struct NSSize {
    float width = 0;
    float height = 0;
};

// View frames have their origin at the bottom left of the superview; window
// frames are screen pixels from the top left.
struct NSRect {
    NSPoint origin;
    NSSize size;
};

struct NSRange {
    uint32_t location = 0;
    uint32_t length = 0;
};

inline bool operator==(const NSRange& a, const NSRange& b) {
    return a.location == b.location && a.length == b.length;
}

// SystemTime: a broken-down calendar time in eight 16-bit fields, the record
// dates are made from and handed to date pickers. Day of week 0 is Sunday.
#pragma once

#include <cstdint>

struct SystemTime {
    uint16_t year = 0;
    uint16_t month = 0; // 1-12
    uint16_t dayOfWeek = 0;
    uint16_t day = 0; // 1-31
    uint16_t hour = 0;
    uint16_t minute = 0;
    uint16_t second = 0;
    uint16_t milliseconds = 0;
};

// The sample records the benchmarks share: 10 string fields shaped like a
// sheet's records (bookkeeping keys, names, dates, a note).
#pragma once

#include "foundation/NSConstantString.h"
#include "foundation/NSMutableDictionary.h"

#include <array>
#include <string>

namespace bench {

constexpr int kFields = 10;

inline NSString* fieldKey(int f) {
    static NSString* const keys[kFields] = {
        NSSTR("__recordId"), NSSTR("__creator"), NSSTR("__created"), NSSTR("__modifier"),
        NSSTR("__modified"), NSSTR("name"),      NSSTR("street"),    NSSTR("city"),
        NSSTR("phone"),      NSSTR("note")};
    return keys[f];
}

inline std::array<std::string, kFields> fieldValues(int i) {
    return {"1229876543-" + std::to_string(i) + "-18467",
            "Jan Novak/IT/Firma-1229876000-1",
            "2008-05-05 09:07:03 +0100",
            "Eva Svobodova/Sales/Firma-1229876000-2",
            "2008-05-06 10:11:12 +0100",
            "Customer number " + std::to_string(i),
            "Masarykova " + std::to_string(i % 200),
            "Brno",
            "+420 555 " + std::to_string(100000 + i),
            "A note of moderate length about this record."};
}

// The record as the record matrix makes it: a 10-bucket mutable dictionary.
inline Ref<NSMutableDictionary> makeRecord(const std::array<std::string, kFields>& values) {
    Ref<NSMutableDictionary> r = NSDictionary::dictionary();
    for (int f = 0; f < kFields; ++f)
        r->setObject_forKey(NSString::stringWithStdString(values[f]), fieldKey(f));
    return r;
}

} // namespace bench

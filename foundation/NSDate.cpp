#include "foundation/NSDate.h"

#include "foundation/Functions.h"
#include "foundation/NSCoder.h"
#include "foundation/NSConstantString.h"
#include "foundation/NSMutableString.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>

QEL_DEFINE_CLASS(NSDate,
                 QEL_ARCHIVABLE QEL_METHOD("compare:", &NSDate::compare)
                     QEL_METHOD("qelDescription", &NSDate::qelDescription)
                         QEL_METHOD("timeIntervalSince1970", &NSDate::timeIntervalSince1970))

namespace {

constexpr int64_t kTicksPerSecond = 10'000'000;
constexpr int64_t kTicksPerDay = 86'400 * kTicksPerSecond;
// Days from 1601-01-01 (the file-time epoch) to 1970-01-01.
constexpr int64_t kDays1601To1970 = 134'774;

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

void civilFromDays(int64_t z, int64_t* y, int64_t* m, int64_t* d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = yoe + era * 400 + (*m <= 2);
}

int daysInMonth(int year, int month) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

int64_t ticksOf(const SystemTime& t) {
    int64_t days = daysFromCivil(t.year, t.month, t.day) + kDays1601To1970;
    int64_t seconds = t.hour * 3600 + t.minute * 60 + t.second;
    return days * kTicksPerDay + seconds * kTicksPerSecond + t.milliseconds * int64_t{10'000};
}

// 2001-01-01 00:00:00, the reference date.
const int64_t kReferenceTicks = ticksOf(SystemTime{2001, 1, 0, 1, 0, 0, 0, 0});
// The range a date can reach: years 1 to 9999, the four-digit text form.
const int64_t kFirstTicks = ticksOf(SystemTime{1, 1, 0, 1, 0, 0, 0, 0});
const int64_t kEndTicks = ticksOf(SystemTime{10000, 1, 0, 1, 0, 0, 0, 0});

SystemTime fromTicks(int64_t ticks) {
    int64_t days = ticks / kTicksPerDay;
    int64_t rest = ticks % kTicksPerDay;
    if (rest < 0) {
        rest += kTicksPerDay;
        --days;
    }
    int64_t y, m, d;
    civilFromDays(days - kDays1601To1970, &y, &m, &d);
    SystemTime t;
    t.year = static_cast<uint16_t>(y);
    t.month = static_cast<uint16_t>(m);
    t.day = static_cast<uint16_t>(d);
    // 1601-01-01 was a Monday.
    t.dayOfWeek = static_cast<uint16_t>(((days + 1) % 7 + 7) % 7);
    int64_t seconds = rest / kTicksPerSecond;
    t.hour = static_cast<uint16_t>(seconds / 3600);
    t.minute = static_cast<uint16_t>(seconds / 60 % 60);
    t.second = static_cast<uint16_t>(seconds % 60);
    t.milliseconds = static_cast<uint16_t>(rest % kTicksPerSecond / 10'000);
    return t;
}

// The local wall-clock time of a moment given as seconds and milliseconds
// since 1970; false when the platform cannot convert it.
bool localTimeOf(time_t seconds, int milliseconds, SystemTime* out) {
    tm local{};
    if (!localtime_r(&seconds, &local)) return false;
    SystemTime t;
    t.year = static_cast<uint16_t>(local.tm_year + 1900);
    t.month = static_cast<uint16_t>(local.tm_mon + 1);
    t.dayOfWeek = static_cast<uint16_t>(local.tm_wday);
    t.day = static_cast<uint16_t>(local.tm_mday);
    t.hour = static_cast<uint16_t>(local.tm_hour);
    t.minute = static_cast<uint16_t>(local.tm_min);
    // A leap second shows as the last second of its minute.
    t.second = static_cast<uint16_t>(local.tm_sec > 59 ? 59 : local.tm_sec);
    t.milliseconds = static_cast<uint16_t>(milliseconds);
    *out = t;
    return local.tm_year + 1900 >= 1 && local.tm_year + 1900 <= 9999;
}

SystemTime localNow() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    SystemTime t;
    (void)localTimeOf(now.tv_sec, static_cast<int>(now.tv_nsec / 1'000'000), &t);
    return t;
}

// A date is read in characters, as the UTF-16 view counts them. Nearly every
// text is ASCII, read in its bytes; any other is read in its decoded units.
// Both give the same pieces: the separators are ASCII.

bool isBlankByte(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool isAscii(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

// The number at the start of the characters, as intValue reads their text
// (blanks, a sign, digits as far as they go; 0 for none).
template <class Char> int leadingNumber(std::basic_string_view<Char> chars) {
    if (!chars.empty() && chars.size() <= 9) {
        int value = 0;
        bool digits = true;
        for (Char c : chars) {
            if (c < Char('0') || c > Char('9')) {
                digits = false;
                break;
            }
            value = value * 10 + static_cast<int>(c - Char('0'));
        }
        if (digits) return value;
    }
    std::string text;
    if constexpr (sizeof(Char) == 1)
        text.assign(chars.data(), chars.size());
    else
        text = Utf16ToUtf8(chars);
    return atoi(text.c_str());
}

// The number in `length` characters from `from`: 0 past the end.
template <class Char> int pieceOf(std::basic_string_view<Char> part, size_t from, size_t length) {
    return from < part.size() ? leadingNumber(part.substr(from, length)) : 0;
}

// Date part: year in characters 0-3, month 5-6, day 8-9, or a year below
// 1000 written with fewer digits ("200-01-01"), read by its separators so
// that such a date survives its archive. Time part: hour 0-1, minute 3-4,
// second 6-7. False for parts too short or a date of other than three pieces.
template <class Char>
bool readFields(std::basic_string_view<Char> date, std::basic_string_view<Char> time,
                int fields[6]) {
    if (time.size() < 8) return false;
    size_t firstDash = date.find(Char('-'));
    if (firstDash == std::basic_string_view<Char>::npos || firstDash >= 4) {
        if (date.size() < 10) return false;
        fields[0] = pieceOf(date, 0, 4), fields[1] = pieceOf(date, 5, 2);
        fields[2] = pieceOf(date, 8, 2);
    } else {
        // Cut at every dash but a leading one.
        size_t count = 0, start = 0;
        for (size_t i = 1; i <= date.size(); ++i) {
            if (i < date.size() && date[i] != Char('-')) continue;
            if (count == 3) return false;
            fields[count++] = leadingNumber(date.substr(start, i - start));
            start = i + 1;
        }
        if (count != 3) return false;
    }
    fields[3] = pieceOf(time, 0, 2), fields[4] = pieceOf(time, 3, 2);
    fields[5] = pieceOf(time, 6, 2);
    return true;
}

} // namespace

Ref<NSDate> NSDate::dateWithMillisecondsSince1970(int64_t milliseconds) {
    if (milliseconds < 0) return {};
    SystemTime t;
    if (!localTimeOf(static_cast<time_t>(milliseconds / 1000),
                     static_cast<int>(milliseconds % 1000), &t))
        return {};
    return alloc()->initWithSystemTime(t);
}

Ref<NSDate> NSDate::date() {
    return alloc()->init();
}

Ref<NSDate> NSDate::dateWithString(NSString* text) {
    return alloc()->initWithString(text);
}

Ref<NSDate> NSDate::init() {
    time_ = localNow();
    return Ref<NSDate>(this);
}

Ref<NSDate> NSDate::initWithString(NSString* text) {
    if (!parse(text, Reading::Typed)) return {};
    return Ref<NSDate>(this);
}

Ref<NSDate> NSDate::initWithSystemTime(const SystemTime& time) {
    time_ = time;
    return Ref<NSDate>(this);
}

// The text is cut at blanks: the date part first, then the time part;
// anything after them (the zone) is ignored. Typed text must name a real
// time; stored text keeps whatever it holds.
bool NSDate::parse(NSString* text, Reading reading) {
    if (!text) return false;
    bool typed = reading == Reading::Typed;
    auto refuse = [&] {
        if (typed) LogMessage("not a date: '%s'", text->UTF8String());
        return false;
    };
    // Every blank cuts, except one at the very start, which the date part
    // sheds: two blanks in a row leave an empty part between them.
    std::string_view bytes = text->view();
    size_t dateEnd = 1;
    while (dateEnd < bytes.size() && !isBlankByte(bytes[dateEnd]))
        ++dateEnd;
    if (dateEnd >= bytes.size()) return refuse();
    std::string_view datePart = bytes.substr(0, dateEnd);
    if (!datePart.empty() && isBlankByte(datePart.front())) datePart.remove_prefix(1);
    size_t timeEnd = dateEnd + 1;
    while (timeEnd < bytes.size() && !isBlankByte(bytes[timeEnd]))
        ++timeEnd;
    std::string_view timePart = bytes.substr(dateEnd + 1, timeEnd - dateEnd - 1);
    int f[6];
    bool read = isAscii(datePart) && isAscii(timePart)
                    ? readFields(datePart, timePart, f)
                    : readFields<char16_t>(Utf8ToUtf16(datePart), Utf8ToUtf16(timePart), f);
    if (!read) return refuse();
    int year = f[0], month = f[1], day = f[2], hour = f[3], minute = f[4], second = f[5];
    // The fields are unsigned: a negative one cannot come back as written.
    bool fits = year >= 0 && year <= 0xFFFF && month >= 0 && day >= 0 && hour >= 0 && minute >= 0 &&
                second >= 0;
    bool real = year >= 1 && month >= 1 && month <= 12 && day >= 1 &&
                day <= daysInMonth(year, month) && hour <= 23 && minute <= 59 && second <= 59;
    if (!fits || (typed && !real)) return refuse();
    time_ = SystemTime{};
    time_.year = static_cast<uint16_t>(year);
    time_.month = static_cast<uint16_t>(month);
    time_.day = static_cast<uint16_t>(day);
    time_.hour = static_cast<uint16_t>(hour);
    time_.minute = static_cast<uint16_t>(minute);
    time_.second = static_cast<uint16_t>(second);
    return true;
}

// ---- text forms ----

std::string NSDate::textForm() const {
    char buf[48];
    snprintf(buf, sizeof buf, "%d-%02d-%02d %02d:%02d:%02d +0100", time_.year, time_.month,
             time_.day, time_.hour, time_.minute, time_.second);
    return buf;
}

Ref<NSString> NSDate::description() {
    return NSString::stringWithStdString(textForm());
}

Ref<NSString> NSDate::qelDescription() {
    char buf[48];
    int n = snprintf(buf, sizeof buf, "%d.%d.%d", time_.day, time_.month, time_.year);
    if (time_.hour || time_.minute || time_.second)
        snprintf(buf + n, sizeof buf - n, " %02d:%02d:%02d", time_.hour, time_.minute,
                 time_.second);
    return NSString::stringWithUTF8String(buf);
}

// ---- arithmetic ----

int64_t NSDate::ticks() const {
    return ticksOf(time_);
}

double NSDate::timeIntervalSince1970() const {
    return static_cast<double>(ticks()) / static_cast<double>(kTicksPerSecond);
}

double NSDate::timeIntervalSinceDate(NSDate* other) const {
    if (!other) return 0;
    return static_cast<double>(ticks() - other->ticks()) / static_cast<double>(kTicksPerSecond);
}

double NSDate::timeIntervalSinceNow() const {
    return static_cast<double>(ticks() - ticksOf(localNow())) /
           static_cast<double>(kTicksPerSecond);
}

double NSDate::timeIntervalSinceReferenceDate() const {
    return static_cast<double>(ticks() - kReferenceTicks) / static_cast<double>(kTicksPerSecond);
}

double NSDate::currentTimeIntervalSinceReferenceDate() {
    return static_cast<double>(ticksOf(localNow()) - kReferenceTicks) /
           static_cast<double>(kTicksPerSecond);
}

Ref<NSDate> NSDate::addTimeInterval(double seconds) const {
    double target = static_cast<double>(ticks()) + seconds * static_cast<double>(kTicksPerSecond);
    // Checked as a double first: a huge or NaN interval must not reach the
    // integer conversion.
    if (!(target >= static_cast<double>(kFirstTicks) && target < static_cast<double>(kEndTicks))) {
        LogMessage("date out of range: %s + %lf s", textForm().c_str(), seconds);
        return {};
    }
    int64_t result = ticks() + static_cast<int64_t>(seconds * static_cast<double>(kTicksPerSecond));
    if (result < kFirstTicks || result >= kEndTicks) {
        LogMessage("date out of range: %s + %lf s", textForm().c_str(), seconds);
        return {};
    }
    return alloc()->initWithSystemTime(fromTicks(result));
}

// ---- ordering, equality, hash ----

int NSDate::compare(NSObject* other) {
    if (!other) return 1;
    int r;
    if (auto* d = as<NSDate>(other))
        r = strcmp(textForm().c_str(), d->textForm().c_str());
    else
        r = strcmp(textForm().c_str(), other->description()->UTF8String());
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

bool NSDate::isEqual(NSObject* other) {
    auto* d = as<NSDate>(other);
    if (!d) return false;
    const SystemTime& a = time_;
    const SystemTime& b = d->time_;
    return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour &&
           a.minute == b.minute && a.second == b.second;
}

uint32_t NSDate::hash() {
    uint32_t h = 17;
    for (uint32_t v : {time_.year, time_.month, time_.day, time_.hour, time_.minute, time_.second})
        h = h * 37u + v;
    return h;
}

// ---- archiving ----

void NSDate::encodeWithCoder(NSCoder* coder) {
    coder->encodeObject(Ref<NSMutableString>::adopt(new NSMutableString(textForm())));
}

namespace {

// The dates a thread read last, by their stored text. Records stored
// together carry the same dates (one commit stamps all its records with one
// time), and a date is immutable: the same text is handed the same date
// again, with no second reading and no second object kept per record.
// Direct-mapped: a text whose slot another took simply takes it over.
class RecentDates {
public:
    NSDate* find(std::string_view text) const {
        const Slot& slot = slots_[slotOf(text)];
        return slot.date && slot.text == text ? slot.date.get() : nullptr;
    }
    void keep(std::string_view text, NSDate* date) {
        Slot& slot = slots_[slotOf(text)];
        slot.text.assign(text);
        slot.date = Ref<NSDate>(date);
    }

private:
    static constexpr size_t kSlots = 64;
    struct Slot {
        std::string text;
        Ref<NSDate> date;
    };
    static size_t slotOf(std::string_view text) {
        return std::hash<std::string_view>{}(text) % kSlots;
    }
    Slot slots_[kSlots];
};

} // namespace

Ref<NSObject> NSDate::initWithCoder(NSCoder* coder) {
    Ref<NSObject> text = coder->decodeObject();
    // The reader logs the damage for the whole archive.
    auto* s = as<NSString>(text.get());
    if (!s) return {};
    thread_local RecentDates recent;
    if (NSDate* known = recent.find(s->view())) return Ref<NSObject>(known);
    if (!parse(s, Reading::Stored)) return {};
    recent.keep(s->view(), this);
    return Ref<NSObject>(this);
}

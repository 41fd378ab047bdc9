// NSDate: the local wall-clock time of the machine that made it, without a
// zone, in the eight fields of SystemTime.
//
// Its text form "YYYY-MM-DD HH:MM:SS +0100" is what archives, files and
// deltas carry (milliseconds are lost there); ordering compares those texts.
// Equality and hash ignore day of week and milliseconds. Immutable once made;
// safe to share between threads.
#pragma once

#include "foundation/NSObject.h"
#include "foundation/SystemTime.h"

#include <string>

class NSDate : public NSObject {
    QEL_CLASS(NSDate, NSObject)
public:
    NSDate() = default;

    // The current local time.
    static Ref<NSDate> date();
    // The local time of a moment in milliseconds since 1970 (UTC), or
    // nothing before 1970 or outside the years 1 to 9999.
    static Ref<NSDate> dateWithMillisecondsSince1970(int64_t milliseconds);
    // Nothing (and one log line) when the text has no date and time part in
    // the fixed widths or names an impossible time (typed text is checked).
    static Ref<NSDate> dateWithString(NSString* text);

    Ref<NSDate> init();
    Ref<NSDate> initWithString(NSString* text);
    Ref<NSDate> initWithSystemTime(const SystemTime& time);
    SystemTime systemTime() const { return time_; }

    uint16_t year() const { return time_.year; }
    uint16_t month() const { return time_.month; }
    uint16_t dayOfWeek() const { return time_.dayOfWeek; }
    uint16_t day() const { return time_.day; }
    uint16_t hour() const { return time_.hour; }
    uint16_t minute() const { return time_.minute; }
    uint16_t second() const { return time_.second; }
    uint16_t milliseconds() const { return time_.milliseconds; }

    // "2008-05-05 09:07:03 +0100", whatever the machine's zone.
    Ref<NSString> description() override;
    // "5.5.2008 09:07:03"; midnight shows the date alone.
    Ref<NSString> qelDescription();

    // Seconds from 1601-01-01 00:00:00 to the stored time taken as UTC,
    // milliseconds as the fraction (the epoch is 1601, not 1970).
    double timeIntervalSince1970() const;
    // Receiver minus other, in seconds; 0 when other is absent.
    double timeIntervalSinceDate(NSDate* other) const;
    double timeIntervalSinceNow() const;
    // Receiver minus 2001-01-01 00:00:00.
    double timeIntervalSinceReferenceDate() const;
    // The same for the current time (the class operation of that name).
    static double currentTimeIntervalSinceReferenceDate();
    // A new date seconds later (earlier when negative), with day of week and
    // milliseconds recomputed; nothing when the result leaves years 1-9999.
    Ref<NSDate> addTimeInterval(double seconds) const;

    // The text forms compared as strings: -1, 0 or 1.
    int compare(NSObject* other);
    bool isEqual(NSObject* other) override;
    uint32_t hash() override;

    // One entry: the text form as a mutable string. Decoding keeps the fields
    // exactly as the fixed positions read them, even a day that no calendar
    // has ("2008-02-30"): a peer's record must not vanish for it. Only a text
    // without both parts, or with a negative field, is damage. A thread that
    // reads a text it read shortly before gets the same date object again.
    void encodeWithCoder(NSCoder* coder) override;
    Ref<NSObject> initWithCoder(NSCoder* coder) override;

    std::string textForm() const;

private:
    enum class Reading { Typed, Stored };
    bool parse(NSString* text, Reading reading);
    // 100-nanosecond ticks since 1601-01-01, the stored time taken as UTC.
    int64_t ticks() const;

    SystemTime time_;
};

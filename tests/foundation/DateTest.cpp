/*
 * Checks how NSDate moves between calendar fields, text, archives and counts of seconds. Dates
 * come from three sources: D fills the fields directly, dateWithString reads typed text, and
 * dateArchive builds the bytes that NSUnarchiver reads. Many results are compared through
 * description(), which drops milliseconds and ends in +0100 whatever zone the input named. Typed
 * text must name a real time, while an archived body keeps impossible fields so that it can be
 * written back unchanged. Stdout is captured around calls that may log, so that a test can count
 * the lines or demand silence.
 */
#include "foundation/Functions.h"
#include "foundation/NSArchiver.h"
#include "foundation/NSDate.h"
#include "foundation/NSMutableArray.h"
#include "foundation/NSMutableDictionary.h"
#include "foundation/NSMutableString.h"
#include "foundation/NSString.h"
#include "foundation/NSUnarchiver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ctime>

namespace {

Ref<NSString> S(const char* text) {
    return NSString::stringWithUTF8String(text);
}

// Sets the fields directly, without going through the text parser, so a failure in parsing cannot
// spoil the expected values. Omitted time fields mean midnight: D(2008, 2, 28, 12) is noon and
// D(2008, 3, 1) is 00:00:00.
Ref<NSDate> D(uint16_t y, uint16_t mo, uint16_t d, uint16_t h = 0, uint16_t mi = 0, uint16_t s = 0,
              uint16_t ms = 0) {
    SystemTime t;
    t.year = y, t.month = mo, t.day = d, t.hour = h, t.minute = mi, t.second = s;
    t.milliseconds = ms;
    return NSDate::alloc()->initWithSystemTime(t);
}

// The display form drops the time when it is exactly midnight, so 5 May 2008 gives "5.5.2008", but
// one second later the whole time appears. Day and month lose their zero padding there and the
// time keeps it. Milliseconds are cut, not rounded: 23:59:59.999 still prints 23:59:59. A year
// below 1000 is unpadded in both forms.
TEST(Date, TextAndDisplayForms) {
    struct Case {
        Ref<NSDate> date;
        const char* text;
        const char* display;
    } cases[] = {
        {D(2008, 5, 5, 9, 7, 3), "2008-05-05 09:07:03 +0100", "5.5.2008 09:07:03"},
        {D(2008, 5, 5), "2008-05-05 00:00:00 +0100", "5.5.2008"},
        {D(2008, 5, 5, 0, 0, 1), "2008-05-05 00:00:01 +0100", "5.5.2008 00:00:01"},
        {D(2024, 12, 31, 23, 59, 59, 999), "2024-12-31 23:59:59 +0100", "31.12.2024 23:59:59"},
        {D(987, 1, 2, 3, 4, 5), "987-01-02 03:04:05 +0100", "2.1.987 03:04:05"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.date->description()->stdString(), c.text);
        EXPECT_EQ(c.date->qelDescription()->stdString(), c.display);
    }
}

TEST(Date, ParsesTheFixedWidthsOfTheTextForm) {
    // The separators inside each piece and the zone after it do not matter, since digits are taken
    // by position; a tab may part the pieces, and one leading blank is tolerated.
    for (const char* text : {"2008-05-05 09:07:03 +0100", "2008-05-05\t09:07:03",
                             " 2008-05-05 09:07:03\r\n", "2008/05/05 09.07.03 CET"}) {
        Ref<NSDate> d = NSDate::dateWithString(S(text));
        ASSERT_TRUE(d) << text;
        EXPECT_EQ(d->description()->stdString(), "2008-05-05 09:07:03 +0100") << text;
        // 5 May 2008 is a Monday, yet a parsed date reports 0: parsing does not work out the
        // weekday. addTimeInterval does, and gives 1 for the same day, so code that needs the
        // weekday of a parsed date can add an interval of 0.
        EXPECT_EQ(d->dayOfWeek(), 0);
        EXPECT_EQ(d->milliseconds(), 0);
    }
    // The zone is read past and not applied: 04:05:06 +0000 keeps hour 4 instead of being shifted
    // to the +0100 that the text form prints.
    SystemTime t = NSDate::dateWithString(S("2001-02-03 04:05:06 +0000"))->systemTime();
    EXPECT_EQ(t.year, 2001);
    EXPECT_EQ(t.month, 2);
    EXPECT_EQ(t.day, 3);
    EXPECT_EQ(t.hour, 4);
    EXPECT_EQ(t.minute, 5);
    EXPECT_EQ(t.second, 6);
}

TEST(Date, YearsBelowOneThousandReadBackFromTheirTextForm) {
    // The text form writes the year without padding; such a date must come
    // back from its own text, or every archive holding it would be lost.
    for (uint16_t year : {1, 99, 200, 987}) {
        Ref<NSDate> d = D(year, 3, 4, 5, 6, 7);
        Ref<NSDate> back = NSDate::dateWithString(d->description());
        ASSERT_TRUE(back) << d->description()->stdString();
        EXPECT_TRUE(back->isEqual(d)) << d->description()->stdString();
    }
}

// The texts fail for different reasons: a missing piece, a field too narrow for its position, a
// doubled blank that leaves an empty piece between date and time, or numbers outside the calendar.
// 2007-02-29 is refused because 2007 is no leap year, while 2008-02-29 is accepted below.
TEST(Date, TextWithoutBothPartsOrWithAnImpossibleTimeYieldsNothing) {
    for (const char* text :
         {"", "   ", "2008-05-05", "2008-05-05 09:07", "2008-5-5 9:07:03", "2008-05-05  09:07:03",
          "tomorrow at noon", "2008-13-01 00:00:00", "2008-02-30 00:00:00", "2007-02-29 00:00:00",
          "2008-05-00 00:00:00", "2008-05-05 24:00:00", "2008-05-05 12:60:00",
          "0000-01-01 00:00:00", "abcd-ef-gh ij:kl:mn"}) {
        testing::internal::CaptureStdout();
        Ref<NSDate> d = NSDate::dateWithString(S(text));
        std::string log = testing::internal::GetCapturedStdout();
        EXPECT_FALSE(d) << text;
        // One newline means one log line per refusal: a bad text must neither pass silently nor be
        // reported twice.
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << text << ": " << log;
    }
    EXPECT_TRUE(NSDate::dateWithString(S("2008-02-29 00:00:00")));
    EXPECT_FALSE(NSDate::dateWithString(nullptr));
}

// The archive of a date is its text in a mutable string, as a peer writes it.
Ref<NSData> dateArchive(const std::string& text) {
    std::string bytes;
    // Each block is a four byte length, lowest byte first, followed by that many bytes. The
    // callers append the closing NUL before the call, so it is counted: "NSDate" is stored as 7,
    // 0, 0, 0 and then seven bytes.
    auto block = [&bytes](const std::string& b) {
        uint32_t n = static_cast<uint32_t>(b.size());
        bytes += {char(n), char(n >> 8), char(n >> 16), char(n >> 24)};
        bytes += b;
    };
    // The order is fixed: the class of the root object, then the class of the string inside it,
    // then the text itself.
    block(std::string("NSDate") + '\0');
    block(std::string("NSMutableString") + '\0');
    block(text + '\0');
    // The size is passed explicitly because the bytes hold NULs, both in the lengths and at the
    // end of each block.
    return NSData::dataWithBytes_length(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

// An archive may already hold a day such as 30 February, and refusing it would lose the object.
// The fields are therefore taken as they stand, even month 13, day 0 or 24:60:61, without rolling
// them over into the next unit.
TEST(Date, StoredBodiesKeepTheirFieldsEvenWithoutARealCalendarDay) {
    struct Case {
        const char* text;
        uint16_t year, month, day, hour, minute, second;
    } cases[] = {
        {"2008-02-30 10:00:00 +0100", 2008, 2, 30, 10, 0, 0},
        {"2007-02-29 00:00:00 +0100", 2007, 2, 29, 0, 0, 0},
        {"2008-04-31 23:59:59 +0100", 2008, 4, 31, 23, 59, 59},
        {"2008-13-00 24:60:61 +0100", 2008, 13, 0, 24, 60, 61},
        {"2008-00-00 00:00:00 +0100", 2008, 0, 0, 0, 0, 0},
        {"2008-05-05 09:07:03 +0100", 2008, 5, 5, 9, 7, 3},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStdout();
        Ref<NSData> stored = dateArchive(c.text);
        Ref<NSObject> object = NSUnarchiver::unarchiveObjectWithData(stored);
        std::string log = testing::internal::GetCapturedStdout();
        auto* d = as<NSDate>(object.get());
        ASSERT_TRUE(d) << c.text << ": " << log;
        // Accepting such a body is normal reading and must not log, unlike the refusal of a typed
        // text.
        EXPECT_EQ(log, "") << c.text;
        SystemTime t = d->systemTime();
        EXPECT_EQ(t.year, c.year) << c.text;
        EXPECT_EQ(t.month, c.month) << c.text;
        EXPECT_EQ(t.day, c.day) << c.text;
        EXPECT_EQ(t.hour, c.hour) << c.text;
        EXPECT_EQ(t.minute, c.minute) << c.text;
        EXPECT_EQ(t.second, c.second) << c.text;
        EXPECT_EQ(d->description()->stdString(), c.text);
        // Written back, the archive is the one that came in.
        Ref<NSMutableData> again = NSArchiver::archivedDataWithRootObject(d);
        // Byte equality covers the class names, lengths and NULs as well as the text, so reading
        // and writing again must not normalise anything.
        EXPECT_EQ(std::string(again->view()), std::string(stored->view())) << c.text;
        // Arithmetic on such a date stays defined.
        EXPECT_TRUE(std::isfinite(d->timeIntervalSince1970())) << c.text;
    }
    // What a user types must still name a real time.
    testing::internal::CaptureStdout();
    // The same text that was the first case above is refused here, which pins the difference
    // between the two ways in. The capture only keeps the refusal's log line out of the test
    // output.
    EXPECT_FALSE(NSDate::dateWithString(S("2008-02-30 10:00:00 +0100")));
    testing::internal::GetCapturedStdout();
}

// The order of the texts matters. The first one returns at the third and last places, after
// another date and after a damaged body, so a result remembered from an earlier reading would show
// up as a wrong date. Neighbours differ by as little as one second, a tab or the zone.
TEST(Date, StoredTextsReadAgainGiveTheSameDates) {
    // Damage between the readings, and texts that differ only in their
    // zone or separators, must not lend one text's date to another.
    const char* texts[] = {"2008-05-05 09:07:03 +0100",  "2009-06-07 01:02:03 +0100",
                           "2008-05-05 09:07:03 +0100",  "2008-05-05 09:07",
                           "2008-05-05\t09:07:03 +0100", "2008-05-05 09:07:03 +0000",
                           "2008-05-05 09:07:04 +0100",  "2008-05-05 09:07:03 +0100"};
    // Entry i is the text form expected for texts[i], and nullptr marks damage. The tab and the
    // +0000 zone both come back in the standard form with an unchanged clock time.
    const char* read[] = {"2008-05-05 09:07:03 +0100", "2009-06-07 01:02:03 +0100",
                          "2008-05-05 09:07:03 +0100", nullptr,
                          "2008-05-05 09:07:03 +0100", "2008-05-05 09:07:03 +0100",
                          "2008-05-05 09:07:04 +0100", "2008-05-05 09:07:03 +0100"};
    for (size_t i = 0; i < std::size(texts); ++i) {
        testing::internal::CaptureStdout();
        Ref<NSObject> object = NSUnarchiver::unarchiveObjectWithData(dateArchive(texts[i]));
        testing::internal::GetCapturedStdout();
        auto* d = as<NSDate>(object.get());
        if (!read[i]) {
            EXPECT_FALSE(object) << texts[i];
            continue;
        }
        ASSERT_TRUE(d) << texts[i];
        EXPECT_EQ(d->description()->stdString(), read[i]) << texts[i];
    }
}

// Stored reading is lenient about ranges but not about shape: both pieces must be there in full
// width, and a field below zero is damage. In "2008--1-05" the month's two characters are "-1",
// and in "-1:00:00" the hour's are.
TEST(Date, StoredBodiesWithoutBothPartsOrWithANegativeFieldAreDamage) {
    for (const char* text :
         {"", "2008-05-05", "2008-05-05 09:07", "2008--1-05 00:00:00", "2008-05-05 -1:00:00"}) {
        testing::internal::CaptureStdout();
        Ref<NSObject> object = NSUnarchiver::unarchiveObjectWithData(dateArchive(text));
        testing::internal::GetCapturedStdout();
        EXPECT_FALSE(object) << text;
    }
}

// Typed and stored readings of the same texts: what each makes of them (its
// text form), or nothing. Pieces are cut at blanks and read by position in
// characters, a year below 1000 by its dashes, each number as far as its
// digits go; only a typed text must name a real time.
TEST(Date, TypedAndStoredReadingsOfOddTexts) {
    // Positions explain the odd rows. In "+2008-05-05" the year takes "+200" and gives 200, while
    // month and day each take "-0" and give 0; typed text refuses that, a stored body keeps
    // 200-00-00. The \U escape takes exactly eight hex digits, so the 1 after 0001F600 belongs to
    // the date. A piece that starts with a non-digit letter counts as 0, which is a valid hour but
    // not a valid year.
    struct Case {
        const char* text;
        const char* typed;  // nothing: refused
        const char* stored; // nothing: damage
    } cases[] = {
        {"2008-05-05 09:07:03 +0100", "2008-05-05 09:07:03 +0100", "2008-05-05 09:07:03 +0100"},
        {"2008-05-05\t09:07:03.250\tCET", "2008-05-05 09:07:03 +0100", "2008-05-05 09:07:03 +0100"},
        {" 2008-05-05 09:07:03", "2008-05-05 09:07:03 +0100", "2008-05-05 09:07:03 +0100"},
        {"  2008-05-05 09:07:03", nullptr, nullptr},
        {"2008-05-05 ", nullptr, nullptr},
        {"2008-05-05 9:7:3 +0100", nullptr, nullptr},
        {"987-01-02 03:04:05 +0100", "987-01-02 03:04:05 +0100", "987-01-02 03:04:05 +0100"},
        {"1-1-1 00:00:00", "1-01-01 00:00:00 +0100", "1-01-01 00:00:00 +0100"},
        {"208-5-5 09:07:03", "208-05-05 09:07:03 +0100", "208-05-05 09:07:03 +0100"},
        {"1-05-0000000000007 00:00:00", "1-05-07 00:00:00 +0100", "1-05-07 00:00:00 +0100"},
        {"0099-12-31 23:59:59", "99-12-31 23:59:59 +0100", "99-12-31 23:59:59 +0100"},
        {"20-08-05-05 09:07:03", nullptr, nullptr},
        {"2008-5-5 09:07:03", nullptr, nullptr},
        {"-5-01-01 00:00:00", nullptr, nullptr},
        {"2008-05-05 -1:00:00", nullptr, nullptr},
        {"+2008-05-05 09:07:03", nullptr, "200-00-00 09:07:03 +0100"},
        {"\v2008-05-05 09:07:03", nullptr, "200-00-00 09:07:03 +0100"},
        {"2008-02-30 10:00:00", nullptr, "2008-02-30 10:00:00 +0100"},
        // Positions count characters, not bytes.
        {"2008-05-05 \u00e99:07:03", "2008-05-05 00:07:03 +0100", "2008-05-05 00:07:03 +0100"},
        {"2008-05-0\u010d 09:07:03", nullptr, "2008-05-00 09:07:03 +0100"},
        {"\u010d008-05-05 09:07:03", nullptr, "0-05-05 09:07:03 +0100"},
        {"\U0001F6001-05-05 09:07:03", nullptr, "0-05-05 09:07:03 +0100"},
        {"2008-05-05 09:07:03 \u010d", "2008-05-05 09:07:03 +0100", "2008-05-05 09:07:03 +0100"},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStdout();
        Ref<NSDate> typed = NSDate::dateWithString(S(c.text));
        // Both readings get the identical text, so any difference between the two columns comes
        // from the reader alone.
        Ref<NSObject> stored = NSUnarchiver::unarchiveObjectWithData(dateArchive(c.text));
        testing::internal::GetCapturedStdout();
        if (c.typed) {
            ASSERT_TRUE(typed) << c.text;
            EXPECT_EQ(typed->description()->stdString(), c.typed) << c.text;
        } else {
            EXPECT_FALSE(typed) << c.text;
        }
        auto* read = as<NSDate>(stored.get());
        if (c.stored) {
            ASSERT_TRUE(read) << c.text;
            EXPECT_EQ(read->description()->stdString(), c.stored) << c.text;
        } else {
            EXPECT_FALSE(stored) << c.text;
        }
    }
}

// Despite its name, timeIntervalSince1970 has its zero at 1 January 1601, so 1970 itself gives
// 11644473600, which is 134774 days of 86400 seconds. The reference date is 1 January 2001. No
// zone offset is subtracted from the fields.
TEST(Date, IntervalsCountFrom1601WithTheStoredTimeTakenAsUtc) {
    EXPECT_EQ(D(1601, 1, 1, 0, 0, 0, 500)->timeIntervalSince1970(), 0.5);
    EXPECT_EQ(D(1601, 1, 2)->timeIntervalSince1970(), 86400.0);
    // 400 Gregorian years hold 400 * 365 + 97 leap days = 146097 days.
    EXPECT_EQ(D(2001, 1, 1)->timeIntervalSince1970(), 146097.0 * 86400); // 400 years
    EXPECT_EQ(D(1970, 1, 1)->timeIntervalSince1970(), 11644473600.0);
    EXPECT_EQ(D(2001, 1, 1, 0, 0, 1)->timeIntervalSinceReferenceDate(), 1.0);
    EXPECT_EQ(D(2000, 12, 31)->timeIntervalSinceReferenceDate(), -86400.0);
    // From noon on 28 February to midnight on 1 March is half a day plus the whole of 29 February,
    // as 2008 is a leap year. A null other date gives 0.0.
    EXPECT_EQ(D(2008, 3, 1)->timeIntervalSinceDate(D(2008, 2, 28, 12)), 1.5 * 86400);
    EXPECT_EQ(D(2008, 3, 1)->timeIntervalSinceDate(nullptr), 0.0);
}

// The sum is turned back into fields, so weekday and milliseconds are computed anew, with 0 for
// Sunday. Starting at 3.900 seconds and adding 1.25 gives 5.150, hence second 5 and 150
// milliseconds. The last case goes below the 1601 zero point, where the count of seconds is
// negative.
TEST(Date, AddingIntervalsRecomputesDayOfWeekAndMilliseconds) {
    struct Case {
        Ref<NSDate> from;
        double seconds;
        const char* text;
        uint16_t dayOfWeek;
        uint16_t milliseconds;
    } cases[] = {
        {D(2008, 5, 5, 9, 7, 3), 0, "2008-05-05 09:07:03 +0100", 1, 0},      // a Monday
        {D(2008, 12, 31, 23, 59, 59), 1, "2009-01-01 00:00:00 +0100", 4, 0}, // a Thursday
        {D(2008, 2, 28, 10), 86400, "2008-02-29 10:00:00 +0100", 5, 0},
        {D(2008, 3, 1), -1, "2008-02-29 23:59:59 +0100", 5, 0},
        {D(2008, 5, 5, 9, 7, 3, 900), 1.25, "2008-05-05 09:07:05 +0100", 1, 150},
        {D(2008, 5, 5, 9, 7, 3), -7 * 86400.0, "2008-04-28 09:07:03 +0100", 1, 0},
        {D(1601, 1, 1), 0, "1601-01-01 00:00:00 +0100", 1, 0},
        {D(1601, 1, 1), -86400, "1600-12-31 00:00:00 +0100", 0, 0},
    };
    for (const Case& c : cases) {
        Ref<NSDate> d = c.from->addTimeInterval(c.seconds);
        ASSERT_TRUE(d) << c.text;
        // Even an interval of 0 yields a new object, and the receiver is not handed back.
        EXPECT_NE(d.get(), c.from.get());
        EXPECT_EQ(d->description()->stdString(), c.text);
        EXPECT_EQ(d->dayOfWeek(), c.dayOfWeek) << c.text;
        EXPECT_EQ(d->milliseconds(), c.milliseconds) << c.text;
    }
}

// 1e12 seconds are over 31000 years and lead past 9999; -7e10 are about 2218 years and lead from
// 2008 to before year 1. NaN and the infinities name no time at all. Each refusal gives null and
// one log line.
TEST(Date, AddingBeyondTheFourDigitYearsYieldsNothing) {
    for (double seconds : {1e300, -1e300, 1e12, -7e10, double(NAN), double(INFINITY)}) {
        testing::internal::CaptureStdout();
        Ref<NSDate> d = D(2008, 5, 5)->addTimeInterval(seconds);
        std::string log = testing::internal::GetCapturedStdout();
        EXPECT_FALSE(d) << seconds;
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << seconds;
    }
    // The last second of 9999 may still gain half a second, because the limit lies at the start of
    // year 10000.
    EXPECT_TRUE(D(9999, 12, 31, 23, 59, 59)->addTimeInterval(0.5));
}

TEST(Date, EqualityHashAndOrderIgnoreMilliseconds) {
    Ref<NSDate> a = D(2008, 5, 5, 9, 7, 3, 250);
    Ref<NSDate> b = D(2008, 5, 5, 9, 7, 3, 900);
    EXPECT_TRUE(a->isEqual(b));
    EXPECT_EQ(a->compare(b), 0);
    EXPECT_FALSE(a->isEqual(D(2008, 5, 5, 9, 7, 4)));
    EXPECT_FALSE(a->isEqual(S("2008-05-05 09:07:03 +0100")));
    // The expected hash starts at 17 and takes the six fields from year to second, wrapping at 32
    // bits: 17 * 37 + 2008 = 2637, then 2637 * 37 + 5 = 97574, and so on. Milliseconds stay out
    // because equal dates must hash alike.
    uint32_t h = 17;
    for (uint32_t v : {2008, 5, 5, 9, 7, 3})
        h = h * 37u + v;
    EXPECT_EQ(a->hash(), h);
    EXPECT_EQ(a->hash(), b->hash());

    EXPECT_EQ(D(2008, 5, 5)->compare(D(2008, 5, 6)), -1);
    EXPECT_EQ(D(2009, 1, 1)->compare(D(2008, 12, 31, 23, 59, 59)), 1);
    // Comparing with an object that is not a date gives 0 although isEqual says false, so a result
    // of 0 alone does not prove equality.
    EXPECT_EQ(D(2008, 5, 5)->compare(S("2008-05-05 00:00:00 +0100")), 0);

    // Sorting by name uses the registered comparison.
    Ref<NSMutableArray> dates =
        NSArray::arrayWithObjects({D(2010, 1, 1), D(2008, 5, 5), D(2009, 7, 1)});
    Ref<NSMutableArray> sorted = dates->sortedArrayUsingSelector(SELNAME("compare:"));
    EXPECT_EQ(sorted->componentsJoinedByString(S(","))->stdString(),
              "2008-05-05 00:00:00 +0100,2009-07-01 00:00:00 +0100,2010-01-01 00:00:00 +0100");

    Ref<NSMutableDictionary> byDate = NSDictionary::dictionary();
    // Stored under a and looked up with b, which differs only in milliseconds: this works only
    // while hash and isEqual ignore the same field.
    byDate->setObject_forKey(S("x"), a);
    EXPECT_TRUE(byDate->objectForKey(b));
}

TEST(Date, NowIsTheLocalWallClock) {
    // The clock is read before NSDate::date(), so the two can differ by the time in between; the
    // five second tolerance absorbs that. tm counts years from 1900 and months from 0, and its
    // second may be 60 in a leap second, which is cut to 59 to stay a valid field.
    time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    Ref<NSDate> expected =
        D(static_cast<uint16_t>(local.tm_year + 1900), static_cast<uint16_t>(local.tm_mon + 1),
          static_cast<uint16_t>(local.tm_mday), static_cast<uint16_t>(local.tm_hour),
          static_cast<uint16_t>(local.tm_min), static_cast<uint16_t>(std::min(local.tm_sec, 59)));
    Ref<NSDate> d = NSDate::date();
    EXPECT_LT(std::fabs(d->timeIntervalSinceDate(expected)), 5.0);
    // Holds only if "now" is also taken as local wall time; a UTC clock here would be off by the
    // whole zone offset.
    EXPECT_LT(std::fabs(d->timeIntervalSinceNow()), 5.0);
    EXPECT_LT(std::fabs(NSDate::currentTimeIntervalSinceReferenceDate() -
                        d->timeIntervalSinceReferenceDate()),
              5.0);
    EXPECT_EQ(d->dayOfWeek(), local.tm_wday);
    EXPECT_LT(d->milliseconds(), 1000);
    EXPECT_LT(D(2008, 5, 5)->timeIntervalSinceNow(), 0.0);
}

} // namespace

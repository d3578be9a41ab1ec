// Run-time library: time fields, counted strings, memory comparison.
#include "machine_test.h"

#include <wdm.h>

#include <vector>

namespace {

// Checks the run-time library's conversions between 100 ns times and calendar fields, its counted
// strings and its memory comparison. Ticks builds the times from a day number counted from 1
// January 1601. The time tests split a time with RtlTimeToTimeFields and compare the fields with a
// table or with an independent calendar count; two of them also join the fields again and expect
// the starting value. Successive splits are made in a chosen order, because the split remembers
// the second and day of the time before.
class Rtl : public MachineTest {};

LONGLONG Ticks(int days, int hours = 0, int minutes = 0, int seconds = 0, int ms = 0)
{
    // Time units are 100 ns: 10,000,000 to a second and 10,000 to a millisecond. The cast must
    // come before the first multiplication, since day 145790 is already about 12.6 billion
    // seconds, too many for an int.
    return ((((LONGLONG)days * 24 + hours) * 60 + minutes) * 60 + seconds) * 10000000LL + ms * 10000LL;
}

TEST_F(Rtl, TimeFieldsRoundTrip)
{
    struct Case { const char* label; LONGLONG time; TIME_FIELDS fields; };
    // Weekdays count from 0 for Sunday. Day 145790 is 29 February 2000: 145731 days reach 1
    // January 2000, and January's 31 and February's first 28 make up the other 59.
    const Case cases[] = {
        //                                    Year  Mo  D   h   m   s   ms   weekday
        { "the epoch, a Monday",   0,                  { 1601, 1, 1, 0, 0, 0, 0, 1 } },
        { "the default boot time", 134116992000000000LL, { 2026, 1, 1, 0, 0, 0, 0, 4 } },
        { "a leap day",            Ticks(145790, 12, 34, 56, 789), { 2000, 2, 29, 12, 34, 56, 789, 2 } },
        { "the last millisecond of 1999", Ticks(145730, 23, 59, 59, 999), { 1999, 12, 31, 23, 59, 59, 999, 5 } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        LARGE_INTEGER time;
        time.QuadPart = c.time;
        TIME_FIELDS f;
        RtlTimeToTimeFields(&time, &f);
        EXPECT_EQ(f.Year, c.fields.Year);
        EXPECT_EQ(f.Month, c.fields.Month);
        EXPECT_EQ(f.Day, c.fields.Day);
        EXPECT_EQ(f.Hour, c.fields.Hour);
        EXPECT_EQ(f.Minute, c.fields.Minute);
        EXPECT_EQ(f.Second, c.fields.Second);
        EXPECT_EQ(f.Milliseconds, c.fields.Milliseconds);
        EXPECT_EQ(f.Weekday, c.fields.Weekday);
        LARGE_INTEGER back;
        // Joining the fields again must give the exact starting value, which works because these
        // times are whole milliseconds; fields cannot carry anything finer.
        ASSERT_TRUE(RtlTimeFieldsToTime(&f, &back));
        EXPECT_EQ(back.QuadPart, c.time);
    }
    // Each entry has one field out of range: 29 February in a common year, month 13, hour 24 and
    // millisecond 1000. The conversion must refuse them rather than carry the excess into the next
    // field.
    TIME_FIELDS bad[] = { { 2001, 2, 29, 0, 0, 0, 0, 0 }, { 2000, 13, 1, 0, 0, 0, 0, 0 }, { 2000, 1, 1, 24, 0, 0, 0, 0 },
                          { 2000, 1, 1, 0, 0, 0, 1000, 0 } };
    for (TIME_FIELDS& f : bad) {
        LARGE_INTEGER unused;
        EXPECT_FALSE(RtlTimeFieldsToTime(&f, &unused)) << f.Year << "-" << f.Month << "-" << f.Day;
    }
}

// Times split one after another, as the trace channel does: each must come out whole, whether it
// falls in the second, the day, or neither of the time split before it.
TEST_F(Rtl, TimeFieldsOfSuccessiveTimes)
{
    struct Step { const char* label; int days, hours, minutes, seconds, ms; };
    // The order of the rows is the test, since each is named for its relation to the row before.
    // The last has the same time of day as its predecessor two days earlier, so a remembered
    // second that ignored the day would give the wrong date.
    const Step steps[] = {
        { "a first time",                      145790, 12, 34, 56, 789 },
        { "later in the same second",          145790, 12, 34, 56, 999 },
        { "earlier in the same second",        145790, 12, 34, 56, 0 },
        { "the next second",                   145790, 12, 34, 57, 1 },
        { "the last millisecond of the day",   145790, 23, 59, 59, 999 },
        { "the next day",                      145791, 0, 0, 0, 0 },
        { "back a day, an earlier second",     145790, 12, 34, 55, 500 },
        { "the same second of another day",    145792, 12, 34, 55, 500 },
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.label);
        LARGE_INTEGER time;
        time.QuadPart = Ticks(s.days, s.hours, s.minutes, s.seconds, s.ms);
        TIME_FIELDS f;
        RtlTimeToTimeFields(&time, &f);
        EXPECT_EQ(f.Hour, s.hours);
        EXPECT_EQ(f.Minute, s.minutes);
        EXPECT_EQ(f.Second, s.seconds);
        EXPECT_EQ(f.Milliseconds, s.ms);
        // Day 0 was a Monday, which is weekday 1, hence the added one: (145790 + 1) % 7 = 2, a
        // Tuesday.
        EXPECT_EQ(f.Weekday, (s.days + 1) % 7);
        LARGE_INTEGER back;
        ASSERT_TRUE(RtlTimeFieldsToTime(&f, &back));
        // Year, month and day are not compared one by one here; a wrong date would show as a
        // different time after the way back.
        EXPECT_EQ(back.QuadPart, time.QuadPart);
    }
}

// The split that keeps the last second and day against a plain count of years and months from
// 1601, on times walked in steps of 250 ms (and once back) across year ends and the end of
// February in leap and common years, century years included.
TEST_F(Rtl, TimeFieldsAcrossYearEndsAndLeapDays)
{
    auto leap = [](int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; };
    // Deliberately plain arithmetic that keeps nothing between calls, so it cannot share a mistake
    // of remembering with the split it is compared to.
    auto expected = [&](LONGLONG ticks) {
        LONGLONG days = ticks / Ticks(1);
        // What is left of the day, in milliseconds. The division drops any finer part, so one tick
        // before midnight gives 23:59:59.999.
        LONGLONG ms = ticks % Ticks(1) / 10000;
        TIME_FIELDS f{};
        f.Weekday = (CSHORT)((days + 1) % 7);
        int y = 1601;
        // Takes off whole years while the remaining days fill them. The increment comes after leap
        // has used the year, so the test and the subtraction see the same one.
        while (days >= (leap(y) ? 366 : 365))
            days -= leap(y++) ? 366 : 365;
        // Built after the year is settled, since February depends on it.
        const int monthDays[12] = { 31, leap(y) ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31 };
        int m = 0;
        // For day 145790 the year loop leaves 59 in 2000; January takes 31, and the remaining 28
        // do not fill a February of 29, so the result is month 2, day 28 + 1 = 29. Fewer days than
        // the year has are left, so the index stays within the table.
        while (days >= monthDays[m])
            days -= monthDays[m++];
        f.Year = (CSHORT)y;
        f.Month = (CSHORT)(m + 1);
        f.Day = (CSHORT)(days + 1);
        f.Hour = (CSHORT)(ms / 3600000);
        f.Minute = (CSHORT)(ms / 60000 % 60);
        f.Second = (CSHORT)(ms / 1000 % 60);
        f.Milliseconds = (CSHORT)(ms % 1000);
        return f;
    };
    // The way back from a date to its day number: 1 January 1602 gives 365. The final subtraction
    // is there because days of the month count from one and day numbers from zero.
    auto daysBefore = [&](int year, int month, int day) {
        LONGLONG days = 0;
        for (int y = 1601; y < year; y++)
            days += leap(y) ? 366 : 365;
        const int monthDays[12] = { 31, leap(year) ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31 };
        for (int m = 1; m < month; m++)
            days += monthDays[m - 1];
        return (int)(days + day - 1);
    };
    struct Around { const char* label; int year, month, day; };
    const Around moments[] = {
        { "1601 into 1602",            1602, 1, 1 },
        { "1699 into 1700",            1700, 1, 1 },
        { "into 1900, not leap",       1900, 3, 1 },
        { "1999 into 2000",            2000, 1, 1 },
        { "into the leap day of 2000", 2000, 2, 29 },
        { "out of the leap day 2000",  2000, 3, 1 },
        { "2024 into 2025",            2025, 1, 1 },
        { "into 2100, not leap",       2100, 3, 1 },
        { "into the leap day of 2400", 2400, 2, 29 },
    };
    for (const Around& a : moments) {
        SCOPED_TRACE(a.label);
        LONGLONG midnight = Ticks(daysBefore(a.year, a.month, a.day));
        std::vector<LONGLONG> times;
        // From two seconds before midnight to two seconds after, both included: 17 times a quarter
        // of a second apart.
        for (LONGLONG t = midnight - Ticks(0, 0, 0, 2); t <= midnight + Ticks(0, 0, 0, 2); t += Ticks(0, 0, 0, 0, 250))
            times.push_back(t);
        times.push_back(midnight - 1);      // back across midnight, the last 100 ns of the day before
        // Crosses midnight forwards once more, now by a single tick.
        times.push_back(midnight);
        for (LONGLONG t : times) {
            LARGE_INTEGER time;
            time.QuadPart = t;
            TIME_FIELDS f;
            RtlTimeToTimeFields(&time, &f);
            TIME_FIELDS e = expected(t);
            // Comparing the eight fields as one list puts the whole expected and actual date into
            // a failure's message.
            EXPECT_EQ(std::vector<int>({ f.Year, f.Month, f.Day, f.Hour, f.Minute, f.Second, f.Milliseconds, f.Weekday }),
                      std::vector<int>({ e.Year, e.Month, e.Day, e.Hour, e.Minute, e.Second, e.Milliseconds, e.Weekday }))
                << "at " << t;
        }
    }
}

TEST_F(Rtl, SystemTimeIsBootTimePlusKernelTime)
{
    // 61,500 ms is one minute, one second and 500 ms. The fields show just that because the
    // default boot time falls on a midnight.
    M().Sleep(61500);
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    TIME_FIELDS f;
    RtlTimeToTimeFields(&now, &f);
    EXPECT_EQ(f.Minute, 1);
    EXPECT_EQ(f.Second, 1);
    EXPECT_EQ(f.Milliseconds, 500);
    // Interrupt time starts from zero at boot, so it holds the sleep alone, in 100 ns units.
    EXPECT_EQ(KeQueryInterruptTime(), 61500ull * 10000);
}

TEST_F(Rtl, CountedStrings)
{
    UNICODE_STRING s;
    RtlInitUnicodeString(&s, u"\\Device\\ZAZ");
    // Lengths are in bytes: 11 characters of two bytes make 22, and MaximumLength adds the
    // terminator's two.
    EXPECT_EQ(s.Length, 22);
    EXPECT_EQ(s.MaximumLength, 24);
    RtlInitUnicodeString(&s, nullptr);
    EXPECT_EQ(s.Length, 0);
    EXPECT_EQ(s.MaximumLength, 0);
    EXPECT_EQ(s.Buffer, nullptr);
    ANSI_STRING a;
    RtlInitAnsiString(&a, "Usb checked");
    EXPECT_EQ(a.Length, 11);
    EXPECT_EQ(a.MaximumLength, 12);

    UNICODE_STRING source, upper;
    RtlInitUnicodeString(&source, u"abcdef");
    RtlInitUnicodeString(&upper, u"ABCDEF");
    EXPECT_FALSE(RtlEqualUnicodeString(&source, &upper, FALSE));
    EXPECT_TRUE(RtlEqualUnicodeString(&source, &upper, TRUE));
    // The copy shares source's buffer, and taking off two bytes drops the last character. A
    // different length makes the strings unequal even though the prefix matches.
    UNICODE_STRING shorter = source;
    shorter.Length -= 2;
    EXPECT_FALSE(RtlEqualUnicodeString(&source, &shorter, TRUE));

    WCHAR room[4];
    // An empty string with room for 8 bytes. The 12-byte source is cut to four characters that
    // fill the room, leaving none for a terminator.
    UNICODE_STRING dest = { 0, sizeof room, room };
    RtlCopyUnicodeString(&dest, &source);
    EXPECT_EQ(dest.Length, sizeof room) << "cut to the destination";
    EXPECT_EQ(std::u16string(room, 4), u"abcd");
    WCHAR big[16];
    dest = { 0, sizeof big, big };
    RtlCopyUnicodeString(&dest, &source);
    EXPECT_EQ(dest.Length, 12);
    EXPECT_EQ(big[6], 0) << "terminated when there is room";
    // A null source empties the destination.
    RtlCopyUnicodeString(&dest, nullptr);
    EXPECT_EQ(dest.Length, 0);
}

TEST_F(Rtl, FreeUnicodeStringReturnsAPlatformBufferToPool)
{
    UNICODE_STRING s;
    // The buffer must come from the pool, because RtlFreeUnicodeString gives it back there and
    // then clears the structure, which itself stays on the stack.
    s.Buffer = (PWSTR)ExAllocatePoolWithTag(NonPagedPool, 8, 0x6B6E694C);
    s.Length = 0;
    s.MaximumLength = 8;
    RtlFreeUnicodeString(&s);
    EXPECT_EQ(s.Buffer, nullptr);
    EXPECT_EQ(s.MaximumLength, 0);
    EXPECT_TRUE(M().OutstandingPool().empty());
}

TEST_F(Rtl, CompareMemoryCountsTheMatchingPrefix)
{
    const char a[] = "abcdef", b[] = "abcxef";
    // Counting stops at index 3, where the bytes first differ; the equal bytes after it do not add
    // to the result.
    EXPECT_EQ(RtlCompareMemory(a, b, 6), 3u);
    EXPECT_EQ(RtlCompareMemory(a, a, 6), 6u);
    EXPECT_EQ(RtlCompareMemory(a, b, 0), 0u);
}

}  // namespace

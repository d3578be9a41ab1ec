// rtl_time.cpp - system time (100 ns since 1601-01-01 UTC) to calendar fields and back.
#include "kernel/ke_internal.h"

namespace {

constexpr int64_t kTicksPerMs = 10000;
constexpr int64_t kTicksPerDay = 86400LL * 1000 * kTicksPerMs;
constexpr int64_t kDaysFrom1601To1970 = 134774;
constexpr int     kWeekdayOf1601 = 1;       // 1601-01-01 was a Monday

// Days since 1970-01-01 of a proleptic Gregorian date, and back (the era-based calendar formulas).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d)
{
    y -= m <= 2;
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    unsigned yoe = (unsigned)(y - era * 400);
    unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + (int64_t)doe - 719468;
}

void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d)
{
    z += 719468;
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    unsigned doe = (unsigned)(z - era * 146097);
    unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = (int64_t)yoe + era * 400 + (*m <= 2);
}

bool LeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int y, int m)
{
    static const int days[12] = { 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31 };
    return m == 2 && LeapYear(y) ? 29 : days[m - 1];
}

// A trace record splits the time of every call: the fields of the last second split are kept per
// thread, so a time in the same second as the last costs one unsigned 64-bit compare (a time before
// the second's start wraps to a large distance) and a 32-bit division, and one in the same day
// 32-bit arithmetic on top.  Constant-initialised: no guard on each access.
struct SplitSecond {
    bool    known = false;          // dayStart and fields hold a day
    bool    secondKnown = false;    // start holds a second that ends before the largest time
    int64_t dayStart = 0;           // ticks of the day's midnight
    int64_t start = 0;              // ticks of the second's start
    TIME_FIELDS fields{};           // of the second's start
};
constinit thread_local SplitSecond t_split;

// A time outside the second split last: split it, and keep its second (and day).  Out of line,
// so that the common case pays for none of its registers.
[[gnu::noinline]] void SplitAnew(int64_t ticks, PTIME_FIELDS TimeFields)
{
    SplitSecond& cached = t_split;
    TIME_FIELDS& f = cached.fields;
    if (!cached.known || ticks < cached.dayStart || ticks - cached.dayStart >= kTicksPerDay) {
        int64_t days = ticks / kTicksPerDay - (ticks % kTicksPerDay < 0);
        int64_t y;
        unsigned m, d;
        CivilFromDays(days - kDaysFrom1601To1970, &y, &m, &d);
        cached.dayStart = days * kTicksPerDay;
        f.Year = (CSHORT)y;
        f.Month = (CSHORT)m;
        f.Day = (CSHORT)d;
        f.Weekday = (CSHORT)(((days + kWeekdayOf1601) % 7 + 7) % 7);
        cached.known = true;
    }
    uint32_t ms = (uint32_t)((ticks - cached.dayStart) / kTicksPerMs);     // below 86,400,000
    f.Hour = (CSHORT)(ms / 3600000);
    f.Minute = (CSHORT)(ms / 60000 % 60);
    f.Second = (CSHORT)(ms / 1000 % 60);
    f.Milliseconds = 0;
    cached.start = cached.dayStart + (int64_t)(ms / 1000) * 1000 * kTicksPerMs;
    cached.secondKnown = cached.start <= INT64_MAX - 1000 * kTicksPerMs;
    *TimeFields = f;
    TimeFields->Milliseconds = (CSHORT)(ms % 1000);
}

}  // namespace

extern "C" VOID NTAPI RtlTimeToTimeFields(PLARGE_INTEGER Time, PTIME_FIELDS TimeFields)
{
    const SplitSecond& cached = t_split;
    int64_t ticks = Time->QuadPart;
    uint64_t intoSecond = (uint64_t)ticks - (uint64_t)cached.start;
    if (intoSecond < (uint64_t)(1000 * kTicksPerMs) && cached.secondKnown) {
        *TimeFields = cached.fields;
        TimeFields->Milliseconds = (CSHORT)((uint32_t)intoSecond / (uint32_t)kTicksPerMs);
        return;
    }
    SplitAnew(ticks, TimeFields);
}

extern "C" BOOLEAN NTAPI RtlTimeFieldsToTime(PTIME_FIELDS TimeFields, PLARGE_INTEGER Time)
{
    const TIME_FIELDS& f = *TimeFields;
    if (f.Year < 1601 || f.Month < 1 || f.Month > 12 || f.Day < 1 || f.Day > DaysInMonth(f.Year, f.Month) ||
        f.Hour < 0 || f.Hour > 23 || f.Minute < 0 || f.Minute > 59 || f.Second < 0 || f.Second > 59 ||
        f.Milliseconds < 0 || f.Milliseconds > 999)
        return FALSE;
    int64_t days = DaysFromCivil(f.Year, (unsigned)f.Month, (unsigned)f.Day) + kDaysFrom1601To1970;
    int64_t ms = ((f.Hour * 60LL + f.Minute) * 60 + f.Second) * 1000 + f.Milliseconds;
    Time->QuadPart = days * kTicksPerDay + ms * kTicksPerMs;
    return TRUE;
}

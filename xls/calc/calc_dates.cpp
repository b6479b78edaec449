// Dates and times as serial numbers of the 1900 system, which counts a 29 February 1900 that never
// was (serial 60): LibreOffice, which does not, gives other days before March 1900. A workbook of
// the 1904 system is not computed here.

#include "xls/calc/calc_evaluations.h"

#include <cmath>
#include <cstdint>

namespace xls {

namespace {

using Kind = CalcValue::Kind;

constexpr double kLastSerial = 2958465;  // 9999-12-31

Operand value_of(CalcValue v) { return Operand::of(std::move(v)); }
Operand number_of(double v) { return Operand::of(CalcValue::of_number(v)); }
Operand error(uint8_t code) { return Operand::of(CalcValue::of_error(code)); }

// Days from 1970-01-01 of a day of the proleptic Gregorian calendar, and back (H. Hinnant's).
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

struct Civil {
    int64_t year, month, day;
};

Civil civil_from_days(int64_t z) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const int64_t m = mp < 10 ? mp + 3 : mp - 9;
    return {m <= 2 ? yoe + era * 400 + 1 : yoe + era * 400, m, d};
}

const int64_t kSerialZero = days_from_civil(1899, 12, 31);  // serial 0 is "1900-01-00"

// The serial of the first of a month; Excel's count from March 1900 on is one more than the days.
int64_t serial_of(int64_t year, int64_t month, int64_t day) {
    const int64_t serial = days_from_civil(year, month, day) - kSerialZero;
    return serial >= 60 ? serial + 1 : serial;
}

Civil civil_of(int64_t serial) {
    if (serial == 0) return {1900, 1, 0};
    if (serial == 60) return {1900, 2, 29};
    return civil_from_days(kSerialZero + (serial > 60 ? serial - 1 : serial));
}

// The day of argument 0 as a serial; nullopt with `failed` for what is none.
std::optional<double> serial_arg(const Call& c, CalcValue& failed) {
    if (c.date_1904()) throw Unknown{};
    CalcValue v = c.number(0);
    if (v.is(Kind::Error)) {
        failed = v;
        return std::nullopt;
    }
    if (!(v.number >= 0 && v.number < kLastSerial + 1)) {
        failed = CalcValue::of_error(calc_error::Num);
        return std::nullopt;
    }
    return v.number;
}

template <int64_t Civil::*part>
Operand date_part(const Call& c) {
    CalcValue failed;
    std::optional<double> serial = serial_arg(c, failed);
    if (!serial) return value_of(failed);
    return number_of(double(civil_of(int64_t(std::floor(*serial))).*part));
}

// The whole seconds of the day's time; a time between two seconds is rounded by each program its
// own way, so it is not computed.
int64_t seconds_of(double serial) {
    const double s = (serial - std::floor(serial)) * 86400;
    const double whole = std::round(s);
    if (std::fabs(s - whole) > 1e-6) throw Unknown{};
    return int64_t(whole) % 86400;
}

Operand time_part(const Call& c, int64_t unit, int64_t modulo) {
    CalcValue failed;
    std::optional<double> serial = serial_arg(c, failed);
    if (!serial) return value_of(failed);
    return number_of(double(seconds_of(*serial) / unit % modulo));
}

} // namespace

// DATE(year, month, day): years 0-1899 count from 1900; months and days past their ends roll on.
Operand date(const Call& c) {
    if (c.date_1904()) throw Unknown{};
    double parts[3];
    for (uint32_t i = 0; i < 3; ++i) {
        CalcValue v = c.number(i);
        if (v.is(Kind::Error)) return value_of(v);
        if (!(std::fabs(v.number) < 1e9)) return error(calc_error::Num);
        parts[i] = std::trunc(v.number);
    }
    int64_t year = int64_t(parts[0]);
    if (year < 0 || year >= 10000) return error(calc_error::Num);
    if (year < 1900) year += 1900;
    const int64_t months = year * 12 + int64_t(parts[1]) - 1;
    const int64_t y = months >= 0 ? months / 12 : (months - 11) / 12;
    const int64_t serial = serial_of(y, months - y * 12 + 1, 1) + int64_t(parts[2]) - 1;
    if (serial < 0 || serial > int64_t(kLastSerial)) return error(calc_error::Num);
    return number_of(double(serial));
}

Operand year(const Call& c) { return date_part<&Civil::year>(c); }
Operand month(const Call& c) { return date_part<&Civil::month>(c); }
Operand day(const Call& c) { return date_part<&Civil::day>(c); }
Operand hour(const Call& c) { return time_part(c, 3600, 24); }
Operand minute(const Call& c) { return time_part(c, 60, 60); }
Operand second(const Call& c) { return time_part(c, 1, 60); }

} // namespace xls

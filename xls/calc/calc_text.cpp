/*
 * Reads numbers, dates, times and booleans out of cell text, turns values back into text, and
 * compares, orders and wildcard-matches texts as Excel does. Where Excel's answer may hang on
 * locale or character width, the code gives Unsure or nullopt instead of guessing, so callers must
 * keep that apart from a plain no. Text to be read as a number is trimmed, tried as a plain
 * number, then as a date or time, and last checked for looking like either. The comparisons rest
 * on fold() for case and narrow() for width, both mapping one code unit to one. No state is kept
 * between calls; only the wildcard step budget is carried, by the caller.
 */
#include "xls/calc/calc_text.h"

#include <charconv>
#include <cmath>

namespace xls {

namespace {

// Simple lower case: ASCII, Latin-1, Latin Extended-A, Greek, Cyrillic and full-width letters.
char16_t fold(char16_t c) {
    if (c < 0x80) return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c;
    // 0xD7, the multiplication sign, sits among the capitals; without the exception it would fold
    // to 0xF7, the division sign.
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return char16_t(c + 32);
    // Capitals are even here and their small letters the next odd code, so setting the low bit
    // sends both to the small one: 0x100 and 0x101 give 0x101.
    if ((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) return char16_t(c | 1);
    // Here the capitals are the odd codes, so only those move up: 0x139 gives 0x13A, and 0x13A
    // stays.
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return char16_t(c + (c & 1));
    if (c == 0x178) return 0xFF;
    if ((c >= 0x391 && c <= 0x3AB && c != 0x3A2)) return char16_t(c + 32);
    if (c == 0x3C2) return 0x3C3;  // final sigma
    if (c >= 0x410 && c <= 0x42F) return char16_t(c + 32);
    if (c >= 0x400 && c <= 0x40F) return char16_t(c + 80);
    if (c >= 0xFF21 && c <= 0xFF3A) return char16_t(c + 32);
    return c;
}

// Full-width forms as their ASCII letters, digits and signs, the ideographic space as a space.
char16_t narrow(char16_t c) {
    // The full-width block runs parallel to ASCII: 0xFF21 - 0xFEE0 = 0x41, the letter A.
    if (c >= 0xFF01 && c <= 0xFF5E) return char16_t(c - 0xFEE0);
    return c == 0x3000 ? u' ' : c;
}

// Characters whose width Excel may or may not see, as its locale has it; `unmapped`: of those,
// any that narrow() does not map (half-width katakana, hangul and signs).
bool has_width_forms(std::u16string_view s, bool& unmapped) {
    bool any = false;
    for (char16_t c : s) {
        if (c == 0x3000 || (c >= 0xFF01 && c <= 0xFFEF)) {
            any = true;
            // Only ever raised, never cleared, so the caller must start it at false.
            unmapped = unmapped || c > 0xFF5E;
        }
    }
    return any;
}

std::u16string widen(std::string_view s) { return std::u16string(s.begin(), s.end()); }

bool is_digit(char16_t c) { return c >= u'0' && c <= u'9'; }

// The characters of text_to_number's forms: a text of only these that none of them reads is a
// number in some locale's eyes.
bool number_like(char16_t c) {
    return is_digit(c) || c == u' ' || c == u'+' || c == u'-' || c == u'$' || c == u'%' || c == u'(' || c == u')' ||
           c == u',' || c == u'.' || c == u'e' || c == u'E';
}

// A forward-only cursor over text it does not own. take() moves only on a match, which lets the
// parsers try optional parts one after another; a final done() is what rejects leftovers.
class Scanner {
public:
    explicit Scanner(std::u16string_view s) : s_(s) {}
    bool done() const { return at_ == s_.size(); }
    bool take(char16_t c) {
        if (at_ < s_.size() && s_[at_] == c) return ++at_, true;
        return false;
    }
    // Digits as they stand, into `out`; how many.
    size_t digits(std::string& out, size_t max = 400) {
        size_t n = 0;
        while (at_ < s_.size() && is_digit(s_[at_]) && n < max) out.push_back(char(s_[at_++])), ++n;
        return n;
    }
    // A number of min_digits to max_digits digits. A further digit after the longest allowed run
    // is a failure, not a split: number(1, 2) on "123" gives nullopt. min_digits must be at least
    // 1, as std::stoul throws on an empty string. The digits stay consumed on failure.
    std::optional<uint32_t> number(size_t min_digits, size_t max_digits) {
        std::string d;
        size_t n = digits(d, max_digits);
        if (n < min_digits || (at_ < s_.size() && is_digit(s_[at_]))) return std::nullopt;
        return uint32_t(std::stoul(d));
    }
    void spaces() {
        while (take(u' ')) {}
    }
    size_t at() const { return at_; }

private:
    std::u16string_view s_;
    size_t at_ = 0;
};

// [sign][$](digits with thousands in threes | digits)[.digits][e[sign]digits][%], or the same in
// parentheses for a negative number.
std::optional<double> plain_number(std::u16string_view text) {
    // The sign is held apart from `ascii`, because std::from_chars accepts no leading plus;
    // commas, the dollar sign and the percent sign are left out of it too.
    Scanner s(text);
    bool negative = false, parens = s.take(u'(');
    if (!parens) {
        if (s.take(u'-')) negative = true;
        else s.take(u'+');
    }
    s.take(u'$');
    // The minus may also follow the dollar sign, so "-$5" and "$-5" both read as -5, but "-$-5"
    // fails for want of a digit.
    if (!parens && !negative && s.take(u'-')) negative = true;
    std::string ascii;
    size_t first = s.digits(ascii);
    // Groups are looked for only after one to three leading digits. "1,234" leaves "1234" in
    // `ascii`; "1,23" fails in the loop; "1234,567" and "1,2345" leave characters over and fail at
    // done().
    if (first > 0 && first <= 3) {
        while (s.take(u',')) {
            if (s.digits(ascii, 3) != 3) return std::nullopt;
        }
    }
    size_t whole = ascii.size();
    if (s.take(u'.')) {
        ascii.push_back('.');
        s.digits(ascii);
    }
    // A lone "." has size 1 and is refused, while ".5" has size 2 and passes, as does "5." with
    // its whole digit.
    if (whole == 0 && ascii.size() < 2) return std::nullopt;  // no digit at all
    if (s.take(u'e') || s.take(u'E')) {
        ascii.push_back('e');
        if (s.take(u'-')) ascii.push_back('-');
        else s.take(u'+');
        if (s.digits(ascii) == 0) return std::nullopt;
    }
    // Taken before the closing parenthesis, so "(5%)" is -0.05 and "(5)%" is refused.
    bool percent = s.take(u'%');
    if (parens && !s.take(u')')) return std::nullopt;
    if (!s.done()) return std::nullopt;
    double v = 0;
    auto [end, ec] = std::from_chars(ascii.data(), ascii.data() + ascii.size(), v);
    // An exponent out of double's range, as in "1e999", ends here as nullopt; text_to_number then
    // reports it as Unsure, since its characters are all number-like.
    if (ec != std::errc() || end != ascii.data() + ascii.size() || !std::isfinite(v)) return std::nullopt;
    if (percent) v /= 100;
    return negative || parens ? -v : v;
}

bool leap(uint32_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Excel's 1900 serial of a day: it counts a 29 February 1900 that never was.
std::optional<double> serial_of(uint32_t y, uint32_t m, uint32_t d) {
    static constexpr uint32_t days_in[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (y < 1900 || y > 9999 || m < 1 || m > 12 || d < 1) return std::nullopt;
    // 1900 is no leap year here, so 1900-02-29 gives nullopt although Excel has a serial for it.
    if (d > days_in[m - 1] + (m == 2 && leap(y))) return std::nullopt;
    // days from 1 March of year 0 (proleptic Gregorian), then from 1899-12-30
    uint32_t yy = m <= 2 ? y - 1 : y, mm = m <= 2 ? m + 9 : m - 3;
    // Starting the year in March puts the leap day last, so month lengths follow one formula: (mm
    // * 153 + 2) / 5 is the number of days before month mm, with March as 0.
    int64_t days = int64_t(yy) * 365 + yy / 4 - yy / 100 + yy / 400 + (mm * 153 + 2) / 5 + d - 1;
    int64_t serial = days - 693899;  // 1899-12-30 on that count
    // 1900-03-01 comes out as 61 and stays; 1900-02-28 comes out as 60 and becomes 59, leaving 60
    // to the day that never was. 1900-01-01 goes from 2 to 1.
    if (serial < 61) --serial;  // before 1 March 1900
    return double(serial);
}

// H:MM[:SS[.fff]] as a fraction of a day.
std::optional<double> time_of(Scanner& s) {
    auto h = s.number(1, 2);
    if (!h || *h > 23 || !s.take(u':')) return std::nullopt;
    auto m = s.number(2, 2);
    if (!m || *m > 59) return std::nullopt;
    double seconds = 0;
    if (s.take(u':')) {
        std::string sec;
        if (s.digits(sec, 2) != 2) return std::nullopt;
        if (s.take(u'.')) {
            sec.push_back('.');
            s.digits(sec);
        }
        // The result needs no check: `sec` starts with two digits by now, so there is a number to
        // read.
        std::from_chars(sec.data(), sec.data() + sec.size(), seconds);
        if (seconds >= 60) return std::nullopt;
    }
    // "1:30" gives 5400 / 86400 = 0.0625.
    return (*h * 3600.0 + *m * 60.0 + seconds) / 86400.0;
}

// YYYY-MM-DD or YYYY/MM/DD, then a time; or a time alone.
std::optional<double> date_time(std::u16string_view text) {
    Scanner s(text);
    double day = 0;
    // The size test comes first because it guards text[3] and text[4]; 8 is the length of the
    // shortest date, "2024-1-1".
    bool has_date = text.size() >= 8 && is_digit(text[0]) && is_digit(text[3]) && (text[4] == u'-' || text[4] == u'/');
    if (has_date) {
        auto y = s.number(4, 4);
        char16_t sep = text[4];
        s.take(sep);
        auto m = s.number(1, 2);
        if (!m || !s.take(sep)) return std::nullopt;
        auto d = s.number(1, 2);
        // The year is checked only here, but before its first use; a bad one has usually failed at
        // a separator already.
        if (!y || !d) return std::nullopt;
        auto serial = serial_of(*y, *m, *d);
        if (!serial) return std::nullopt;
        day = *serial;
        if (s.done()) return day;
        if (!s.take(u' ')) return std::nullopt;
        s.spaces();
    }
    auto t = time_of(s);
    if (!t || !s.done()) return std::nullopt;
    // "2024-01-01 06:00" gives 45292 + 0.25; a time alone keeps day at 0.
    return day + *t;
}

// Whether Excel in some locale might read a date or a time from the text.
bool date_like(std::u16string_view text) {
    // Found anywhere in the text, even inside a word, so "camp 7" counts through its "am". A false
    // alarm only costs an Unsure, whereas a miss would pass a possible date off as plain text.
    static constexpr std::u16string_view months[] = {u"jan", u"feb", u"mar", u"apr", u"may", u"jun",
                                                     u"jul", u"aug", u"sep", u"oct", u"nov", u"dec"};
    bool digits = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char16_t c = text[i];
        digits = digits || is_digit(c);
        if (c == u'/' || c == u':' || c == u'年' || c == u'月' || c == u'日' || c == u'时' || c == u'時' || c == u'分' ||
            c == u'秒')
            return true;
        if (c >= 0xFF01 && c <= 0xFF5E) return true;  // full-width forms of digits and signs
        if (c == u'-' && i > 0 && i + 1 < text.size() && is_digit(text[i - 1]) && is_digit(text[i + 1])) return true;
    }
    if (!digits) return false;
    std::u16string lower;
    for (char16_t c : text) lower.push_back(fold(c));
    for (std::u16string_view m : months)
        if (lower.find(m) != std::u16string::npos) return true;
    return lower.find(u"am") != std::u16string::npos || lower.find(u"pm") != std::u16string::npos;
}

// Order classes of the characters whose place Excel's collation gives alike in every locale.
enum class Place { Unknown, Punctuation, Digit, Letter };
// Takes a folded character: an unfolded capital would land in Punctuation. The order of the
// enumerators matters, as order_text compares them with <.
Place place_of(char16_t folded) {
    if (folded >= u'a' && folded <= u'z') return Place::Letter;
    if (is_digit(folded)) return Place::Digit;
    if (folded > 0x20 && folded < 0x7F && folded != u'\'' && folded != u'-') return Place::Punctuation;
    return Place::Unknown;
}

}  // namespace

TextNumber text_to_number(std::u16string_view text, bool date_1904) {
    while (!text.empty() && text.front() == u' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == u' ') text.remove_suffix(1);
    if (text.empty()) return {};
    // Equal to the default limit of Scanner::digits, so no run of digits is cut short in a text
    // let through here.
    if (text.size() <= 400) {
        if (auto v = plain_number(text)) return {TextNumber::Kind::Number, *v};
        if (auto v = date_time(text)) {
            // serial_of counts in the 1900 system only, so its result cannot stand for a workbook
            // on the 1904 one.
            if (date_1904) return {TextNumber::Kind::Unsure, 0};
            return {TextNumber::Kind::Number, *v};
        }
    }
    bool digits = false, all_number_like = true;
    for (char16_t c : text) {
        digits = digits || is_digit(c);
        all_number_like = all_number_like && number_like(c);
    }
    if ((digits && all_number_like) || date_like(text)) return {TextNumber::Kind::Unsure, 0};
    return {};
}

// No trimming, unlike text_to_number: " TRUE" gives nullopt.
std::optional<bool> text_to_bool(std::u16string_view text) {
    if (same_text(text, u"TRUE")) return true;
    if (same_text(text, u"FALSE")) return false;
    return std::nullopt;
}

std::u16string to_text(const CalcValue& v) {
    switch (v.kind) {
    case CalcValue::Kind::Empty: return {};
    case CalcValue::Kind::Text: return v.text;
    case CalcValue::Kind::Bool: return v.number != 0 ? u"TRUE" : u"FALSE";
    // An error gives the same empty text as an empty cell, so a caller that must tell them apart
    // has to look at the kind first.
    case CalcValue::Kind::Error: return {};
    case CalcValue::Kind::Number: break;
    }
    if (v.number == 0) return u"0";  // Excel has no negative zero
    char buf[64];
    // Fifteen significant digits hide binary noise: 0.1 + 0.2 gives "0.3". From 1e15 up the
    // general format turns to an exponent, "1e+15", whose letter is then made a capital.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v.number, std::chars_format::general, 15);
    if (ec != std::errc()) return u"#NUM!";
    std::string s(buf, end);
    for (char& c : s)
        if (c == 'e') c = 'E';
    return widen(s);
}

bool same_text(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (fold(a[i]) != fold(b[i])) return false;
    return true;
}

// True when alike but for case, false when different, nullopt when only width separates them: a
// full-width A against "a" fails same_text, then agrees once narrowed.
std::optional<bool> equal_text(std::u16string_view a, std::u16string_view b) {
    if (same_text(a, b)) return true;
    bool unmapped = false;
    if (!has_width_forms(a, unmapped) && !has_width_forms(b, unmapped)) return false;
    if (unmapped) return std::nullopt;
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (fold(narrow(a[i])) != fold(narrow(b[i]))) return false;
    return std::nullopt;  // alike but for width
}

std::optional<int> order_text(std::u16string_view a, std::u16string_view b) {
    for (std::u16string_view s : {a, b})
        if (s.find_first_of(u"'-") != std::u16string_view::npos) return std::nullopt;  // skipped by the collation
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        char16_t x = fold(a[i]), y = fold(b[i]);
        // Equal characters pass whatever their class, so an unknown place matters only at the
        // first difference.
        if (x == y) continue;
        Place px = place_of(x), py = place_of(y);
        if (px == Place::Unknown || py == Place::Unknown) return std::nullopt;
        // Among marks, and between marks and digits, locales disagree.
        if (px != Place::Letter && py != Place::Letter && !(px == Place::Digit && py == Place::Digit)) return std::nullopt;
        if (px != py) return px < py ? -1 : 1;
        // Digits compare one by one, not as numbers: "10" comes before "9".
        return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : a.size() < b.size() ? -1 : 1;
}

namespace {

// Each turn of the loop spends one of `steps`, and running out gives nullopt. Wildcards and ~ are
// read from the raw pattern, before any narrowing, so a full-width asterisk or question mark is a
// literal.
std::optional<bool> match(std::u16string_view pattern, std::u16string_view text, uint64_t& steps, bool ignore_width) {
    auto key = [ignore_width](char16_t c) { return fold(ignore_width ? narrow(c) : c); };
    // Greedy with one point to go back to: the last *, so the work stays pattern length times text length.
    size_t p = 0, t = 0, star = std::u16string_view::npos, resume = 0;
    while (t < text.size()) {
        if (steps == 0) return std::nullopt;
        --steps;
        // Must come before the literal comparison, or a * in the text would use up the pattern's *
        // as an ordinary character. An escaped one is not caught here, since pattern[p] is then
        // the ~.
        if (p < pattern.size() && pattern[p] == u'*') {
            star = ++p;
            resume = t;
            continue;
        }
        if (p < pattern.size()) {
            // A ~ that ends the pattern has nothing to escape and stands for itself.
            bool escaped = pattern[p] == u'~' && p + 1 < pattern.size();
            char16_t want = escaped ? pattern[p + 1] : pattern[p];
            if ((!escaped && want == u'?') || key(want) == key(text[t])) {
                p += escaped ? 2 : 1;
                ++t;
                continue;
            }
        }
        // Reached on a mismatch or when the pattern ends before the text. The last * then takes
        // one more character: "*ab" on "aab" fails at the second a, resumes at t = 1 and matches.
        if (star == std::u16string_view::npos) return false;
        p = star;
        t = ++resume;
    }
    while (p < pattern.size() && pattern[p] == u'*') ++p;
    return p == pattern.size();
}

}  // namespace

std::optional<bool> wildcard_match(std::u16string_view pattern, std::u16string_view text, uint64_t& steps) {
    std::optional<bool> m = match(pattern, text, steps, false);
    bool unmapped = false;
    if (!m || *m || (!has_width_forms(pattern, unmapped) && !has_width_forms(text, unmapped))) return m;
    if (unmapped) return std::nullopt;
    // The second pass draws on the steps the first one left, so one budget bounds both.
    std::optional<bool> wide = match(pattern, text, steps, true);
    if (!wide || *wide) return std::nullopt;  // a match that hangs on width
    return false;
}

// Rounds through decimal text: 0.30000000000000004 at 15 digits is written 3.00000000000000e-01
// and read back as 0.3. The precision counts digits after the point, hence digits - 1, and
// `digits` must be at least 1.
double to_significant_digits(double v, int digits) {
    if (!std::isfinite(v) || v == 0) return v;
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, digits - 1);
    if (ec != std::errc()) return v;
    // Starts as v because rounding up near the largest double can leave the range, where
    // std::from_chars stores nothing.
    double r = v;
    std::from_chars(buf, end, r);
    return r;
}

}  // namespace xls

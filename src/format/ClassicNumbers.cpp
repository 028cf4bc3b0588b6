#include "format/ClassicNumbers.hpp"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <system_error>

// A standard library that does not announce a complete <charconv>
// (__cpp_lib_to_chars) may lack its floating-point conversions, as libc++
// before 20 does; there the C library converts, which rounds as correctly,
// under a "C" locale object of its own.
#if !defined(__cpp_lib_to_chars)
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <locale.h>
#include <new>
#if defined(__APPLE__)
#include <xlocale.h>
#endif
#endif

namespace QVPack {
namespace {

constexpr int kDecimals = 6;
// The widest text is FLT_MAX: 39 digits, a sign, the point and 6 decimals.
constexpr std::size_t kWidestFixed = 64;

#if !defined(__cpp_lib_to_chars)
locale_t classicLocale() {
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", locale_t());
    if (locale == locale_t()) throw std::bad_alloc();
    return locale;
}

// Makes the "C" locale this thread's own while it lives, so that the C
// library writes and reads "." as the decimal point; the process locale
// stays as it was.
class ClassicLocaleScope {
public:
    ClassicLocaleScope() : previous_(uselocale(classicLocale())) {}
    ~ClassicLocaleScope() { uselocale(previous_); }
    ClassicLocaleScope(const ClassicLocaleScope&) = delete;
    ClassicLocaleScope& operator=(const ClassicLocaleScope&) = delete;

private:
    locale_t previous_;
};
#endif

}  // namespace

#if defined(__cpp_lib_to_chars)

std::optional<double> readDecimal(std::string_view token) {
    double value = 0;
    const char* last = token.data() + token.size();
    const auto [end, ec] = std::from_chars(token.data(), last, value);
    if (ec != std::errc() || end != last) return std::nullopt;
    return value;
}

void appendFixedSixDecimals(std::string& out, float value) {
    char buffer[kWidestFixed];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, static_cast<double>(value),
                                      std::chars_format::fixed, kDecimals);
    out.append(buffer, result.ptr);
}

#else

// strtod reads the token's own copy, so that it cannot read on past the
// token's end; like from_chars, it fails an overflow and an underflow to
// zero, and keeps a subnormal result.
std::optional<double> readDecimal(std::string_view token) {
    const std::string copy(token);
    const ClassicLocaleScope classic;
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(copy.c_str(), &end);
    const bool outOfRange = errno == ERANGE && (value == 0 || std::isinf(value));
    if (outOfRange || end != copy.c_str() + copy.size()) return std::nullopt;
    return value;
}

// printf spells infinities and NaNs differently from one C library to the
// next, so they are written here as to_chars writes them.
void appendFixedSixDecimals(std::string& out, float value) {
    if (!std::isfinite(value)) {
        if (std::signbit(value)) out.push_back('-');
        out += std::isnan(value) ? "nan" : "inf";
        return;
    }
    char buffer[kWidestFixed];
    const ClassicLocaleScope classic;
    const int length = std::snprintf(buffer, sizeof buffer, "%.*f", kDecimals, static_cast<double>(value));
    out.append(buffer, static_cast<std::size_t>(length));
}

#endif

}  // namespace QVPack

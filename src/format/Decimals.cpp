#include "format/Decimals.hpp"

#include <charconv>
#include <cmath>
#include <system_error>

// A standard library that does not announce a complete <charconv>
// (__cpp_lib_to_chars) may lack its floating-point conversions, as libc++
// before 20 does; there the C library converts, which rounds as correctly,
// under a "C" locale object of its own.
#if !defined(__cpp_lib_to_chars)
#include <cerrno>
#include <cstdlib>
#include <locale.h>
#include <string>
#include <new>
#if defined(__APPLE__)
#include <xlocale.h>
#endif
#endif

namespace QVPack {
namespace {

#if !defined(__cpp_lib_to_chars)
locale_t classicLocale() {
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", locale_t());
    if (locale == locale_t()) throw std::bad_alloc();
    return locale;
}

// Makes the "C" locale this thread's own while it lives, so that the C
// library reads "." as the decimal point; the process locale stays as it
// was.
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

#if defined(__cpp_lib_to_chars)

std::optional<double> readLongDecimal(std::string_view token) {
    double value = 0;
    const char* last = token.data() + token.size();
    const auto [end, ec] = std::from_chars(token.data(), last, value);
    if (ec != std::errc() || end != last) return std::nullopt;
    return value;
}

#else

// strtod reads the token's own copy, so that it cannot read on past the
// token's end; like from_chars, it fails an overflow and an underflow to
// zero, and keeps a subnormal result.
std::optional<double> readLongDecimal(std::string_view token) {
    const std::string copy(token);
    const ClassicLocaleScope classic;
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(copy.c_str(), &end);
    const bool outOfRange = errno == ERANGE && (value == 0 || std::isinf(value));
    if (outOfRange || end != copy.c_str() + copy.size()) return std::nullopt;
    return value;
}

#endif

}  // namespace

// The short texts that a double holds exactly the callers read first
// (shortDecimal); what reaches here takes the full conversion.
std::optional<double> readDecimal(std::string_view token) { return readLongDecimal(token); }

}  // namespace QVPack

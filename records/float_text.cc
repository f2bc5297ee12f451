#include "records/float_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace qm::records {
namespace float_text_detail {

// The shortest digits that read back to `value` (finite, not zero, positive)
// and the position of the decimal point relative to them: value =
// 0.DIGITS x 10^point.
struct Digits {
  std::string digits;
  int point = 0;
};

Digits shortest_digits(double value) {
  char buf[40];
  const auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view text(buf, static_cast<std::size_t>(result.ptr - buf));
  const std::size_t e = text.find('e');
  Digits out;
  for (const char c : text.substr(0, e)) {
    if (c != '.') out.digits += c;
  }
  out.point = std::atoi(std::string(text.substr(e + 1)).c_str()) + 1;
  return out;
}

std::string plain_decimal(const Digits& d) {
  const int n = static_cast<int>(d.digits.size());
  if (d.point <= 0) return "0." + std::string(static_cast<std::size_t>(-d.point), '0') + d.digits;
  if (d.point >= n)
    return d.digits + std::string(static_cast<std::size_t>(d.point - n), '0') + ".0";
  return d.digits.substr(0, static_cast<std::size_t>(d.point)) + "." +
         d.digits.substr(static_cast<std::size_t>(d.point));
}

// Plain decimal for a first significant digit from 10^-5 up to 10^15,
// exponent form beyond; `plus` is written before a positive exponent.
std::string json_number_text(double value, std::string_view plus) {
  if (!std::isfinite(value)) return "null";
  const std::string sign = std::signbit(value) ? "-" : "";
  if (value == 0) return sign + "0.0";
  const Digits d = shortest_digits(std::fabs(value));
  if (d.point > -5 && d.point <= 16) return sign + plain_decimal(d);
  std::string out = sign + d.digits.substr(0, 1);
  if (d.digits.size() > 1) out += "." + d.digits.substr(1);
  const int exponent = d.point - 1;
  return out + "e" + (exponent > 0 ? std::string(plus) : "") + std::to_string(exponent);
}

}  // namespace float_text_detail

std::string float_json_text(double value) { return float_text_detail::json_number_text(value, ""); }

std::string float_signed_exponent_text(double value) {
  using namespace float_text_detail;
  return json_number_text(value, "+");
}

std::string float_display_text(double value) {
  using namespace float_text_detail;
  if (std::isnan(value)) return "NaN";
  const std::string sign = std::signbit(value) ? "-" : "";
  if (std::isinf(value)) return sign + "inf";
  if (value == 0) return sign + "0.0";
  return sign + plain_decimal(shortest_digits(std::fabs(value)));
}

}  // namespace qm::records

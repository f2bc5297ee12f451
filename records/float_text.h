// The two text forms of a 64-bit float.
//
// float_json_text is the form of replies and files: the shortest decimal
// digits that read back to the same value, with ".0" on whole values (5.0,
// 0.0), plain decimal from 1e-5 up to 1e16 and exponent form beyond (1e300,
// 1.5e-7); a value that is not finite is "null".
//
// float_signed_exponent_text is the same with the exponent's sign always
// written (1e+300, 1.5e-7): the form numbers take in the search index's texts.
//
// float_display_text is the form reading messages quote ("floating point
// `2.0`"): the same shortest digits, always in plain decimal (1e20 gives
// 100000000000000000000.0), ".0" on whole values.
#pragma once

#include <string>

namespace qm::records {

std::string float_json_text(double value);
std::string float_signed_exponent_text(double value);
std::string float_display_text(double value);

}  // namespace qm::records

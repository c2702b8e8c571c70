#pragma once

#include <string>

namespace quibex_json {

// Shortest decimal text that reads back to the same value, always with a decimal point or
// an exponent (1.0, 0.25, 1e-7, 3.4028235e38). Not finite values give "null".
std::string format_f32(float value);
std::string format_f64(double value);

}  // namespace quibex_json

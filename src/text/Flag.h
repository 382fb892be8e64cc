// The program's boolean: a 16-bit signed integer, True is -1 and False is 0; tests take any non-zero value as True.
#pragma once

#include <cstdint>

namespace sonabar {

using Flag = std::int16_t;
inline constexpr Flag kTrue = -1;
inline constexpr Flag kFalse = 0;

inline constexpr Flag toFlag(bool value) { return value ? kTrue : kFalse; }

}  // namespace sonabar

// SPDX-License-Identifier: MIT
// Compiled by the format_mismatch_* tests: with no case selected it must compile, with any case
// selected the compiler must reject the format.
#include "kl80x/log/format.h"

#include <string>

int main() {
  std::string s = kl80x::Format("%d %s %% %-5s %08X", 1, "x", "y", 2u);
#if defined(CASE_TEXT_FOR_D)
  s = kl80x::Format("%d", "x");
#elif defined(CASE_NUMBER_FOR_S)
  s = kl80x::Format("%s", 1);
#elif defined(CASE_TOO_FEW)
  s = kl80x::Format("%d %d", 1);
#elif defined(CASE_TOO_MANY)
  s = kl80x::Format("%d", 1, 2);
#elif defined(CASE_UNSUPPORTED)
  s = kl80x::Format("%f", 1);
#elif defined(CASE_TRAILING_PERCENT)
  s = kl80x::Format("50%", 1);
#elif defined(CASE_PRECISION)
  s = kl80x::Format("%.2s", "x");
#elif defined(CASE_LENGTH_MODIFIER)
  s = kl80x::Format("%lu", 1UL);
#elif defined(CASE_PLUS_FLAG)
  s = kl80x::Format("%+d", 1);
#elif defined(CASE_UNSUPPORTED_TYPE)
  s = kl80x::Format("%d", 1.5);
#endif
  return s.empty() ? 1 : 0;
}

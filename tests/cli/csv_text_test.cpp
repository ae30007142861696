// SPDX-License-Identifier: MIT
// CSV fields as a spreadsheet reads them back, and formulas kept as text.
#include "csv_text.h"

#include <gtest/gtest.h>

namespace kl80x::cli {
namespace {

TEST(CsvTextTest, FieldsAreQuotedOnlyWhereNeededAndFormulasStayText) {
  const struct {
    const char* text;
    const char* field;
  } cases[] = {
      {"", ""},
      {"KL261219000001", "KL261219000001"},
      {"written, not verified", "\"written, not verified\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"cr\rhere", "\"cr\rhere\""},
      {" padded", "\" padded\""},
      {"padded ", "\"padded \""},
      {"=HYPERLINK(\"x\")", "\"'=HYPERLINK(\"\"x\"\")\""},
      {"+1", "\"'+1\""},
      {"-1", "\"'-1\""},
      {"@SUM(A1)", "\"'@SUM(A1)\""},
      {"\tx", "\"'\tx\""},
      {"\rx", "\"'\rx\""},
      {"a=b", "a=b"},  // only a leading character starts a formula
  };
  for (const auto& c : cases) EXPECT_EQ(CsvField(c.text), c.field) << c.text;
  EXPECT_EQ(CsvRecord({"a", "b,c", ""}), "a,\"b,c\",\r\n");
}

}  // namespace
}  // namespace kl80x::cli

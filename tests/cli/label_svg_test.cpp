// SPDX-License-Identifier: MIT
// The label's texts as XML, whatever bytes a serial or an order holds.
#include "label_svg.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qr_encoder.h"

namespace kl80x::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(LabelSvgTest, TextsAreEscapedForXml) {
  const struct {
    const char* text;
    const char* xml;
  } cases[] = {
      {"KL261219000001", "KL261219000001"},
      {"<a href='x'>&\"", "&lt;a href=&#39;x&#39;&gt;&amp;&quot;"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},  // UTF-8 stays
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},                                                     // not UTF-8
      {"\xC3", "\xEF\xBF\xBD"},                                  // cut short
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {"tab\there\x01", "tab\xEF\xBF\xBDhere\xEF\xBF\xBD"},      // control characters
  };
  for (const auto& c : cases) EXPECT_EQ(XmlText(c.text), c.xml) << c.text;

  const auto svg = LabelSvg({.serial = "KL<1>", .order = "A&B"});
  ASSERT_TRUE(svg) << svg.error();
  EXPECT_THAT(*svg, HasSubstr("width=\"62mm\" height=\"29mm\""));
  EXPECT_THAT(*svg, HasSubstr(">KL&lt;1&gt;</text>"));
  EXPECT_THAT(*svg, HasSubstr(">Order A&amp;B</text>"));
  EXPECT_THAT(*svg, Not(HasSubstr("KL<1>")));
  EXPECT_FALSE(LabelSvg({.serial = ""}));
  EXPECT_FALSE(LabelSvg({.serial = std::string(3000, 'x')})) << "more than a QR code holds";
}

// The encoder is loaded when asked for; a library that is missing or is not the encoder is named,
// with the loader's reason, and gives no symbol.
TEST(QrEncoderTest, LoadsWhenAskedAndNamesALibraryThatCannotServe) {
  EXPECT_EQ(QrEncoderProblem(), "");
  const auto ours = EncodeQr("KL261219000001");
  ASSERT_TRUE(ours) << ours.error();
  EXPECT_EQ(ours->width, 21) << "14 bytes at level M fit version 1";
  EXPECT_EQ(ours->modules.size(), 21u * 21u);
  const auto again = EncodeQrWith(kQrEncoderLibrary, "KL261219000001");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->modules, ours->modules);

  const struct {
    const char* library;
    const char* says;
  } cases[] = {
      {"libkl80x-no-such-encoder.so.9", "cannot open shared object file"},
      {"libm.so.6", "it lacks QRcode_encodeData or QRcode_free"},
  };
  for (const auto& c : cases) {
    const auto r = EncodeQrWith(c.library, "KL1");
    ASSERT_FALSE(r) << c.library;
    EXPECT_THAT(r.error(), HasSubstr(std::string("labels need the QR encoder ") + c.library +
                                     ", which cannot be loaded ("));
    EXPECT_THAT(r.error(), HasSubstr(c.says));
  }
  EXPECT_THAT(std::string(kQrEncoderPackage), ::testing::StartsWith("libqrencode"));
}

}  // namespace
}  // namespace kl80x::cli

#include "lib/base/unicode.h"

#include <gtest/gtest.h>

namespace q7 {
namespace {

// First in this program on purpose: nothing before it may have asked about a non-ASCII code
// point, so the library is still unmapped when it starts.
TEST(Unicode, AsciiAnswersWithoutMappingTheLibrary) {
  for (char32_t c = 0; c < 0x80; ++c) {
    const bool upper = c >= U'A' && c <= U'Z';
    EXPECT_EQ(FoldCaseSimple(c), upper ? c + 0x20 : c) << static_cast<unsigned>(c);
    const bool alnum = upper || (c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9');
    EXPECT_EQ(IsLetterOrNumber(c), alnum) << static_cast<unsigned>(c);
  }
  EXPECT_FALSE(UnicodeLibraryLoaded());
  EXPECT_EQ(FoldCaseSimple(U'\u00C9'), U'\u00E9');
  EXPECT_TRUE(UnicodeLibraryLoaded());
}

TEST(Unicode, OtherScriptsFoldAndClassifyThroughTheLibrary) {
  struct Case {
    char32_t in, folded;
  };
  for (const Case& c : {Case{U'\u03A3', U'\u03C3'},          // capital sigma
                        Case{U'\u03C2', U'\u03C3'},          // final sigma folds to sigma
                        Case{U'\u0416', U'\u0436'},          // Cyrillic zhe
                        Case{U'\u1E9E', U'\u00DF'},          // capital sharp s: simple folding
                        Case{U'\u0130', U'\u0130'},          // dotted capital I: no simple folding
                        Case{U'\U00010400', U'\U00010428'},  // Deseret, beyond the BMP
                        Case{U'\u4E2D', U'\u4E2D'}}) {       // no case
    EXPECT_EQ(FoldCaseSimple(c.in), c.folded) << std::hex << static_cast<unsigned>(c.in);
  }
  struct Class {
    char32_t c;
    bool letterOrNumber;
  };
  for (const Class& k : {Class{U'\u00E9', true}, Class{U'\u4E2D', true}, Class{U'\u2163', true},
                         Class{U'\u00B2', true}, Class{U'\u0301', false}, Class{U'\u00A0', false},
                         Class{U'\u2014', false}, Class{0x110000, false}}) {
    EXPECT_EQ(IsLetterOrNumber(k.c), k.letterOrNumber) << std::hex << static_cast<unsigned>(k.c);
  }
}

}  // namespace
}  // namespace q7

// Unicode character properties the agent needs for account names and signed header values:
// simple case folding and the letter/number categories. ASCII is answered here; any other code
// point asks the system's ICU library, which is mapped on the first such question and then kept
// for the life of the process. A machine whose names and headers are all ASCII never maps it
// (about 0.65 MB of resident memory an idle agent does not pay). Safe from any thread.
#pragma once

namespace q7 {

// The code point's simple case folding (one code point to one code point; U+0130 and other
// special cases fold as the Unicode character database's "C" and "S" entries say). A code point
// ICU cannot be asked about (the library failed to load) comes back unchanged.
char32_t FoldCaseSimple(char32_t c);

// Whether `c` is in a letter (L*) or number (N*) general category. False above U+10FFFF, and
// for every non-ASCII code point when the library failed to load.
bool IsLetterOrNumber(char32_t c);

// Whether the ICU library has been mapped into this process (for tests of the ASCII path).
bool UnicodeLibraryLoaded();

}  // namespace q7

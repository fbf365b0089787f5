// Text from outside the program made fit for the window: an engine's ERROR
// line, a server's "ERROR: " line and its other answers, the install log.
// Such text may carry characters that change how the sentences around it
// read: bidirectional controls (U+202E turns the rest of a line around, the
// program's own words after it included), zero-width characters, C0 and C1
// controls, line and paragraph separators. Every text of that kind passes
// through `display_text` on its way to the page. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace vm {

enum class LineBreaks {
  ToSpaces,  // one line: a sentence
  Keep,      // a log or a listing: line feeds and tabs stay
};

// The bytes as valid UTF-8 (ill-formed sequences become U+FFFD) with the
// bidirectional controls (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066
// to U+2069) and the zero-width and invisible characters (U+180E, U+200B to
// U+200D, U+2060 to U+2064, U+FEFF, U+FFF9 to U+FFFB) removed, and every
// other control character (U+0000 to U+001F, U+007F to U+009F) and the
// line and paragraph separators (U+2028, U+2029) turned into a blank. With
// LineBreaks::Keep, line feeds and tabs stay, and a carriage return before
// a line feed goes.
std::string display_text(std::string_view bytes, LineBreaks breaks = LineBreaks::ToSpaces);

}  // namespace vm

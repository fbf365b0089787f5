// Text from outside the program made fit for the window: an engine's ERROR
// line, a server's "ERROR: " line and its other answers, the install log.
// Such text may carry characters that change how the sentences around it
// read: bidirectional controls (U+202E turns the rest of a line around, the
// program's own words after it included), zero-width characters, tag
// characters that carry hidden text, C0 and C1 controls, line and paragraph
// separators. Every text of that kind passes through `display_text` on its
// way to the page; the page cleans what it gets from an engine or a server
// straight by the same table. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace vm {

enum class LineBreaks {
  ToSpaces,  // one line: a sentence
  Keep,      // a log or a listing: line feeds and tabs stay
};

// The bytes as valid UTF-8 (ill-formed sequences become U+FFFD) with the
// characters of platform/display_text_table.inc removed or turned into a
// blank: removed are the bidirectional controls, the zero-width and other
// invisible characters (U+00AD, U+034F, U+061C, U+180E, U+200B to U+200F,
// U+202A to U+202E, U+2060 to U+206F, U+FEFF, U+FFF9 to U+FFFB) and the tag
// characters (U+E0000 to U+E007F); blanked are the control characters
// (U+0000 to U+001F, U+007F to U+009F) and the line and paragraph
// separators (U+2028, U+2029). With LineBreaks::Keep, line feeds and tabs
// stay, and a carriage return before a line feed goes.
std::string display_text(std::string_view bytes, LineBreaks breaks = LineBreaks::ToSpaces);

}  // namespace vm

// Text from outside the program made fit for the window: an engine's ERROR
// line, a server's "ERROR: " line and its other answers, the install log.
// Such text may carry characters that change how the sentences around it
// read: bidirectional controls (U+202E turns the rest of a line around, the
// program's own words after it included), zero-width characters, tag
// characters that carry hidden text, C0 and C1 controls, line and paragraph
// separators; a joiner, a variation selector or a tag where it is part of a
// glyph (an emoji, a flag, a word of a script that joins) stays. Every text
// of that kind passes through `display_text` on its way to the page; the
// page cleans what it gets from an engine or a server straight by the same
// table and rules. Pure; any thread.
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
// invisible characters (U+00AD, U+034F, U+061C, U+115F, U+1160, U+17B4,
// U+17B5, U+180B to U+180F, U+200B, U+200E, U+200F, U+202A to U+202E,
// U+2060 to U+206F, U+3164, U+FEFF, U+FFA0, U+FFF0 to U+FFFB, U+13430 to
// U+1343F, U+1BCA0 to U+1BCA3, U+1D173 to U+1D17A) and the tags and other
// ignorables from U+E0000 to U+E0FFF; blanked are the control characters
// (U+0000 to U+001F, U+007F to U+009F) and the line and paragraph
// separators (U+2028, U+2029). Kept only where they join or select a glyph
// are the joiner U+200D (between two pictographs, or inside a word of a
// script that joins), the non-joiner U+200C (inside such a word), a
// variation selector right after a character it selects a form of, and the
// tags of a subdivision flag after U+1F3F4; anywhere else they are removed.
// With LineBreaks::Keep, line feeds and tabs stay, and a carriage return
// before a line feed goes.
std::string display_text(std::string_view bytes, LineBreaks breaks = LineBreaks::ToSpaces);

}  // namespace vm

// Outside strings (names from the configuration, what a plug-in or the system says) made safe
// for smdhost's output, a readable line on a terminal or in the journal or a JSON string:
// nothing in them can end the line, move the cursor, change its colours or reorder what follows.
#pragma once

#include <string>
#include <string_view>

// text with each control character (is_control_character) written as an escape: \n, \r and \t,
// \x1b for the other C0 controls and DEL, \u0085 for the C1 controls and \u202e for the
// separators and the bidirectional controls; each byte that breaks UTF-8 as \xff. Everything
// else, a backslash too, stays as it is.
void append_safe_text(std::string& out, std::string_view text);
std::string safe_text(std::string_view text);
// The same in place; a text that needs no escape is left as it is, not copied.
void make_safe_text(std::string& text);

// How a JSON string spells the controls that JSON has a short escape for.
enum class JsonEscapes {
  short_forms,  // \n, \r, \t
  code_points,  // \u000a, \u000d, \u0009, as a message spells every other control character
};

// text as a JSON string, quotes included, appended to out: the control characters that
// is_control_character holds (DEL too) as escapes (\n, \u001b, \u007f, \u009b, \u2028,
// \u202e), each byte that breaks UTF-8 as \ufffd, so that the string is valid JSON whatever the
// bytes and shows on one line.
void append_json_string(std::string& out, std::string_view text,
                        JsonEscapes escapes = JsonEscapes::short_forms);

// Small text helpers shared by both daemons' configuration checks: case, the
// nearest known word to a mistyped one, and where a text stops being text.
//
// Errors: (d) nothing here fails; an answer that may be absent is an empty
// std::optional (c).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// `text` in lower case (ASCII letters), as iniparser takes key names.
std::string text_ascii_lower(std::string text);

// Levenshtein distance of two words.
std::size_t text_edit_distance(std::string_view a, std::string_view b);

// The word of `known` nearest to `word`, when within two edits; nothing otherwise.
std::optional<std::string> text_nearest_word(std::string_view word, const std::vector<std::string_view>& known);

// The number (from 1) of the first line of `text` holding a control character
// other than the blanks and NUL; nothing when there is none.
std::optional<std::size_t> text_first_binary_line(std::string_view text);

// Where the first NUL byte of `text` stands: its line and column, both from 1.
struct text_position {
  std::size_t line;
  std::size_t column;
};

// The first NUL byte of `text`; nothing when there is none.
std::optional<text_position> text_first_nul(std::string_view text);

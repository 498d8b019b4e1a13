/*
 * Text helpers that keep no state between calls. The nearest-word search ranks its candidates by
 * the edit distance computed here; the two scans work on bytes and count lines by '\n' alone.
 */
#include "text.h"

#include <algorithm>
#include <cctype>
#include <cstring>

std::string text_ascii_lower(std::string text) {
  // tolower is undefined for a negative value, which a plain char above 0x7f can be, hence the
  // cast.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::size_t text_edit_distance(std::string_view a, std::string_view b) {
  // One row replaces the full table: after round i, row[j] is the distance from a's first i
  // characters to b's first j.
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      // Deletion, insertion, or substitution (free on a match). For "ab" and "b" row[1] stays 1 in
      // both rounds, the answer.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::optional<std::string> text_nearest_word(std::string_view word, const std::vector<std::string_view>& known) {
  std::optional<std::string> best;
  // One above the accepted limit of 2; the strict comparison below keeps the earliest of equally
  // near words.
  std::size_t best_distance = 3;
  for (std::string_view k : known) {
    const std::size_t d = text_edit_distance(word, k);
    if (d < best_distance) {
      best_distance = d;
      best = k;
    }
  }
  return best;
}

std::optional<std::size_t> text_first_binary_line(std::string_view text) {
  std::size_t line = 1;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u == '\n') {
      ++line;
    } else if ((u != 0 && u < 0x20 && std::strchr("\t\r\v\f", c) == nullptr) || u == 0x7f) {
      return line;
    }
  }
  return std::nullopt;
}

std::optional<text_position> text_first_nul(std::string_view text) {
  const std::size_t at = text.find('\0');
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t line_start = text.rfind('\n', at) == std::string_view::npos ? 0 : text.rfind('\n', at) + 1;
  const auto newlines = static_cast<std::size_t>(std::count(text.begin(), text.begin() + at, '\n'));
  return text_position{newlines + 1, at - line_start + 1};
}

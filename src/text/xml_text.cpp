/*
 * Chooses the package entries that hold text for a document kind, orders their names, and scans
 * their markup for text. Both scanners move an index forward through the part and pass an "&" to
 * the entity decoder, which gives back the replacement and the index to go on from. That index
 * lies past the "&" even for an unknown entity, so malformed markup cannot hold up a scan. No
 * state is kept between calls.
 */
#include "text/xml_text.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "core/utf8.hpp"

namespace qv::text {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads decimal digits, or hexadecimal ones after an x, with one plus sign allowed in front: "#65"
// and "#x41" both give U+0041. The result is none when there are no digits, when another character
// occurs, or when the value is no encodable code point.
std::optional<char32_t> numeric_reference(std::string_view name) {
  // name is "#..." here.
  std::string_view digits = name.substr(1);
  unsigned radix = 10;
  if (!digits.empty() && (digits[0] == 'x' || digits[0] == 'X')) {
    radix = 16;
    digits.remove_prefix(1);
  }
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (radix == 16 && c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (radix == 16 && c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    value = value * radix + d;
    // Checked after each digit, so the 64-bit value is at most 0xFFFFFFFF before the next
    // multiplication and cannot wrap.
    if (value > 0xFFFFFFFFu) return std::nullopt;
  }
  // Surrogates and values above 0x10FFFF have no valid UTF-8 form.
  if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  return static_cast<char32_t>(value);
}

// Appends s to out one character at a time while out holds fewer than `cap` bytes.
void append_capped(std::string& out, std::string_view s, std::size_t cap) {
  if (out.size() >= cap) return;
  std::size_t room = cap - out.size();
  if (s.size() <= room) {
    out.append(s);
    return;
  }
  // With one byte of room and "é" next, the end moves from 1 to 2: the text may pass the cap by up
  // to three bytes but does not end inside a character.
  std::size_t end = room;
  // The character that crosses the cap is still taken whole.
  while (end < s.size() && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) ++end;
  out.append(s.substr(0, end));
}

}  // namespace

// The suffix matters as well as the folder: ppt/slides/_rels/slide1.xml.rels lies under the slides
// folder but is not chosen.
bool is_text_part(DocKind kind, std::string_view name) {
  switch (kind) {
    case DocKind::Word:
      return name == "word/document.xml" ||
             ((name.starts_with("word/header") || name.starts_with("word/footer")) && name.ends_with(".xml"));
    case DocKind::Spreadsheet:
      return name == "xl/sharedStrings.xml" || (name.starts_with("xl/worksheets/") && name.ends_with(".xml"));
    case DocKind::Presentation:
      return name.starts_with("ppt/slides/") && name.ends_with(".xml");
    case DocKind::Xps:
      return name.ends_with(".fpage");
    case DocKind::Ofd:
      return name.ends_with("Content.xml");
    case DocKind::Pdf:
    case DocKind::PlainText:
    case DocKind::Unsupported:
      break;
  }
  return false;
}

std::strong_ordering natural_cmp(std::string_view a, std::string_view b) {
  // Byte order of valid UTF-8 equals code-point order, and digits are single bytes, so the
  // comparison can run over bytes.
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (is_digit(a[i]) && is_digit(b[j])) {
      std::size_t ie = i, je = j;
      while (ie < a.size() && is_digit(a[ie])) ++ie;
      while (je < b.size() && is_digit(b[je])) ++je;
      // Leading zeros carry no value. What remains is compared by length first, then digit by
      // digit: for 10 against 2 the lengths 2 and 1 decide. No number is built, so a long run of
      // digits cannot overflow.
      std::size_t is = i, js = j;
      while (is < ie && a[is] == '0') ++is;
      while (js < je && b[js] == '0') ++js;
      if (ie - is != je - js) return (ie - is) <=> (je - js);
      for (; is < ie; ++is, ++js) {
        if (a[is] != b[js]) return static_cast<unsigned char>(a[is]) <=> static_cast<unsigned char>(b[js]);
      }
      // The runs may differ in length here: slide02 and slide2 compare equal, so a sort has to be
      // stable to keep their order.
      i = ie;
      j = je;
      continue;
    }
    if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) <=> static_cast<unsigned char>(b[j]);
    ++i;
    ++j;
  }
  const bool a_left = i < a.size(), b_left = j < b.size();
  if (a_left == b_left) return std::strong_ordering::equal;
  return a_left ? std::strong_ordering::greater : std::strong_ordering::less;
}

std::pair<std::string, std::size_t> decode_xml_entity(std::string_view text, std::size_t amp) {
  const std::pair<std::string, std::size_t> unrecognised{"&", amp + 1};
  std::size_t j = amp + 1;
  std::size_t name_start = j;
  for (;;) {
    if (j >= text.size()) return unrecognised;
    if (text[j] == ';') break;
    // Tested after the semicolon, so a name of 12 bytes still passes. The bound keeps a plain "&"
    // in running text from causing a search to the end.
    if (j - name_start >= 12) return unrecognised;
    j += core::utf8_len(static_cast<unsigned char>(text[j]));
    j = std::min(j, text.size());
  }
  std::string_view name = text.substr(name_start, j - name_start);
  std::size_t resume = j + 1;
  if (name == "lt") return {"<", resume};
  if (name == "gt") return {">", resume};
  if (name == "amp") return {"&", resume};
  if (name == "quot") return {"\"", resume};
  if (name == "apos") return {"'", resume};
  if (name.starts_with('#')) {
    if (auto cp = numeric_reference(name)) {
      std::string out;
      core::append_utf8(out, *cp);
      return {std::move(out), resume};
    }
  }
  return unrecognised;
}

// Nothing takes the place of a dropped tag, so two runs of text with only tags between them come
// out joined. An unclosed comment or tag drops the rest of the part, while an unclosed CDATA
// section yields its rest as text.
std::string xml_text_walk(std::string_view s) {
  std::string out;
  out.reserve(std::min(s.size() / 2 + 16, PART_TEXT_LIMIT + 16));
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n && out.size() < PART_TEXT_LIMIT) {
    const char c = s[i];
    if (c == '<') {
      if (s.compare(i, 4, "<!--") == 0) {
        std::size_t p = i + 4 <= n ? s.find("-->", i + 4) : std::string_view::npos;
        i = p == std::string_view::npos ? n : p + 3;
      } else if (s.compare(i, 9, "<![CDATA[") == 0) {
        std::size_t p = s.find("]]>", i + 9);
        std::size_t end = p == std::string_view::npos ? n : p;
        out.append(s.substr(i + 9, end - (i + 9)));
        i = p == std::string_view::npos ? n : p + 3;
      } else {
        std::size_t p = s.find('>', i + 1);
        i = p == std::string_view::npos ? n : p + 1;
      }
    } else if (c == '&') {
      auto [rep, next] = decode_xml_entity(s, i);
      out.append(rep);
      i = next;
    } else {
      std::size_t j = s.find_first_of("<&", i);
      if (j == std::string_view::npos) j = n;
      append_capped(out, s.substr(i, j - i), PART_TEXT_LIMIT);
      i = j;
    }
  }
  return out;
}

// A plain search for the attribute name, wherever it stands; only an equals sign and a quote after
// it, with optional White_Space around the sign, make what follows a value.
std::string xps_attribute_scan(std::string_view s) {
  static constexpr std::string_view attr = "UnicodeString";
  std::string out;
  const std::size_t n = s.size();
  std::size_t k = 0;
  auto skip_ws = [&](std::size_t& j) {
    while (j < n) {
      std::size_t t = j;
      if (!core::is_white_space(core::next_code_point(s, t))) break;
      j = t;
    }
  };
  std::string value;
  while (k < n) {
    std::size_t hit = s.find(attr, k);
    if (hit == std::string_view::npos) break;
    std::size_t j = hit + attr.size();
    skip_ws(j);
    if (j >= n || s[j] != '=') {
      k = hit + 1;
      continue;
    }
    ++j;
    skip_ws(j);
    if (j >= n || (s[j] != '"' && s[j] != '\'')) {
      k = hit + 1;
      continue;
    }
    const char quote = s[j++];
    value.clear();
    while (j < n && s[j] != quote) {
      if (s[j] == '&') {
        // The decoder may look beyond the closing quote, but a name with a quote in it matches
        // nothing, so reading goes on right after the "&".
        auto [rep, next] = decode_xml_entity(s, j);
        value.append(rep);
        j = next;
      } else {
        std::size_t e = j;
        while (e < n && s[e] != quote && s[e] != '&') ++e;
        value.append(s.substr(j, e - j));
        j = e;
      }
    }
    if (!core::is_blank(value)) {
      out.append(value);
      out.push_back('\n');
    }
    k = j < n ? j + 1 : n;
  }
  return out;
}

}  // namespace qv::text

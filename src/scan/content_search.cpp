#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <cerrno>

#include "scan/channel.hpp"
#include "scan/documents.hpp"
#include "files/listing_rules.hpp"
#include "core/file_read.hpp"
#include "core/path_ops.hpp"
#include "scan/search.hpp"
#include "core/utf8.hpp"
#include "scan/walker.hpp"

namespace qv::scan {

namespace {

constexpr std::size_t kReadChunk = 256 * 1024;
// A longer line is matched in overlapping segments, so that a file of one huge line never has
// to sit in memory whole; its hit is shown as an excerpt, as a document's is.
constexpr std::size_t kMaxLineBytes = 16 * 1024 * 1024;
constexpr std::size_t kExcerptChars = 120;
// Bytes that surely hold kExcerptChars characters of UTF-8.
constexpr std::size_t kExcerptBytes = 4 * kExcerptChars + 4;

std::size_t char_to_byte(std::string_view text, std::size_t chars) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (seen == chars) return i;
      ++seen;
    }
  }
  return text.size();
}

// Start of the last, possibly incomplete, character: data before it can be checked alone.
std::size_t utf8_cut(std::string_view s) {
  std::size_t i = s.size();
  while (i > 0 && s.size() - i < 3 && (static_cast<unsigned char>(s[i - 1]) & 0xC0) == 0x80) --i;
  if (i > 0 && static_cast<unsigned char>(s[i - 1]) >= 0xC0) return i - 1;
  return s.size();
}

// Matches the lines of one file as they stream in.
class LineMatcher {
 public:
  LineMatcher(const Needle& needle, const std::string& path, const std::string& name,
              std::vector<FileContentSearchResult>& out)
      : needle_(needle), path_(path), name_(name), out_(out) {
    const auto& n = needle.lowered();
    fast_ = !n.empty() && core::is_ascii(n) && n.find_first_of("\r\n") == std::string::npos;
    // Only "k" and "i" come from lower-casing characters outside ASCII (ascii_case_is_exact).
    always_exact_ = n.find_first_of("ki") == std::string::npos;
  }

  bool full() const { return out_.size() >= kMaxHitsPerFile; }
  // Counts a line that is matched elsewhere and returns its number.
  std::uint64_t count_long_line() { return ++line_no_; }

  // `region` holds whole lines, each ending in "\n" except a last line at the end of the file.
  // It need not be valid UTF-8: hits of a file that is not count for nothing (Utf8Gate).
  // `last` when nothing of the file follows it.
  void feed(std::string_view region, bool last = false) {
    if (full()) return;
    if (fast_ && (always_exact_ || ascii_case_is_exact(region))) {
      feed_fast(region, last);
    } else {
      feed_lines(region);
    }
  }

 private:
  void add(std::string_view line, Hit hit) {
    FileContentSearchResult r;
    r.path = path_;
    r.name = name_;
    r.line_number = line_no_;
    r.line_content = std::string(line);
    r.match_start = hit.start;
    r.match_end = hit.end;
    out_.push_back(std::move(r));
  }

  static std::string_view without_cr(std::string_view line, bool had_lf) {
    if (had_lf && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  }

  void feed_lines(std::string_view region) {
    std::size_t s = 0;
    while (s < region.size() && !full()) {
      std::size_t j = region.find('\n', s);
      bool lf = j != std::string_view::npos;
      if (!lf) j = region.size();
      std::string_view line = without_cr(region.substr(s, j - s), lf);
      ++line_no_;
      if (auto hit = needle_.find(line)) add(line, *hit);
      s = j + 1;
    }
    if (s < region.size()) line_no_ += core::count_newlines(region.data() + s, region.size() - s);
  }

  // ASCII needle over text where ASCII lower-casing is exact: search the whole region at once
  // and only look at the lines that hold a hit.
  void feed_fast(std::string_view region, bool last) {
    const std::string& n = needle_.lowered();
    std::size_t counted = 0;
    std::size_t pos = 0;
    while (!full()) {
      const std::size_t found = core::find_ascii_caseless(region.substr(pos), n);
      if (found == std::string_view::npos) break;
      const std::size_t at = pos + found;
      std::size_t ls = at == 0 ? std::string_view::npos : region.rfind('\n', at - 1);
      ls = ls == std::string_view::npos ? 0 : ls + 1;
      std::size_t le = region.find('\n', at);
      bool lf = le != std::string_view::npos;
      if (!lf) le = region.size();
      line_no_ += core::count_newlines(region.data() + counted, ls - counted);
      ++line_no_;
      std::string_view line = without_cr(region.substr(ls, le - ls), lf);
      std::size_t start = core::count_chars(line.substr(0, at - ls));
      add(line, Hit{start, start + n.size()});
      counted = std::min(le + 1, region.size());
      pos = counted;
      if (!lf) break;
    }
    // The numbers of lines after the file's last hit are never needed.
    if (!last && counted < region.size())
      line_no_ += core::count_newlines(region.data() + counted, region.size() - counted);
  }

  const Needle& needle_;
  const std::string& path_;
  const std::string& name_;
  std::vector<FileContentSearchResult>& out_;
  std::uint64_t line_no_ = 0;
  bool fast_ = false;
  bool always_exact_ = false;
};

// The excerpt of `text` around `hit`: up to kExcerptChars characters on either side.
FileContentSearchResult excerpt_result(std::string_view text, Hit hit, const std::string& path,
                                       const std::string& name, std::uint64_t line_number) {
  std::size_t n = core::count_chars(text);
  std::size_t from = hit.start > kExcerptChars ? hit.start - kExcerptChars : 0;
  std::size_t to = std::min(n, hit.end + kExcerptChars);
  std::size_t b_from = char_to_byte(text, from);
  std::size_t b_to = char_to_byte(text, to);
  FileContentSearchResult r;
  r.path = path;
  r.name = name;
  r.line_number = line_number;
  r.line_content = std::string(text.substr(b_from, b_to - b_from));
  r.match_start = hit.start - from;
  r.match_end = hit.end - from;
  return r;
}

// Matches one line too long to hold whole, segment by segment. Each window repeats the tail of
// the one before: enough for the longest hit (every character of the lower-cased needle comes
// from at most one character of the text, of at most 4 bytes) and the excerpt on both sides.
// A hit is taken only where the window also holds its whole excerpt; one too near the end is
// found again in the next window, which holds it with its context.
class LongLine {
 public:
  LongLine(const Needle& needle, const std::string& path, const std::string& name, std::uint64_t line_number,
           std::vector<FileContentSearchResult>& out)
      : needle_(needle),
        path_(path),
        name_(name),
        line_number_(line_number),
        out_(out),
        overlap_(4 * needle.lowered().size() + 2 * kExcerptBytes + 8) {}

  // `data` continues the line and ends on a character boundary; `ends` when the line ends
  // with it.
  void feed(std::string_view data, bool ends) {
    if (done_) return;
    std::string_view window = data;
    if (!carry_.empty()) {
      carry_.append(data);
      window = carry_;
    }
    if (auto hit = needle_.find(window)) {
      const std::size_t end_byte = char_to_byte(window, hit->end);
      if (ends || end_byte + kExcerptBytes <= window.size()) {
        out_.push_back(excerpt_result(window, *hit, path_, name_, line_number_));
        done_ = true;
        carry_.clear();
        return;
      }
    }
    if (ends) {
      done_ = true;
      carry_.clear();
      return;
    }
    std::size_t keep_from = window.size() > overlap_ ? window.size() - overlap_ : 0;
    while (keep_from > 0 && (static_cast<unsigned char>(window[keep_from]) & 0xC0) == 0x80) --keep_from;
    std::string kept(window.substr(keep_from));
    carry_ = std::move(kept);
  }

 private:
  const Needle& needle_;
  const std::string& path_;
  const std::string& name_;
  std::uint64_t line_number_;
  std::vector<FileContentSearchResult>& out_;
  std::size_t overlap_;
  std::string carry_;
  bool done_ = false;
};

// A growable byte buffer that, unlike std::string, does not clear what read() is about to fill.
class ReadBuffer {
 public:
  char* data() { return data_.get(); }
  std::size_t size() const { return size_; }
  std::string_view view(std::size_t from = 0, std::size_t n = std::string_view::npos) const {
    return std::string_view(data_.get(), size_).substr(from, n);
  }
  // Room for `extra` more bytes after size().
  char* reserve_tail(std::size_t extra) {
    if (size_ + extra > cap_) {
      std::size_t cap = std::max(size_ + extra, cap_ * 2);
      auto bigger = std::make_unique_for_overwrite<char[]>(cap);
      if (size_ > 0) std::memcpy(bigger.get(), data_.get(), size_);
      data_ = std::move(bigger);
      cap_ = cap;
    }
    return data_.get() + size_;
  }
  void grow(std::size_t n) { size_ += n; }
  void consume(std::size_t n) {
    std::memmove(data_.get(), data_.get() + n, size_ - n);
    size_ -= n;
  }
  void clear() { size_ = 0; }
  // Gives back the memory of a huge line once its file is done.
  void trim(std::size_t keep) {
    if (cap_ > keep) {
      data_.reset();
      cap_ = 0;
      size_ = 0;
    }
  }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
  std::size_t cap_ = 0;
};

// A file's hits count only when the whole file is UTF-8, but a file without hits gives nothing
// either way. So checking starts with the first hit and then covers, read again, what went by
// before it; most files of a search hold no hit and are never checked.
class Utf8Gate {
 public:
  Utf8Gate(int fd, const std::vector<FileContentSearchResult>& hits) : fd_(fd), hits_(hits) {}

  // `data` follows what was passed before; it ends on a character boundary unless the file
  // ends there.
  bool pass(std::string_view data) {
    if (hits_.empty()) {
      unchecked_ += data.size();
      return true;
    }
    if (unchecked_ > 0) {
      if (!check_prefix()) return false;
      unchecked_ = 0;
    }
    return core::is_valid_utf8(data);
  }

 private:
  bool check_prefix() {
    auto chunk = std::make_unique_for_overwrite<char[]>(kReadChunk);
    std::size_t carried = 0;
    std::uint64_t offset = 0;
    while (offset < unchecked_) {
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kReadChunk - carried, unchecked_ - offset));
      ssize_t n = ::pread(fd_, chunk.get() + carried, want, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      offset += static_cast<std::uint64_t>(n);
      std::string_view data(chunk.get(), carried + static_cast<std::size_t>(n));
      std::size_t cut = offset < unchecked_ ? utf8_cut(data) : data.size();
      if (!core::is_valid_utf8(data.substr(0, cut))) return false;
      carried = data.size() - cut;
      std::memmove(chunk.get(), chunk.get() + cut, carried);
    }
    return true;
  }

  int fd_;
  const std::vector<FileContentSearchResult>& hits_;
  std::uint64_t unchecked_ = 0;
};

// Files up to this size are read with one call into a buffer sized from their metadata; larger
// ones stream in kReadChunk pieces.
constexpr std::uint64_t kWholeReadBytes = 1024 * 1024;

std::vector<FileContentSearchResult> match_plain_text(int dirfd, const char* at_name, const std::string& out_path,
                                                      const std::string& name, const Needle& needle,
                                                      const core::CancelFlag& flag) {
  std::vector<FileContentSearchResult> hits;
  auto file = core::open_regular_file_nonblocking_at(dirfd, at_name);
  if (!file) return {};
  const core::UniqueFd& fd = file->fd;
  const std::uint64_t size = file->size;
  std::uint64_t total = 0;
  // Set when a read came back short exactly at the size the file had when opened: that is its
  // end, and the read that would return nothing is saved. A file that grew meanwhile gives more
  // and goes on being read.
  bool at_end = false;
  LineMatcher matcher(needle, out_path, name, hits);
  Utf8Gate gate(fd.get(), hits);

  thread_local ReadBuffer buf;
  buf.clear();
  struct Trim {
    ~Trim() { buf.trim(4 * kReadChunk); }
  } trim;
  std::optional<LongLine> overlong;  // inside a line longer than kMaxLineBytes
  auto feed_long = [&](std::string_view data, bool ends) {
    // The line break and a "\r" before it are not part of the line.
    std::string_view line = data;
    if (ends && line.ends_with('\n')) line.remove_suffix(1);
    if (ends && data.ends_with('\n') && line.ends_with('\r')) line.remove_suffix(1);
    if (!matcher.full()) overlong->feed(line, ends);
  };
  // Hands on the overlong line's bytes read so far, up to a whole character. A "\r" at the end
  // may come right before the line break: it waits for the next read. False when the file is
  // not UTF-8 and its hits do not count.
  auto feed_long_part = [&] {
    std::size_t cut = utf8_cut(buf.view());
    if (cut > 0 && buf.view()[cut - 1] == '\r') --cut;
    feed_long(buf.view(0, cut), false);
    const bool text = gate.pass(buf.view(0, cut));
    buf.consume(cut);
    return text;
  };
  for (;;) {
    if (core::is_cancelled(flag)) return {};
    ssize_t n = 0;
    std::size_t want = kReadChunk;
    if (!at_end) {
      const std::uint64_t left = size > total ? size - total : 0;
      // Only a first read is made larger: later ones keep the pace at which an overlong line
      // is noticed.
      if (total == 0 && left < kWholeReadBytes) want = std::max<std::size_t>(kReadChunk, static_cast<std::size_t>(left) + 1);
      char* tail = buf.reserve_tail(want);
      n = ::read(fd.get(), tail, want);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN && core::clear_nonblocking(fd.get())) continue;
        return {};
      }
    }
    if (n == 0) {
      if (overlong)
        feed_long(buf.view(), true);
      else
        matcher.feed(buf.view(), true);
      if (!gate.pass(buf.view())) return {};
      break;
    }
    buf.grow(static_cast<std::size_t>(n));
    total += static_cast<std::uint64_t>(n);
    at_end = total == size && static_cast<std::size_t>(n) < want;
    // The rest of the file is then matched as one last region, unless it may hold a line too
    // long to match whole.
    if (at_end && !overlong && buf.size() <= kMaxLineBytes) continue;
    if (overlong) {
      std::size_t nl = buf.view().find('\n');
      if (nl == std::string_view::npos) {
        if (!feed_long_part()) return {};
        continue;
      }
      feed_long(buf.view(0, nl + 1), true);
      if (!gate.pass(buf.view(0, nl + 1))) return {};
      buf.consume(nl + 1);
      overlong.reset();
    }
    std::size_t last_nl = buf.view().rfind('\n');
    if (last_nl == std::string_view::npos) {
      if (buf.size() > kMaxLineBytes) {
        overlong.emplace(needle, out_path, name, matcher.count_long_line(), hits);
        if (!feed_long_part()) return {};
      }
      continue;
    }
    matcher.feed(buf.view(0, last_nl + 1));
    if (!gate.pass(buf.view(0, last_nl + 1))) return {};
    buf.consume(last_nl + 1);
  }
  return hits;
}

std::vector<FileContentSearchResult> match_document(const std::string& path, const std::string& out_path,
                                                    const std::string& name, const Needle& needle) {
  struct stat st {};
  std::uint64_t size = ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  if (size > kMaxDocumentBytes) return {};
  auto text = document_text(path);
  if (!text) return {};
  if (!core::is_valid_utf8(*text)) *text = core::to_valid_utf8(*text);
  auto hit = needle.find(*text);
  if (!hit) return {};
  return {excerpt_result(*text, *hit, out_path, name, 0)};
}

void append_result(std::string& out, const FileContentSearchResult& r) {
  out += "{\"path\":";
  core::append_json_string(out, r.path);
  out += ",\"name\":";
  core::append_json_string(out, r.name);
  out += ",\"line_number\":";
  out += std::to_string(r.line_number);
  out += ",\"line_content\":";
  core::append_json_string(out, r.line_content);
  out += ",\"match_start\":";
  out += std::to_string(r.match_start);
  out += ",\"match_end\":";
  out += std::to_string(r.match_end);
  out += '}';
}

// `path` is the file; `dirfd` and `at_name` name it for openat.
std::vector<FileContentSearchResult> match_file_content_at(const std::string& path, int dirfd, const char* at_name,
                                                           const Needle& needle, const core::CancelFlag& flag) {
  ContentKind kind = content_kind(path);
  if (kind == ContentKind::None) return {};
  auto last = core::last_component(path);
  std::string name = last ? path_text(*last) : std::string();
  std::string out_path = files::strip_verbatim_prefix(path);
  if (kind == ContentKind::PlainText) return match_plain_text(dirfd, at_name, out_path, name, needle, flag);
  return match_document(path, out_path, name, needle);
}

}  // namespace

std::vector<FileContentSearchResult> match_file_content(const std::string& path, const Needle& needle,
                                                        const core::CancelFlag& flag) {
  return match_file_content_at(path, AT_FDCWD, path.c_str(), needle, flag);
}

std::uint64_t content_search_root(const std::string& root, const Needle& needle, std::uint64_t max_depth,
                                  const SearchRoots& all, const core::CancelFlag& flag,
                                  std::optional<std::uint32_t> task_id, core::EventSink& events) {
  using Hits = std::vector<FileContentSearchResult>;
  EventBatch batch(events, "content-search-partial", task_id, "results", kContentBatch);
  std::uint64_t count = 0;
  run_with_channel<Hits>(
      [&](Channel<Hits>& channel) {
        parallel_file_walk_at(root, search_walk_options(all, root, max_depth), [&] { return core::is_cancelled(flag); },
                              [&](const std::string& path, int dirfd, const char* at_name) {
                                if (core::is_cancelled(flag)) return;
                                auto hits = match_file_content_at(path, dirfd, at_name, needle, flag);
                                if (!hits.empty()) channel.push(std::move(hits));
                              });
      },
      [&](Hits&& list) {
        for (const auto& r : list) append_result(batch.next_item(), r);
        batch.send_if_full();
        count += list.size();
        return !core::is_cancelled(flag);
      });
  // Also after a cancel: every counted result reaches the front end.
  batch.flush();
  return count;
}

ScanSummary search_file_content_job(const SearchRoots& roots, const std::string& pattern,
                                    std::optional<std::uint64_t> max_depth, const core::CancelFlag& flag,
                                    std::optional<std::uint32_t> task_id, core::EventSink& events) {
  const Needle needle(pattern);
  const std::uint64_t depth = max_depth.value_or(kDefaultSearchDepth);
  ScanSummary s;
  for (const auto& root : roots.roots) {
    s.total += content_search_root(root, needle, depth, roots, flag, task_id, events);
    if (core::is_cancelled(flag)) break;
  }
  s.cancelled = core::is_cancelled(flag);
  return s;
}

}  // namespace qv::scan

// One HTTP exchange of the download: the head of the final response (after redirects and
// interim replies), the body handed on, and the limits on waiting for either.
#include <algorithm>
#include <charconv>

#include "core/lifetime.hpp"
#include "index/model_download_internal.hpp"

namespace qv::index::download_detail {

namespace {

bool iequals_prefix(std::string_view line, std::string_view name) {
  if (line.size() < name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char a = line[i], b = name[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

}  // namespace

std::string_view trim_header(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<std::uint64_t> content_range_start(std::string_view v) {
  if (!v.starts_with("bytes ")) return std::nullopt;
  v.remove_prefix(6);
  auto dash = v.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  return parse_u64(trim_header(v.substr(0, dash)));
}

std::optional<std::uint64_t> unsatisfied_range_length(std::string_view v) {
  if (!v.starts_with("bytes */")) return std::nullopt;
  return parse_u64(trim_header(v.substr(8)));
}

std::size_t Exchange::header_cb(char* p, std::size_t size, std::size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  std::string_view line(p, size * n);
  if (line.starts_with("HTTP/")) {
    // A new response begins (after a redirect or an interim reply): forget the last one's head.
    x->in_head = true;
    x->has_location = false;
    x->content_length.reset();
    x->content_range.clear();
    x->etag.clear();
    auto sp = line.find(' ');
    x->status = 0;
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      std::from_chars(rest.data(), rest.data() + std::min<std::size_t>(rest.size(), 3), x->status);
    }
  } else if (trim_header(line).empty()) {
    bool followed = x->status / 100 == 1 || (x->status / 100 == 3 && x->has_location);
    if (!followed) {
      x->in_head = false;
      x->last_data = Clock::now();
      // The head is judged as soon as it is whole: a refusal whose body never comes is still
      // the refusal it says it is, not a stalled transfer.
      if (!x->head_handled) {
        x->head_handled = true;
        if (!x->on_head()) {
          x->abort = Abort::Decided;
          return 0;
        }
      }
    }
  } else if (iequals_prefix(line, "content-length:")) {
    x->content_length = parse_u64(trim_header(line.substr(15)));
  } else if (iequals_prefix(line, "content-range:")) {
    x->content_range = std::string(trim_header(line.substr(14)));
  } else if (iequals_prefix(line, "etag:")) {
    x->etag = std::string(trim_header(line.substr(5)));
  } else if (iequals_prefix(line, "location:")) {
    x->has_location = true;
  }
  return size * n;
}

std::size_t Exchange::write_cb(char* p, std::size_t size, std::size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  if (!x->head_handled) {
    x->head_handled = true;
    if (!x->on_head()) {
      x->abort = Abort::Decided;
      return 0;
    }
  }
  if (!x->on_data(p, size * n)) {
    x->abort = Abort::Decided;
    return 0;
  }
  x->last_data = Clock::now();
  return size * n;
}

int Exchange::progress_cb(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* x = static_cast<Exchange*>(user);
  // The partial file stays for the next run to resume.
  if (core::shutdown_requested()) return 1;
  auto now = Clock::now();
  if (x->in_head && !x->head_handled) {
    if (now - x->start > x->head_timeout) {
      x->abort = Abort::HeadTimeout;
      return 1;
    }
  } else if (now - x->last_data > x->stall_timeout) {
    x->abort = Abort::Stall;
    return 1;
  }
  return 0;
}

}  // namespace qv::index::download_detail

#pragma once
// What one fuzz input goes through, for each reader of outside input that needs no files of its
// own: shared by the libFuzzer targets and the test that replays the committed corpora and every
// kept crash input. A broken invariant aborts, so the fuzzer keeps the input that broke it.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "files/archives.hpp"
#include "files/listing_rules.hpp"
#include "files/testing.hpp"
#include "index/tokenizer.hpp"
#include "ipc/dispatcher.hpp"
#include "organize/scheme.hpp"
#include "platform/trash.hpp"
#include "shell/local_file.hpp"

namespace qv::fuzz {

inline void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "broken invariant: %s\n", what);
    std::abort();
  }
}

// The Range header of the asset route, against sizes from empty to the largest.
inline void range_one(std::string_view header) {
  for (std::uint64_t size : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{8}, std::uint64_t{1} << 40,
                             UINT64_MAX}) {
    bool unsatisfiable = false;
    auto r = shell::parse_range(header, size, unsatisfiable);
    if (r && !unsatisfiable) require(r->start <= r->end && r->end < size, "a satisfiable range lies inside the file");
  }
}

// The user's classification scheme text.
inline void scheme_one(std::string_view text) {
  auto cats = organize::parse_scheme_text(text);
  require(cats.size() <= organize::kMaxSchemeCategories, "at most twelve categories");
  for (const auto& c : cats) {
    require(!c.name.empty() && c.name != "." && c.name != "..", "a category name can name a folder");
    require(c.name.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos, "no separator or NUL in a name");
  }
  (void)organize::build_scheme_prototype_texts(cats);
  (void)organize::split_scheme_keywords(text);
}

// A .trashinfo file from any trash on the machine, and the Path value encoding.
inline void trashinfo_one(std::string_view text) {
  if (auto info = platform::parse_trashinfo(text)) {
    require(!info->path.empty() && info->path.find('\0') == std::string::npos, "a restore place with no NUL");
    require(info->path != ".." && !info->path.starts_with("../") && !info->path.ends_with("/..") &&
                info->path.find("/../") == std::string::npos,
            "no .. component in a restore place");
  }
  require(platform::trash_path_decode(platform::trash_path_encode(text)) == text, "Path encoding round-trips");
}

// A ZIP file extracted into a fresh folder: whatever its entry names say, nothing may appear
// beside that folder, and one extraction writes at most 64 MiB.
inline void zip_one(std::string_view data) {
  namespace fs = std::filesystem;
  // A plain array: it outlives every static destructor, so the exit handler may still read it.
  static char dir[] = "/tmp/qv-fuzz-zip-XXXXXX";
  [[maybe_unused]] static const bool ready = [] {
    require(::mkdtemp(dir) != nullptr, "a temporary folder");
    files::set_extract_byte_cap(std::uint64_t{64} << 20);
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(dir, ec);
    });
    return true;
  }();
  const fs::path base(dir);
  const fs::path box = base / "box", archive = base / "in.zip";
  fs::create_directories(box);
  std::ofstream(archive, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
  (void)files::decompress_archive(archive.string(), (box / "out").string());
  std::size_t beside = 0, in_box = 0;
  for (const auto& e : fs::directory_iterator(base)) beside += e.path() == box || e.path() == archive ? 0 : 1;
  for (const auto& e : fs::directory_iterator(box)) in_box += e.path().filename() == "out" ? 0 : 1;
  std::error_code ec;
  fs::remove_all(box, ec);
  fs::remove(archive, ec);
  require(beside == 0 && in_box == 0, "extraction wrote only inside its folder");
}

// A tokenizer.json (input starting with "{"), loaded and then used; any other input is text
// for a small fixed tokenizer.
inline constexpr std::string_view kSmallTokenizer = R"({"version":"1.0","added_tokens":[
 {"id":0,"content":"<s>","special":true},{"id":1,"content":"<pad>","special":true},
 {"id":2,"content":"</s>","special":true},{"id":3,"content":"<unk>","special":true},
 {"id":9,"content":"<mask>","lstrip":true,"special":true}],
 "normalizer":{"type":"Sequence","normalizers":[{"type":"Replace","pattern":{"Regex":" {2,}"},"content":" "},
  {"type":"Strip","strip_left":true,"strip_right":true}]},
 "pre_tokenizer":{"type":"Metaspace","replacement":"\u2581","prepend_scheme":"always","split":true},
 "post_processor":{"type":"TemplateProcessing","single":[{"SpecialToken":{"id":"<s>","type_id":0}},
  {"Sequence":{"id":"A","type_id":0}},{"SpecialToken":{"id":"</s>","type_id":0}}],
  "special_tokens":{"<s>":{"id":"<s>","ids":[0]},"</s>":{"id":"</s>","ids":[2]}}},
 "model":{"type":"Unigram","unk_id":3,"byte_fallback":true,"vocab":[["<s>",0],["<pad>",0],["</s>",0],["<unk>",0],
  ["\u2581",-2],["a",-3],["\u2581the",-1.5],["s",-3.5],["\u6587",-4],["<mask>",0],
  ["<0x00>",-9],["<0x41>",-9],["<0xE6>",-9],["<0xFF>",-9]]}})";

inline void tokenizer_one(std::string_view data) {
  static const std::shared_ptr<const index::Tokenizer> small = [] {
    auto t = index::Tokenizer::from_json(kSmallTokenizer);
    require(t.has_value(), "the fixed tokenizer loads");
    return *t;
  }();
  if (!data.empty() && data.front() == '{') {
    auto t = index::Tokenizer::from_json(data);
    if (!t) return;
    for (std::string_view text : {std::string_view("the quick brown fox"), std::string_view(""),
                                  std::string_view("文件 \xff\xfe <mask> x")})
      (void)(*t)->encode(text, true);
    return;
  }
  auto enc = small->encode(data, true);
  (void)enc;
  (void)small->encode(data, false);
}

// The command argument reader: the first line names one of the commands below, the rest is the
// arguments object as the page sends it. The bodies read every argument through its accessor.
class NullSink : public core::EventSink {
 public:
  void emit_raw(std::string_view, std::string) noexcept override {}
};

inline ipc::Dispatcher& args_dispatcher() {
  using ipc::ArgType;
  static NullSink sink;
  static ipc::Dispatcher d = [] {
    ipc::Dispatcher d(sink);
    auto body = [](const ipc::Args& a, ipc::CallContext&) -> ipc::CommandResult {
      (void)a.opt_text("text");
      (void)a.opt_u32("n");
      (void)a.opt_u64("big");
      (void)a.opt_bool("flag");
      (void)a.opt_text_list("names");
      if (!a.raw("options").is_null()) (void)files::read_sort_options(a.raw("options"));
      return ipc::Reply::null();
    };
    auto add = [&](std::string name, std::vector<ipc::ArgSpec> specs) {
      d.add({std::move(name), ipc::Mode::Sync, std::move(specs), false, false, body});
    };
    add("texts", {{"path", ArgType::Text}, {"names", ArgType::TextList}, {"text", ArgType::OptText}});
    add("numbers", {{"n", ArgType::U32}, {"big", ArgType::OptU64}, {"flag", ArgType::OptBool}});
    add("optional", {{"n", ArgType::OptU32}, {"names", ArgType::OptTextList}});
    add("entries", {{"entries", ArgType::FileEntryList}, {"options", ArgType::SortOptions, files::check_sort_options}});
    add("listed", {{"files", ArgType::ListedFileList}});
    return d;
  }();
  return d;
}

inline void command_args_one(std::string_view data) {
  auto nl = data.find('\n');
  std::string_view name = data.substr(0, nl);
  std::string_view args = nl == std::string_view::npos ? std::string_view("{}") : data.substr(nl + 1);
  int replies = 0;
  args_dispatcher().dispatch_or_reject(name, args, [&](bool, std::string) { ++replies; });
  require(replies == 1, "every call is answered exactly once");
}

}  // namespace qv::fuzz

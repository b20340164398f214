// Throughput of the Office/OFD/XPS text reader: MB of document files per second, one thread
// and all cores, on a generated corpus (default 600 documents: docx, xlsx, pptx, some stored
// with zstd or xz).  Usage: bench_text_extract [files] [rounds]
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "doc_fixtures.hpp"
#include "text/doc_kind.hpp"
#include "text/zip_text.hpp"

namespace fs = std::filesystem;
namespace fx = qv::fixtures;

namespace {

// Writes a seeded corpus of generated documents to a temporary directory, then in each round
// extracts the text of all files twice: on the calling thread, and through a TBB parallel loop.
// Both loops share one extraction step that adds to atomic counters, and the fastest run of each
// kind is kept. The corpus object owns the directory and deletes it when main returns. The exit
// status is 0 only if the best single-thread run got a result from every file.
struct Corpus {
  fs::path dir;
  std::vector<fs::path> files;
  // Total size of the files as written, so MB/s measures document bytes and not extracted text.
  std::uint64_t bytes = 0;
  ~Corpus() {
    // With an error code, a failed removal doesn't throw out of the destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

std::string words(std::mt19937& rng, int n) {
  static const char* vocab[] = {"quarterly", "revenue", "report", "project", "meeting", "budget", "customer",
                                "analysis", "summary", "forecast", "team", "market", "product", "review",
                                "\xE6\x8A\xA5\xE5\x91\x8A", "\xE9\xA1\xB9\xE7\x9B\xAE", "Bericht", "donn\xC3\xA9" "es",
                                "plan", "risk", "schedule", "delivery", "quality", "&", "<", "2024", "Q3"};
  // The distribution includes its upper bound, hence the - 1.
  std::uniform_int_distribution<std::size_t> pick(0, std::size(vocab) - 1);
  std::string s;
  for (int i = 0; i < n; ++i) {
    if (i) s.push_back(' ');
    s += vocab[pick(rng)];
  }
  return s;
}

void make_corpus(Corpus& c, int count) {
  c.dir = fs::temp_directory_path() / ("qv-bench-text-" + std::to_string(::getpid()));
  fs::create_directories(c.dir);
  // A fixed seed repeats the same choices for the same count.
  std::mt19937 rng(20240901);
  std::uniform_int_distribution<int> small(3, 40), paras(5, 120), wordsn(20, 120);
  for (int i = 0; i < count; ++i) {
    // In every 20 files, number 0 uses zstd, number 1 xz and the other 18 deflate. As 3 and 20
    // share no factor, each document type meets each method within 60 files.
    fx::ZipMethod m = i % 20 == 0 ? fx::ZipMethod::Zstd : i % 20 == 1 ? fx::ZipMethod::Xz : fx::ZipMethod::Deflate;
    std::string bytes, name;
    switch (i % 3) {
      case 0: {
        std::vector<std::string> p;
        // The count is drawn once, in the loop's initializer; the loops below do the same.
        for (int k = paras(rng); k > 0; --k) p.push_back(words(rng, wordsn(rng)));
        bytes = fx::make_docx(p, words(rng, 4), words(rng, 3), m);
        name = "doc" + std::to_string(i) + ".docx";
        break;
      }
      case 1: {
        std::vector<std::string> shared;
        for (int k = paras(rng) * 4; k > 0; --k) shared.push_back(words(rng, 3));
        std::vector<std::vector<std::string>> sheets;
        // Integer division turns 3..40 into 0..5, so a book has 1 to 6 sheets.
        for (int s = small(rng) / 8 + 1; s > 0; --s) {
          std::vector<std::string> v;
          for (int k = paras(rng) * 3; k > 0; --k) v.push_back(std::to_string(rng() % 100000));
          sheets.push_back(std::move(v));
        }
        bytes = fx::make_xlsx(shared, sheets, m);
        name = "book" + std::to_string(i) + ".xlsx";
        break;
      }
      default: {
        std::vector<std::string> slides;
        for (int k = small(rng); k > 0; --k) slides.push_back(words(rng, wordsn(rng)));
        bytes = fx::make_pptx(slides, m);
        name = "deck" + std::to_string(i) + ".pptx";
      }
    }
    fs::path p = c.dir / name;
    // The temporary stream closes at the end of this statement, so the file is complete before it
    // is read.
    std::ofstream(p, std::ios::binary) << bytes;
    c.files.push_back(p);
    c.bytes += bytes.size();
  }
}

struct Run {
  double seconds;
  std::uint64_t text_bytes;
  std::size_t with_text;
};

template <class Loop>
Run timed(Loop loop) {
  // Atomic because the parallel loop adds to both from several threads.
  std::atomic<std::uint64_t> text{0};
  std::atomic<std::size_t> with{0};
  auto t0 = std::chrono::steady_clock::now();
  loop(text, with);
  auto t1 = std::chrono::steady_clock::now();
  return {std::chrono::duration<double>(t1 - t0).count(), text.load(), with.load()};
}

void extract_one(const fs::path& p, std::atomic<std::uint64_t>& text, std::atomic<std::size_t>& with) {
  // A file that yields no result adds to neither counter, which shows up in the exit status.
  if (auto t = qv::text::extract_zip_xml_text(p, qv::text::document_kind(p))) {
    text += t->size();
    ++with;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that isn't a number, which is raised to 1 here.
  const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 600;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  Corpus c;
  make_corpus(c, count);
  const double mb = static_cast<double>(c.bytes) / 1e6;
  std::printf("corpus: %zu Office documents, %.1f MB (docx, xlsx, pptx; 1 in 10 zstd or xz)\n", c.files.size(), mb);
  // The count may be reported as 0 when unknown. It only labels the output; TBB picks its own
  // number of workers.
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());

  // Start values so large that the first round replaces them.
  Run best1{1e30, 0, 0}, bestn{1e30, 0, 0};
  for (int r = 0; r < rounds; ++r) {
    Run one = timed([&](auto& text, auto& with) {
      for (const auto& p : c.files) extract_one(p, text, with);
    });
    if (one.seconds < best1.seconds) best1 = one;
    Run all = timed([&](auto& text, auto& with) {
      tbb::parallel_for(std::size_t{0}, c.files.size(), [&](std::size_t i) { extract_one(c.files[i], text, with); });
    });
    if (all.seconds < bestn.seconds) bestn = all;
  }
  std::printf("1 thread : %8.1f MB/s  %7.0f docs/s  (%zu with text, %.1f MB of text)\n", mb / best1.seconds,
              c.files.size() / best1.seconds, best1.with_text, best1.text_bytes / 1e6);
  std::printf("%u threads: %8.1f MB/s  %7.0f docs/s  (best of %d rounds)\n", threads, mb / bestn.seconds,
              c.files.size() / bestn.seconds, rounds);
  // Only the single-thread run decides the status.
  return best1.with_text == c.files.size() ? 0 : 1;
}

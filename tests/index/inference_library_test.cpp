#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "index/embed_fixtures.hpp"
#include "index/embedder.hpp"
#include "index/inference_library.hpp"

namespace qv::index {
namespace {
namespace fs = std::filesystem;

fs::path program() { return fs::read_symlink("/proc/self/exe"); }

TEST(InferenceLibrary, PresentValuesAreLeftAlone) {
  for (const char* value : {"/nonexistent/libonnxruntime.so.1", ""}) {
    ::setenv("ORT_DYLIB_PATH", value, 1);
    ensure_ort_dylib_path();
    EXPECT_STREQ(::getenv("ORT_DYLIB_PATH"), value);
  }
}

TEST(InferenceLibrary, AbsentOrUndecodableValueGetsTheLibraryBesideTheProgram) {
  const std::string beside = (program().parent_path() / "libonnxruntime.so.1").string();
  ::unsetenv("ORT_DYLIB_PATH");
  init_inference_library_path();
  ASSERT_NE(::getenv("ORT_DYLIB_PATH"), nullptr);
  EXPECT_EQ(std::string(::getenv("ORT_DYLIB_PATH")), beside);
  ::setenv("ORT_DYLIB_PATH", "/opt/\xFF\xFE/libonnxruntime.so.1", 1);
  ensure_ort_dylib_path();
  EXPECT_EQ(std::string(::getenv("ORT_DYLIB_PATH")), beside);
}

// The search order needs a program folder without the library, so these cases run a copy of this
// test program from a temporary folder; the copy runs InferenceLibraryChild with the expected
// answer in QV_EXPECT_LIBRARY.
int run_copy(const fs::path& copy, const fs::path& cwd, const std::string& expect) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(cwd.c_str()) != 0) ::_exit(120);
    ::setenv("QV_EXPECT_LIBRARY", expect.c_str(), 1);
    ::unsetenv("ORT_DYLIB_PATH");
    ::execl(copy.c_str(), copy.c_str(), "--gtest_filter=InferenceLibraryChild.*", static_cast<char*>(nullptr));
    ::_exit(121);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

TEST(InferenceLibrary, SearchOrder) {
  test::TempDir dir;
  fs::path bin = dir / "bin", work = dir / "work";
  fs::create_directories(bin);
  fs::create_directories(work);
  fs::path copy = bin / "program";
  fs::copy_file(program(), copy);
  fs::permissions(copy, fs::perms::owner_all);

  // Nothing anywhere: the variable stays unset and the open reports the missing library.
  EXPECT_EQ(run_copy(copy, work, "none"), 0);
  // A library in the working folder is never picked up.
  test::write_file(work / "libonnxruntime.so.1", "");
  EXPECT_EQ(run_copy(copy, work, "none"), 0);
  // Anything under the name counts, even a folder, and the program's subfolder comes first.
  fs::create_directories(bin / "onnxruntime" / "libonnxruntime.so.1");
  EXPECT_EQ(run_copy(copy, work, (bin / "onnxruntime" / "libonnxruntime.so.1").string()), 0);
  // Beside the program beats its subfolder.
  test::write_file(bin / "libonnxruntime.so.1", "");
  EXPECT_EQ(run_copy(copy, work, (bin / "libonnxruntime.so.1").string()), 0);
}

TEST(InferenceLibraryChild, FindsWhatTheParentExpects) {
  const char* expect = ::getenv("QV_EXPECT_LIBRARY");
  if (expect == nullptr) GTEST_SKIP() << "runs only as a copy started by InferenceLibrary.SearchOrder";
  auto found = find_onnxruntime_library();
  ensure_ort_dylib_path();
  if (std::string(expect) == "none") {
    EXPECT_FALSE(found.has_value());
    EXPECT_EQ(::getenv("ORT_DYLIB_PATH"), nullptr);
    auto r = load_shared_model("model.onnx", "tokenizer.json");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message,
              "ONNX Runtime library not found, AI semantic indexing is unavailable. Please place "
              "libonnxruntime.so.1 next to the app executable, or set the ORT_DYLIB_PATH environment variable to "
              "point to the file.");
  } else {
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->string(), expect);
    EXPECT_STREQ(::getenv("ORT_DYLIB_PATH"), expect);
  }
}

}  // namespace
}  // namespace qv::index

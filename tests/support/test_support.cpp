#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

#include "index/index_build.hpp"
#include "index/startup.hpp"

namespace qv::test {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qvtest-XXXXXX").string();
  char* p = mkdtemp(tmpl.data());
  if (p == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = std::filesystem::canonical(p);
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; make them writable so removal succeeds.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& p, std::string_view content) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

CommandHarness::CommandHarness() : state(index::load_vector_index_state()) {
  dispatcher.set_state(state.get());
  ipc::register_all_commands(dispatcher);
}

// Index builds run on threads of their own and emit into this harness's sink.
CommandHarness::~CommandHarness() { index::wait_for_index_builds(); }

ipc::Dispatcher::Outcome CommandHarness::call(std::string_view name, const core::json& args) {
  return dispatcher.call(name, core::dump_compact(args));
}

core::json CommandHarness::ok(std::string_view name, const core::json& args) {
  auto out = call(name, args);
  EXPECT_TRUE(out.ok) << name << " failed: " << out.text;
  if (!out.ok) return nullptr;
  return core::json::parse(out.text);
}

std::string CommandHarness::err(std::string_view name, const core::json& args) {
  auto out = call(name, args);
  EXPECT_FALSE(out.ok) << name << " succeeded: " << out.text;
  return out.text;
}

}  // namespace qv::test

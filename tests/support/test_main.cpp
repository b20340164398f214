// Every test process gets a fresh HOME of its own, so no test reads or writes the real one.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "support/test_support.hpp"

int main(int argc, char** argv) {
  // A child a test started keeps that test's HOME.
  qv::test::run_child_if_asked();
  std::string tmpl = (std::filesystem::temp_directory_path() / "qvhome-XXXXXX").string();
  std::string home;
  if (char* p = mkdtemp(tmpl.data())) home = p;
  setenv("HOME", home.c_str(), 1);
  unsetenv("USERPROFILE");
  unsetenv("XDG_DATA_HOME");
  unsetenv("XDG_CONFIG_HOME");
  testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  std::error_code ec;
  if (!home.empty()) std::filesystem::remove_all(home, ec);
  return rc;
}

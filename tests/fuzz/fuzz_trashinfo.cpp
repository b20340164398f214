/*
 * Passes each libFuzzer input to trashinfo_one, which aborts on broken invariants.
 */
#include <cstddef>
#include <cstdint>

#include "fuzz_entry.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qv::fuzz::trashinfo_one({reinterpret_cast<const char*>(data), size});
  return 0;
}

/*
 * Passes each libFuzzer input to http_one, whose host persists between inputs.
 */
#include <cstddef>
#include <cstdint>

#include "fuzz_http.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qv::fuzz::http_one({reinterpret_cast<const char*>(data), size});
  return 0;
}

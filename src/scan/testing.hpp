#pragma once
// Test hooks of scan. The program never calls them: a module's hooks are declared in its own
// testing.hpp, which only tests, benches and the .cpp files that define the hooks include.
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qv::scan {

// Turns the eight-lane AVX2 path of BLAKE3 on or off (tests hash both ways); false when the
// processor lacks AVX2.
bool blake3_use_simd(bool on);

// The mount points of the machine's volumes in listing order; none when they cannot be read.
using VolumeLister = std::function<std::optional<std::vector<std::string>>()>;
// Replaces the machine's volume list (by default the volumes that the drive list shows) that a
// "machine" search walks. An empty function restores it.
void set_volume_lister(VolumeLister lister);

}  // namespace qv::scan

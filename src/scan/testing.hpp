#pragma once
// Test hooks of scan. The program never calls them: a module's hooks are declared in its own
// testing.hpp, which only tests, benches and the .cpp files that define the hooks include.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qv::scan {

// Chooses how many chunks BLAKE3 compresses side by side: 1, 8 (AVX2) or 16 (AVX-512), so that
// tests hash every way; false when the processor lacks the instructions.
bool blake3_use_lanes(std::size_t lanes);

// The mount points of the machine's volumes in listing order; none when they cannot be read.
using VolumeLister = std::function<std::optional<std::vector<std::string>>()>;
// Replaces the machine's volume list (by default the volumes that the drive list shows) that a
// "machine" search walks. An empty function restores it.
void set_volume_lister(VolumeLister lister);

}  // namespace qv::scan

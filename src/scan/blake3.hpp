#pragma once
// BLAKE3 (unkeyed hash mode, any output length). Large updates hash whole subtrees in parallel
// on oneTBB; the digest does not depend on how the input is split into updates.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace qv::scan {

class Blake3 {
 public:
  Blake3();
  void update(std::span<const std::uint8_t> input);
  void update(std::string_view s) { update({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}); }
  // Extendable output from offset 0; the hasher can keep taking input afterwards.
  void finalize(std::span<std::uint8_t> out) const;
  std::array<std::uint8_t, 32> digest() const;

 private:
  using Cv = std::array<std::uint32_t, 8>;
  struct ChunkState {
    Cv cv;
    std::uint64_t counter = 0;
    std::array<std::uint8_t, 64> block{};
    std::uint8_t block_len = 0;
    std::uint8_t blocks_compressed = 0;
    std::size_t len() const { return 64u * blocks_compressed + block_len; }
  };
  struct Output;

  static Output chunk_output(const ChunkState& c);
  void merge_stack(std::uint64_t chunk_counter);
  void push_cv(const Cv& cv, std::uint64_t chunk_counter);

  ChunkState chunk_;
  std::vector<Cv> stack_;
};

}  // namespace qv::scan

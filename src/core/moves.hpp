#pragma once
// The program's own renames and moves of the user's items. What the program keeps by path (tags)
// must follow every item it moves, whichever command moved it, so the following happens here,
// in the moves themselves (core::move_into and rename_into), never in the commands.
//
// A batch carries what moved in bounded groups. Before each item moves, a note of it (its path,
// its file identity and where it goes) is added to a small record beside the follower's store,
// held locked while the batch runs; the record is emptied once a group has been carried. A
// process killed part-way leaves the record unlocked, and the next start carries what it shows
// had moved (follow_moves), so no kill loses the followed data of an item, moved or not.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/fd.hpp"

namespace qv::core {

// (old path, new path) of each item moved, as valid UTF-8 with doubled separators and "."
// parts removed.
using MovedPaths = std::vector<std::pair<std::string, std::string>>;

struct MoveFollower {
  // The folder for the records of batches under way; none while there is nothing to follow.
  std::function<std::optional<std::filesystem::path>()> record_dir;
  // Takes (old, new) pairs; an item's old path may meet the same pair again after a restart.
  std::function<Result<void>(const MovedPaths&)> carry;
};

// Sets the one follower of every move from now on, then carries what the records of batches
// that ended without finishing (a killed process) show had moved, and removes those records.
void follow_moves(MoveFollower follower);

// A run of moves whose following is carried in groups. One item's move is a batch of its own.
class MoveBatch {
 public:
  MoveBatch() = default;
  ~MoveBatch();  // carries what is left
  MoveBatch(const MoveBatch&) = delete;
  MoveBatch& operator=(const MoveBatch&) = delete;

  // Used by move_into and rename_into around the move itself.
  void before(const std::string& from, std::string_view dir, std::string_view name);
  void placed_copy(const std::string& from, const std::string& copy);
  void moved(const std::string& from, const std::string& to);

 private:
  void note(std::string_view record);
  void flush();

  bool started_ = false;
  UniqueFd record_;
  std::filesystem::path record_path_;
  MovedPaths pending_;
  std::size_t done_ = 0;
};

// Renames an item to `to` as rename_noreplace does (never over an existing item), following it.
Result<void> rename_into(const std::string& from, const std::string& to, MoveBatch* batch = nullptr);

}  // namespace qv::core

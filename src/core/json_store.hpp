#pragma once
// A small JSON file rewritten whole on each change (tags, trash journal, index roots).
// Load-change-save runs under one lock that also holds across processes; saves go through a
// temporary file, fsync and rename, so a crash leaves either the old or the new file; a file
// that does not parse is moved aside before the first rewrite instead of being overwritten.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/json.hpp"

namespace qv::core {

class JsonStore {
 public:
  // Whether a parsed document has the store's shape. A document that does not is handled like
  // one that does not parse: it loads as null and is moved aside before the first rewrite.
  using Fits = std::function<bool(const ojson& doc)>;

  // `indent` < 0 writes compact JSON.
  explicit JsonStore(std::filesystem::path file, int indent = 2, Fits fits = {});

  // The current document: null when the file is missing, cannot be read or does not parse
  // (never throws). Takes no lock and creates nothing.
  ojson load() const;

  // Runs `change` on the current document under the lock; when it returns true the document
  // is saved. A file that exists but cannot be opened or read refuses the change with its Io
  // error and stays as it is (only a missing file counts as empty). Otherwise the returned
  // error is the save's.
  Result<void> update(const std::function<bool(ojson& doc)>& change) const;

  // Replaces the document; refused like update() when the file cannot be read.
  Result<void> save(const ojson& doc) const;

  const std::filesystem::path& path() const { return file_; }

 private:
  struct Loaded {
    ojson doc;
    bool unparsable = false;
    int read_errno = 0;  // the file is there but could not be opened or read
  };
  Loaded read_unlocked() const;
  Result<void> refuse_unreadable(const Loaded& cur) const;
  Result<void> write_unlocked(const ojson& doc, bool move_aside_first, bool lock_held) const;

  std::filesystem::path file_;
  int indent_;
  Fits fits_;
};

// Writes `data` to `file` through a temporary file in the same folder, fsync and rename, then
// fsyncs the folder. Creates the folder with its parents.
Result<void> write_file_atomically(const std::filesystem::path& file, std::string_view data,
                                   const std::function<void()>& before_rename = {});

}  // namespace qv::core

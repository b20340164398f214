#pragma once

namespace qv::shell {

// Moves <home>/.corvant to <home>/.quorrelin when only the legacy folder exists. One rename,
// no retry; a failure is written to standard error with both paths and start-up goes on.
void migrate_legacy_data_dir();

}  // namespace qv::shell

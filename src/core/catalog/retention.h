// Pruning of local destinations after a successful run: old dated full points and the blobs no point needs
// any more, old changed-only history folders, old image archives. Nothing is deleted before everything that
// decides what to delete was read and checked.
#pragma once

#include <filesystem>

#include "util/json_io.h"

namespace halvane {

// Removes the set's dated full points that its retention settings no longer require, then the blobs that no
// remaining point and no mirror manifest references. `root` is the set folder. `current`: the mirror manifest a
// run has just written (and checked), which then stands for that file and for the point its "snapshot_id" names.
void prune_file_points(const std::filesystem::path& root, const ordered_json& set,
                       const ordered_json* current = nullptr);

// Removes old stamp-named version folders under `root`: the "history" folder of a set folder (with the
// matching history indexes), or, with `image`, the archive set folder of an image set.
void prune_versions(const std::filesystem::path& root, const ordered_json& set, bool image = false);

}  // namespace halvane

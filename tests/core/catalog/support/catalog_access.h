// The one seam through which tests reach the catalogue reader's private steps, named as the reader names them.
#pragma once

#include "core/catalog/local_catalog.h"

namespace halvane {

// Forwards calls to a catalogue held by reference and keeps no state of its own, so the catalogue
// must outlive it. The two static members need no catalogue at all, because they work purely on
// the entries or the path handed in.
struct LocalCatalogTestAccess {
    const LocalCatalog& catalog;

    std::filesystem::path _physical(std::string_view point_id) const { return catalog._physical(point_id); }
    ManifestEntries _manifest(std::string_view point_id) const { return catalog._manifest(point_id); }
    std::filesystem::path _source(std::string_view point_id, const ordered_json& entry) const {
        return catalog._source(point_id, entry);
    }
    static void _date(const std::filesystem::path& path, const ordered_json& entry) {
        LocalCatalog::_date(path, entry);
    }
    static ManifestEntries _validate_paths(const std::vector<ordered_json>& files,
                                           const std::vector<ordered_json>& directories) {
        return LocalCatalog::_validate_paths(files, directories);
    }
    ManifestEntries _selection(std::string_view point_id, const ordered_json& selections) const {
        return catalog._selection(point_id, selections);
    }
};

// Builds the wrapper in place for a single expression, as in seam(catalog)._manifest(id). Passing
// a temporary catalogue is fine inside that expression, but storing the result would leave a
// dangling reference.
inline LocalCatalogTestAccess seam(const LocalCatalog& catalog) { return {catalog}; }

}  // namespace halvane

// Universe ids and the per-universe vocabulary files: which manifest entries
// are vocabularies, and the checks each document passes before anything
// uses it. The checks hand back the parsed document itself.
#include "common.hpp"

namespace tmn::sync {

namespace {

const char* const REQUIRED_KEYS[] = {"era_id", "valid_universe_id", "rotations", "filtrations",
                                     "reductions", "features", "metadata"};

}  // namespace

py::str validate_universe_id(py::handle value) {
    Lib& l = lib();
    py::object text = value.is_none() ? py::object(py::str("")) : py::object(str_of(value));
    py::object trimmed = text.attr("strip")();
    if (PyUnicode_GET_LENGTH(trimmed.ptr()) == 0) fail(l.SyncError, py::str("valid_universe_id is required"));
    if (text_eq(trimmed, ".") || text_eq(trimmed, "..") || contains(trimmed, py::str("/")) ||
        contains(trimmed, py::str("\\")) || contains(trimmed, py::str(std::string(1, '\0'))))
        fail(l.SyncError, cat({"valid_universe_id must be a single safe path segment: ", quoted(value)}));
    return trimmed;
}

py::object universe_id_from_path(py::handle file_path) {
    py::str normalized;
    try {
        normalized = safe_relative_path(file_path);
    } catch (py::error_already_set& e) {
        if (e.matches(lib().ManifestError)) return py::none();
        throw;
    }
    py::list parts = normalized.attr("split")("/");
    if (py::len(parts) != 3 || !text_eq(parts[0], "features") || !text_eq(parts[2], "vocabulary.json"))
        return py::none();
    return validate_universe_id(parts[1]);
}

py::list vocabulary_paths(py::handle manifest) {
    py::list keep;
    for (py::handle key : A(manifest, "files"))
        if (!universe_id_from_path(key).is_none()) keep.append(key);
    if (PyList_Sort(keep.ptr()) < 0) throw py::error_already_set();
    return keep;
}

py::object validate_vocabulary_data(py::object vocabulary, py::handle era, py::handle uid) {
    Lib& l = lib();
    if (!is_mapping(vocabulary)) fail(l.SyncError, py::str("vocabulary.json must contain a JSON object"));
    py::list missing;
    for (const char* key : REQUIRED_KEYS)
        if (!contains(vocabulary, py::str(key))) missing.append(py::str(key));
    if (py::len(missing) > 0) {
        if (PyList_Sort(missing.ptr()) < 0) throw py::error_already_set();
        fail(l.SyncError, cat({"vocabulary.json missing required keys: ", missing}));
    }
    py::object doc_era = vocabulary[py::str("era_id")];
    // Numbers of the same value match (7 and 7.0, true as 1); text never does.
    bool era_ok = !PyUnicode_Check(doc_era.ptr()) && (PyLong_Check(doc_era.ptr()) || PyFloat_Check(doc_era.ptr())) &&
                  eq(doc_era, era);
    if (!era_ok)
        fail(l.EraError, cat({"vocabulary.json era_id=", doc_era, " does not match manifest era_id=", era}));
    py::object metadata = vocabulary[py::str("metadata")];
    if (!is_mapping(metadata)) fail(l.SyncError, py::str("vocabulary.json metadata must be an object"));
    py::object top = vocabulary[py::str("valid_universe_id")];
    py::str expected = validate_universe_id(uid.is_none() ? py::handle(top) : uid);
    if (!PyUnicode_Check(top.ptr()) || !eq(top, expected))
        fail(l.SyncError, cat({"vocabulary.json valid_universe_id does not match manifest path ", quoted(expected)}));
    py::object meta_uid = get(metadata, "valid_universe_id");
    if (!PyUnicode_Check(meta_uid.ptr()) || !eq(meta_uid, expected))
        fail(l.SyncError,
             cat({"vocabulary.json metadata.valid_universe_id does not match manifest path ", quoted(expected)}));
    return vocabulary;
}

py::object validate_vocabulary_bytes(py::handle data, py::handle era, py::handle uid) {
    Lib& l = lib();
    py::object parsed;
    try {
        parsed = l.json.attr("loads")(data.attr("decode")("utf-8"));
    } catch (py::error_already_set& e) {
        if (!ordinary(e)) throw;
        fail_from(l.SyncError, cat({"vocabulary.json is not valid JSON: ", e.value()}), e);
    }
    return validate_vocabulary_data(parsed, era, uid);
}

py::object validate_vocabulary_file(py::handle path, py::handle era, py::handle uid) {
    Lib& l = lib();
    if (!exists(path)) fail(l.SyncError, py::str("vocabulary.json is missing"));
    py::object data;
    try {
        data = read_whole(path, false);
    } catch (py::error_already_set& e) {
        if (!ordinary(e)) throw;
        fail_from(l.SyncError, cat({"vocabulary.json is not readable: ", e.value()}), e);
    }
    return validate_vocabulary_bytes(data, era, uid);
}

py::dict validate_manifest_vocabularies(py::handle data_dir, py::handle manifest) {
    py::dict result;
    py::list paths = vocabulary_paths(manifest);
    if (py::len(paths) == 0) fail(lib().SyncError, py::str("manifest is missing per-universe vocabulary.json entries"));
    for (py::handle path : paths) {
        py::object uid = universe_id_from_path(path);
        py::str local = local_path(data_dir, path);
        py::object era = to_int(A(manifest, "era_id"));
        result[uid] = validate_vocabulary_file(local, era, uid);
    }
    return result;
}

py::object first_vocabulary_metadata(py::handle vocabularies) {
    if (!is_mapping(vocabularies)) return py::dict();
    for (py::handle value : vocabularies.attr("values")()) {
        if (!is_mapping(value)) continue;
        py::object metadata = get(value, "metadata", py::dict());
        if (is_mapping(metadata)) return metadata;
    }
    return py::dict();
}

}  // namespace tmn::sync

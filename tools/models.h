// Models by name for whisper-inf: the catalogue (tools/models.json, built in,
// and the user's file named by WHISPER_INF_MODEL_CATALOG over it), the cache
// folder and the verified download (docs/models.md).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct model_entry {
    std::string name;
    std::string file;  // the name in the cache
    std::string url;   // absolute, or relative to the endpoint
    std::string sha1;  // lower-case hex, or empty
    std::string sha256;
    std::int64_t size = -1;  // bytes, -1 when not given
    std::string disk;        // the approximate size, for people
};

// The entries, the user's after (and in place of) the built-in ones of the
// same name. False after saying why the user's file can't be used.
bool read_catalog(std::vector<model_entry>& entries);

// The cache folder: WHISPER_INF_MODELS, else the platform's cache folder.
std::string model_cache_folder();

// The path of the named model in the cache, downloaded and verified first
// when it is not there; empty after saying why and what to do. `progress`
// false keeps a download quiet.
std::string fetch_model(const std::vector<model_entry>& entries, const std::string& name, bool progress);

// Prints the catalogue, the cached models marked. Returns the exit status.
int list_models(const std::vector<model_entry>& entries);

// Whether `name` is the catalogue's (for -m NAME, when no such file exists).
bool is_model_name(const std::vector<model_entry>& entries, const std::string& name);

// The model file for -m: the path given when a file is there (an existing
// file always wins), else the catalogue's model of that name, fetched first,
// else the path as given (for the library to refuse). Empty after saying why
// the catalogue or the download failed.
std::string model_file(const std::string& model, bool progress);

// The exports against the engine double. The library binds once per process,
// so every test here runs in a process of its own (one CTest test each) and
// starts from the unbound state.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "include/whisper_inf.h"
#include "tests/engine_double/double_client.h"

#if !defined(_WIN32)
#    include <dlfcn.h>
#endif

namespace {

// Every line the library writes to stderr starts with this prefix, and each expected log below is
// built from it, so a changed prefix fails every comparison.
const std::string log_prefix = "[whisper_inf] ";
// The file name that the "Loaded:" lines report when the engine comes from the variant folder a
// test has changed into.
const std::string local_name = engine_library_names[CURRENT_DIRECTORY_CANDIDATE];
// A first successful binding writes these two lines. Later loads in the same process write only
// the model lines, as the first test shows.
const std::string bound_here = log_prefix + "Loaded: " + local_name + "\n" + log_prefix +
                               "Library loaded successfully\n";

// The capture is dropped unchecked on return, so a setup load's lines stay out of the log that a
// later capture compares.
int load_quietly(const char* path) {
    stderr_capture quiet;
    return whisper_inf_load(path);
}

// use_variant returns the double's counters. The second load writes no binding lines, and init
// runs twice while free runs once, so the engine is bound only once and each later load just swaps
// the model.
TEST(Binding, FirstLoadBindsAndLaterLoadsOnlyReplaceTheModel) {
    engine_double_script* script = use_variant("complete");
    ASSERT_NE(script, nullptr);

    stderr_capture first;
    EXPECT_EQ(whisper_inf_load("first.bin"), 0);
    EXPECT_EQ(first.finish(), bound_here + log_prefix + "Loading model: first.bin\n" + log_prefix +
                                  "Model loaded successfully\n");

    stderr_capture second;
    EXPECT_EQ(whisper_inf_load("second.bin"), 0);
    EXPECT_EQ(second.finish(), log_prefix + "Loading model: second.bin\n" + log_prefix +
                                   "Model loaded successfully\n");
    EXPECT_EQ(script->init_calls, 2);
    EXPECT_EQ(script->free_calls, 1) << "the first model is released before the second loads";
}

// Each parameter names one engine entry point, and its "missing_" variant folder holds an engine
// that lacks only that symbol.
class MissingSymbol : public testing::TestWithParam<const char*> {};

// Both attempts fail with -1 and write the same two lines, and the library is unloaded after each.
// A refusal is therefore not remembered: the second load tries to bind from scratch and is refused
// for the same reason.
TEST_P(MissingSymbol, RefusesTheEngineAndRetriesOnTheNextLoad) {
    const std::string name = GetParam();
    ASSERT_TRUE(change_directory(variant_dir(std::string("missing_") + name)));
    const std::string expected = log_prefix + "Loaded: " + local_name + "\n" + log_prefix +
                                 "Missing symbol: " + name + "\n";
    for (int attempt = 0; attempt < 2; ++attempt) {
        stderr_capture log;
        EXPECT_EQ(whisper_inf_load("model.bin"), -1);
        EXPECT_EQ(log.finish(), expected) << "attempt " << attempt;
        EXPECT_FALSE(library_is_loaded(variant_file(std::string("missing_") + name)))
            << "a refused engine is released";
    }
}

// These twelve names are the entry points the binding looks up. Each missing one is expected to
// make the load fail.
INSTANTIATE_TEST_SUITE_P(EveryEntryPoint, MissingSymbol,
                         testing::Values("whisper_init_from_file", "whisper_free",
                                         "whisper_full_default_params", "whisper_full",
                                         "whisper_full_n_segments", "whisper_full_get_segment_t0",
                                         "whisper_full_get_segment_t1",
                                         "whisper_full_get_segment_text", "whisper_full_lang_id",
                                         "whisper_lang_str", "whisper_lang_id",
                                         "whisper_print_timings"));

// The "none" folder has no engine, so both attempts log the load failure.
TEST(Binding, NoEngineLibraryLeavesEverythingUnbound) {
    ASSERT_TRUE(change_directory(variant_dir("none")));
    for (int attempt = 0; attempt < 2; ++attempt) {
        stderr_capture log;
        EXPECT_EQ(whisper_inf_load("model.bin"), -1);
        EXPECT_EQ(log.finish(), log_prefix + "Failed to load whisper library: LoadLibrary failed\n");
    }
    // Even unbound, unload still writes its line, and transcribing returns null with "No model
    // loaded" rather than calling into an engine.
    stderr_capture log;
    whisper_inf_unload();
    const float samples[4] = {};
    EXPECT_EQ(whisper_inf_transcribe_pcm(samples, 4, "en", 0, 0), nullptr);
    EXPECT_EQ(log.finish(), log_prefix + "Model unloaded\n" + log_prefix + "No model loaded\n");
}

// A null path is rejected before binding, so the complete engine in this folder is never opened.
TEST(Binding, NullModelPathBindsNothing) {
    ASSERT_TRUE(change_directory(variant_dir("complete")));
    stderr_capture log;
    EXPECT_EQ(whisper_inf_load(nullptr), -1);
    EXPECT_EQ(log.finish(), log_prefix + "model_path is NULL\n");
    EXPECT_FALSE(library_is_loaded(variant_file("complete")));
}

// The two lines each successful model load writes once the engine is bound.
const std::string model_loaded = log_prefix + "Loading model: model.bin\n" + log_prefix +
                                 "Model loaded successfully\n";

// This variant reports the version the library was built for, so binding goes ahead as usual.
TEST(Binding, EngineTellingTheBuiltVersionIsBound) {
    ASSERT_TRUE(change_directory(variant_dir("version_same")));
    stderr_capture log;
    EXPECT_EQ(whisper_inf_load("model.bin"), 0);
    EXPECT_EQ(log.finish(), bound_here + model_loaded);
}

// This variant reports 0.0.0. The expected line joins the build's version macro by string-literal
// concatenation. After the refusal the engine must be unloaded.
TEST(Binding, EngineTellingAnotherVersionIsRefusedAndReleased) {
    ASSERT_TRUE(change_directory(variant_dir("version_other")));
    stderr_capture log;
    EXPECT_EQ(whisper_inf_load("model.bin"), -1);
    EXPECT_EQ(log.finish(), log_prefix + "Loaded: " + local_name + "\n" + log_prefix +
                                "Engine version mismatch: built for " WHISPER_INF_ENGINE_VERSION
                                ", found 0.0.0\n");
    EXPECT_FALSE(library_is_loaded(variant_file("version_other")));
}

// An engine that keeps its backends as plugins beside it has them loaded
// from its folder, once, and is refused when that gives no device: such an
// engine (and the double) aborts the process on a model load.
const std::string plugin_engine = "backend_loader";

// This helper uses EXPECT rather than ASSERT because gtest's ASSERT macros can only be used in
// functions that return void.
ggml_double_script* plugin_engine_ggml() {
    EXPECT_TRUE(change_directory(variant_dir(plugin_engine)));
    return ggml_double(variant_dir(plugin_engine) + "/" + GGML_DOUBLE_FILE);
}

// Another ggml under the stock name, loaded by the host first and, where the
// platform has the notion, made global, so that it comes first in every
// later library's symbol lookups unless that library binds its own first.
// Sanitizer builds can't bind privately; there the copy stays private.
ggml_double_script* host_global_ggml() {
#if defined(_WIN32) || defined(WHISPER_INF_SANITIZED)
    // Here the stock copy is opened through the same helper used for the engine's own ggml.
    return ggml_double(STOCK_GGML_PATH);
#else
    // RTLD_GLOBAL adds this copy's symbols to the global scope used by every library loaded
    // afterwards. RTLD_NOW resolves them all immediately.
    void* library = dlopen(STOCK_GGML_PATH, RTLD_NOW | RTLD_GLOBAL);
    // The counters are fetched through this copy's own exported getter, so they belong to this
    // instance and not to the engine's ggml.
    void* get = library != nullptr ? dlsym(library, "ggml_double_script_get") : nullptr;
    return get != nullptr ? reinterpret_cast<ggml_double_script* (*)()>(get)() : nullptr;
#endif
}

// The stock copy is opened first, so its symbols are already global when the engine binds.
TEST(Backends, LoadedOnceFromTheEngineFolderLeavingAnotherGgmlAlone) {
    ggml_double_script* stock = host_global_ggml();
    ggml_double_script* ggml = plugin_engine_ggml();
    ASSERT_NE(stock, nullptr);
    ASSERT_NE(ggml, nullptr);
    stderr_capture log;
    EXPECT_EQ(whisper_inf_load("model.bin"), 0);
    EXPECT_EQ(whisper_inf_load("model.bin"), 0);
    // Two successful model loads produce a single binding and load the backends only once.
    EXPECT_EQ(log.finish(), bound_here + model_loaded + model_loaded);
    EXPECT_EQ(ggml->load_calls, 1);
    // The folder string is UTF-8, hence u8path. equivalent compares the files themselves, so any
    // spelling of the engine's folder matches.
    const std::filesystem::path folder = std::filesystem::u8path(ggml->folder);
    EXPECT_TRUE(folder.is_absolute()) << ggml->folder;
    EXPECT_TRUE(std::filesystem::equivalent(folder / ENGINE_DOUBLE_FILE, variant_file(plugin_engine)))
        << ggml->folder;
    // Zero calls on the global copy shows that the engine's ggml calls reached its own copy even
    // though another one was global.
    EXPECT_EQ(stock->load_calls + stock->count_calls, 0) << "neither bound nor called";
}

TEST(Backends, EngineWithoutADeviceIsRefusedBeforeItLoadsAModel) {
    ggml_double_script* ggml = plugin_engine_ggml();
    ASSERT_NE(ggml, nullptr);
    // With no devices reported, the load must be refused before a model load, which with such an
    // engine would abort the process.
    ggml->devices = 0;
    for (int attempt = 1; attempt <= 2; ++attempt) {
        stderr_capture log;
        EXPECT_EQ(whisper_inf_load("model.bin"), -1);
        EXPECT_EQ(log.finish(), log_prefix + "Loaded: " + local_name + "\n" + log_prefix +
                                    "No backend device: the engine found no usable backend in " +
                                    ggml->folder + "\n");
        // Each attempt rebinds, loading the backends again, so after attempt 2 the count is 2.
        EXPECT_EQ(ggml->load_calls, attempt) << "each binding loads the backends";
        EXPECT_FALSE(library_is_loaded(variant_file(plugin_engine))) << "a refused engine is released";
    }
}

// From a folder without the engine, the first name finds it through the
// platform's own search.
void expect_bound_by_bare_name() {
    // The "none" folder has no engine, so only the platform's search can find the library, under
    // the first candidate name.
    ASSERT_TRUE(change_directory(variant_dir("none")));
    stderr_capture log;
    EXPECT_EQ(whisper_inf_load("model.bin"), 0);
    EXPECT_EQ(log.finish(), log_prefix + "Loaded: " + engine_library_names[0] + "\n" + log_prefix +
                                "Library loaded successfully\n" + model_loaded);
}

TEST(SearchPath, EngineOnThePlatformSearchPathIsTheFirstCandidate) {
    // The check is a substring match, so any search-path entry containing the complete variant's
    // folder counts.
    const char* search_path = std::getenv(SEARCH_PATH_VARIABLE);
    if (search_path == nullptr ||
        std::string(search_path).find(variant_dir("complete")) == std::string::npos) {
        GTEST_SKIP() << "run through CTest, which puts the double on the search path";
    }
    expect_bound_by_bare_name();
}

// Run by CTest from a copy of this program that has the complete double
// beside it, whose path ENGINE_BESIDE_PROGRAM names.
TEST(Placement, EngineBesideTheProgramIsTheFirstCandidate) {
    const char* beside = std::getenv("ENGINE_BESIDE_PROGRAM");
    if (beside == nullptr) {
        GTEST_SKIP() << "run through CTest, from the copy with the engine beside it";
    }
    expect_bound_by_bare_name();
    // This shows that the library bound is the copy at the given path and not some other file
    // reached by search.
    EXPECT_TRUE(library_is_loaded(beside));
}

// Every way a model load fails leaves no model loaded and the binding
// intact: the engine refusing the file, the engine throwing, and a damaged
// file that the engine never gets to read.
struct refused_model {
    const char* name;
    const char* content;  // written to a file of that name; null: no file
    const char* reason;   // the line between the two usual ones, if any; a
                          // damaged file's defect
};

class RefusedModel : public testing::TestWithParam<refused_model> {};

// A good model is loaded first so that each failed load has an earlier model to release.
TEST_P(RefusedModel, LeavesNoModelLoadedAndTheBindingIntact) {
    const refused_model& c = GetParam();
    engine_double_script* script = use_variant("complete");
    ASSERT_NE(script, nullptr);
    ASSERT_EQ(load_quietly("good.bin"), 0);
    std::string path = c.name;
    // Only the damaged-file case creates a file, in the temporary directory. The other names are
    // passed bare and never written to disk.
    if (c.content != nullptr) {
        path = (std::filesystem::temp_directory_path() / c.name).u8string();
        std::FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs(c.content, f);
        std::fclose(f);
    }

    stderr_capture log;
    EXPECT_EQ(whisper_inf_load(path.c_str()), -1);
    const float samples[4] = {};
    EXPECT_EQ(whisper_inf_transcribe_pcm(samples, 4, nullptr, 0, 0), nullptr);
    // Builds the expected line between the usual ones. It is empty for a plain refusal, the bare
    // reason for a throw (for example "[whisper_inf] The engine failed: double: no such token"),
    // and "Refused model file PATH: defect" for the damaged file.
    const std::string reason = c.reason == nullptr    ? ""
                               : c.content == nullptr ? log_prefix + c.reason + "\n"
                                                      : log_prefix + "Refused model file " + path + ": " + c.reason + "\n";
    EXPECT_EQ(log.finish(), log_prefix + "Loading model: " + path + "\n" + reason + log_prefix +
                                "Failed to load model: " + path + "\n" + log_prefix + "No model loaded\n");
    EXPECT_EQ(script->init_calls, 1) << "the double loads no more models, and would have loaded the damaged file";
    EXPECT_EQ(script->free_calls, 1) << "the earlier model was released before the attempt";
    // No transcription reaches the engine, because the call returns null first when no model is
    // loaded.
    EXPECT_EQ(script->full_calls, 0);
    if (c.content != nullptr) {
        std::remove(path.c_str());
    }

    // This load's log is discarded. Only its 0 result is checked.
    EXPECT_EQ(load_quietly("good-again.bin"), 0) << "the binding survives a refused model";
}

INSTANTIATE_TEST_SUITE_P(
    EveryWay, RefusedModel,
    testing::Values(refused_model{"refuse.bin", nullptr, nullptr},
                    refused_model{"throw.bin", nullptr, "The engine failed: double: no such token"},
                    refused_model{"whisper-inf-lfs-pointer.bin",
                                  "version https://git-lfs.github.com/\nsize 147951465\n",
                                  "a Git LFS pointer, not the model: fetch the file itself"}),
    [](const testing::TestParamInfo<refused_model>& param) {
        // Content is tested first because the damaged-file case also carries a reason, and
        // checking reason first would misname it EngineThrows.
        return std::string(param.param.content != nullptr  ? "DamagedFile"
                           : param.param.reason != nullptr ? "EngineThrows"
                                                          : "EngineRefuses");
    });

// Two unloads write two lines but free the model only once, and the engine stays bound afterwards.
TEST(Lifecycle, UnloadReleasesTheModelOnceAndAlwaysReports) {
    engine_double_script* script = use_variant("complete");
    ASSERT_NE(script, nullptr);
    ASSERT_EQ(load_quietly("model.bin"), 0);

    stderr_capture log;
    whisper_inf_unload();
    whisper_inf_unload();
    EXPECT_EQ(log.finish(), log_prefix + "Model unloaded\n" + log_prefix + "Model unloaded\n");
    EXPECT_EQ(script->free_calls, 1);
    EXPECT_TRUE(library_is_loaded(variant_file("complete"))) << "the engine stays bound";
    // Nothing is checked after this call; the test only needs it to return when given null.
    whisper_inf_free(nullptr);
}

}  // namespace

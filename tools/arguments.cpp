/*
 * Turns whisper-inf's argument vector into a parsed_arguments value: a command, its options, or a
 * usage-error message. parse_arguments walks argv once and sends each argument to a branch. A
 * branch either fills options, ends the walk with help, version or model listing, or returns an
 * error. Output flags are looked up in a table and deduplicated by add_format, and --max-len is
 * checked by parse_count. After the walk, checks across arguments run in order: downloads need
 * names, transcription needs a model and inputs, standard input with file outputs needs
 * --output-file, and --output-file allows one input only.
 */
#include "tools/arguments.h"

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "tools/decoding.h"

// Printed for --help and after every usage error; the exit status 2 and the fixed thread count it
// states match main's exit_usage and the refusal of -t below.
const char usage_text[] =
    "usage: whisper-inf [options] FILE [FILE ...]\n"
    "       whisper-inf --download-model NAME [NAME ...]\n"
    "       whisper-inf --list-models\n"
    "\n"
    "Transcribes recordings and prints one JSON document per file on standard\n"
    "output, or writes the formats asked for to files beside each input\n"
    "(FILE.srt and so on). 16-bit PCM WAV files (any sample rate, any channel\n"
    "count) are read by the library itself. Any other file, such as mp3, m4a,\n"
    "flac, ogg, opus, a WAV file of another sample format, or the sound of an\n"
    "mp4, mkv or webm video, is decoded by ffmpeg, which must then be on PATH.\n"
    "A FILE of - reads the recording from standard input, through ffmpeg.\n"
    "\n"
    "options:\n"
    "  -m,    --model PATH|NAME   model file, or the name of a published model, such as\n"
    "                             base.en, downloaded once into the model cache\n"
    "                             (default: $WHISPER_MODEL)\n"
    "  -f,    --file FILE         an input file (repeatable; bare arguments are too)\n"
    "  -l,    --language CODE     spoken language, e.g. en or de, or auto to detect it\n"
    "                             (default: the engine's, English)\n"
    "  -tr,   --translate         translate the speech into English\n"
    "  -ml,   --max-len N         maximum segment length in characters (default: none)\n"
    "  -oj,   --output-json       write the JSON document to FILE.json\n"
    "  -otxt, --output-txt        write the text, one segment a line, to FILE.txt\n"
    "  -osrt, --output-srt        write SRT subtitles to FILE.srt\n"
    "  -ovtt, --output-vtt        write WebVTT subtitles to FILE.vtt\n"
    "  -ocsv, --output-csv        write start,end,text rows to FILE.csv\n"
    "  -of,   --output-file BASE  output path without extension (one input only;\n"
    "                             needed to write files for standard input)\n"
    "  -np,   --no-prints         hold back the library's and the engine's messages\n"
    "                             unless a step fails, and a download's progress\n"
    "         --download-model    download or confirm each NAME and print its path\n"
    "         --list-models       list the model names, the cached ones marked\n"
    "         --version           show the version and the engine's version\n"
    "  -h,    --help              show this text\n"
    "\n"
    "The thread count is fixed at 4 by the library. The engine library is looked\n"
    "for next to this library, on the system's library search path, then in the\n"
    "current directory.\n"
    "Models: WHISPER_INF_MODELS is the cache folder, WHISPER_INF_MODEL_ENDPOINT or\n"
    "HF_ENDPOINT a mirror, HF_TOKEN a token, WHISPER_INF_OFFLINE=1 keeps to the\n"
    "cache, WHISPER_INF_MODEL_CATALOG a catalogue file of more models.\n"
    "Exit status: 0 when every file was transcribed, 1 otherwise, 2 for a usage error.\n";

namespace {

// One output option, where either spelling selects the same format.
struct output_flag {
    std::string_view short_name;
    std::string_view long_name;
    output_format format;
};

// Spellings are distinct across the table, so at most one entry matches any argument.
constexpr output_flag output_flags[] = {
    {"-oj", "--output-json", output_format::json}, {"-otxt", "--output-txt", output_format::txt},
    {"-osrt", "--output-srt", output_format::srt}, {"-ovtt", "--output-vtt", output_format::vtt},
    {"-ocsv", "--output-csv", output_format::csv},
};

// Accepts only a whole decimal number from 0 to 1000000: "40" gives 40, while "", "4x", "-1" or
// "2000000" fail and leave out unchanged. errno is cleared first so a range error from this call
// is not confused with an older one; strtol still allows leading spaces and a plus sign.
bool parse_count(const char* text, int& out) {
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < 0 || value > 1000000) {
        return false;
    }
    out = static_cast<int>(value);
    return true;
}

// Any options gathered so far are discarded; only the command and the message matter to the
// caller.
parsed_arguments usage_error(std::string problem) {
    parsed_arguments result;
    result.what = command::usage_error;
    result.problem = std::move(problem);
    return result;
}

// Keeps the order first given and drops repeats, so -osrt -oj -osrt yields srt then json, and each
// format is written once.
void add_format(options& opts, output_format format) {
    for (const output_format known : opts.formats) {
        if (known == format) {
            return;
        }
    }
    opts.formats.push_back(format);
}

}  // namespace

parsed_arguments parse_arguments(int argc, const char* const* argv, const char* default_model) {
    parsed_arguments result;
    options& opts = result.opts;
    // The environment's model is only a default: each later -m replaces it, just as each -l, -of
    // or --max-len replaces the previous value.
    opts.model = default_model;
    const auto is = [](std::string_view arg, std::string_view short_name, std::string_view long_name) {
        return arg == short_name || arg == long_name;
    };
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Checked before any branch runs, so the argv[++i] in each value-taking branch always has
        // an argument to read; "-m" as the last argument is a usage error.
        const bool takes_value = is(arg, "-m", "--model") || is(arg, "-f", "--file") ||
                                 is(arg, "-l", "--language") || is(arg, "-ml", "--max-len") ||
                                 is(arg, "-of", "--output-file");
        if (takes_value && i + 1 >= argc) {
            return usage_error("missing value for " + std::string(arg));
        }
        const output_flag* output = nullptr;
        for (const output_flag& flag : output_flags) {
            output = is(arg, flag.short_name, flag.long_name) ? &flag : output;
        }
        // The first help, version or list-models argument ends the walk, so arguments after it are
        // never checked, while an error found before it still wins.
        if (is(arg, "-h", "--help")) {
            result.what = command::help;
            return result;
        } else if (arg == "--version") {
            result.what = command::version;
            return result;
        } else if (arg == "--list-models") {
            result.what = command::list_models;
            return result;
        } else if (arg == "--download-model") {
            // Does not end the walk: later bare arguments and -f values become the model names.
            result.what = command::download_models;
        } else if (is(arg, "-t", "--threads")) {
            return usage_error(std::string(arg) + " is not supported: the thread count is fixed at 4 by the library");
        } else if (is(arg, "-m", "--model")) {
            opts.model = argv[++i];
        } else if (is(arg, "-f", "--file")) {
            opts.files.push_back(argv[++i]);
        } else if (is(arg, "-l", "--language")) {
            opts.language = argv[++i];
        } else if (is(arg, "-tr", "--translate")) {
            opts.translate = 1;
        } else if (is(arg, "-ml", "--max-len")) {
            // On failure argv[i] is already the rejected value, since the index was advanced
            // inside the call.
            if (!parse_count(argv[++i], opts.max_len)) {
                return usage_error(std::string(arg) + " takes a whole number from 0 to 1000000, not " + argv[i]);
            }
        } else if (output != nullptr) {
            add_format(opts, output->format);
        } else if (is(arg, "-of", "--output-file")) {
            opts.output_base = argv[++i];
        } else if (is(arg, "-np", "--no-prints")) {
            opts.quiet = true;
        } else if (arg == "--") {
            opts.files.insert(opts.files.end(), argv + i + 1, argv + argc);
            break;
        } else if (arg.size() > 1 && arg[0] == '-') {
            return usage_error("unknown option " + std::string(arg));
        } else {
            opts.files.push_back(argv[i]);
        }
    }
    // Downloads skip the model and input checks below.
    if (result.what == command::download_models) {
        return opts.files.empty() ? usage_error("--download-model needs a model name") : result;
    }
    // A model set to the empty string counts as none.
    if (opts.model == nullptr || *opts.model == '\0') {
        return usage_error("no model: pass --model PATH or NAME, or set WHISPER_MODEL");
    }
    if (opts.files.empty()) {
        return usage_error("no input file given");
    }
    for (const char* file : opts.files) {
        // Only standard input combined with a file output format needs a base name; with no
        // formats its document goes to standard output.
        if (std::string_view(file) == standard_input_name && !opts.formats.empty() && opts.output_base == nullptr) {
            return usage_error("standard input (-) has no name to write files beside: give --output-file BASE");
        }
    }
    // For example, -of out a.wav b.wav is refused, reporting 2 inputs, since one base can name the
    // outputs of only one input.
    if (opts.output_base != nullptr && opts.files.size() > 1) {
        return usage_error("--output-file names the output of one input file, but " +
                           std::to_string(opts.files.size()) + " were given");
    }
    return result;
}

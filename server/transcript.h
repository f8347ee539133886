// A transcript in the shapes OpenAI's audio API answers with, made from the
// library's document. The subtitle formats and the text come from
// whisper-inf's own formats, so they are byte-identical to its files.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/formats.h"

enum class response_format { json, text, srt, verbose_json, vtt };

// False for a name OpenAI's API does not have.
bool parse_response_format(std::string_view name, response_format& out);

// The segments' text joined, without the blank the engine puts first.
std::string transcript_text(const std::vector<segment>& segments);

// Each segment's piece of that text, for answers that stream one a segment:
// the first without its leading blank, the last without its trailing one.
std::vector<std::string> transcript_pieces(const std::vector<segment>& segments);

struct rendered {
    std::string text;
    std::string content_type;
};

// The answer's body for `document`: `task` is "transcribe" or "translate";
// `stream` gives server-sent events (one delta a segment, then the whole
// text). Empty when the document can't be read.
std::optional<rendered> render_transcript(std::string_view document, response_format format, bool stream,
                                          std::string_view task, double audio_seconds);

// JSON text; bytes that are not UTF-8 become U+FFFD rather than an exception.
std::string dump(const nlohmann::json& value);

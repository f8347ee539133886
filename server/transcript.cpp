/*
 * Turns the library's document into the bodies of OpenAI-style transcription answers.
 * render_transcript reads the document's segments. When streaming, it builds server-sent events
 * from transcript_pieces and transcript_text. Otherwise it builds one body in the chosen format:
 * the subtitle and text formats come from format_output, json holds the joined text, and
 * verbose_json adds each segment's times in seconds and the document's language.
 * parse_response_format maps a request's name onto the enum by its position in format_names.
 */
#include "server/transcript.h"

#include <cctype>

namespace {

using json = nlohmann::json;

// The order must match response_format's enumerators, since parse_response_format casts the index:
// "srt" at index 2 becomes response_format::srt.
constexpr std::string_view format_names[] = {"json", "text", "srt", "verbose_json", "vtt"};

bool blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string_view without_leading_blanks(std::string_view text) {
    while (!text.empty() && blank(text.front())) {
        text.remove_prefix(1);
    }
    return text;
}

std::string_view without_trailing_blanks(std::string_view text) {
    while (!text.empty() && blank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// Each event is one "data:" line followed by a blank line, the framing server-sent events use.
std::string event(const json& data) { return "data: " + dump(data) + "\n\n"; }

}  // namespace

// Compact output with no indentation; non-ASCII characters are kept as they are, not escaped.
std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

bool parse_response_format(std::string_view name, response_format& out) {
    for (std::size_t i = 0; i < std::size(format_names); ++i) {
        if (name == format_names[i]) {
            out = static_cast<response_format>(i);
            return true;
        }
    }
    return false;
}

// Each segment's piece of the joined text: the first loses its leading blank,
// the last its trailing one, so the pieces join to transcript_text.
std::vector<std::string> transcript_pieces(const std::vector<segment>& segments) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        std::string_view text = segments[i].text;
        // A lone segment is trimmed at both ends. Example: " Hello" and " world. " give "Hello"
        // and " world.", which join to "Hello world.", the same as transcript_text.
        text = i == 0 ? without_leading_blanks(text) : text;
        text = i + 1 == segments.size() ? without_trailing_blanks(text) : text;
        out.emplace_back(text);
    }
    return out;
}

std::string transcript_text(const std::vector<segment>& segments) {
    std::string joined;
    for (const segment& s : segments) {
        joined += s.text;
    }
    // Trimming after joining strips only the ends of the whole; blanks between segments stay.
    return std::string(without_trailing_blanks(without_leading_blanks(joined)));
}

std::optional<rendered> render_transcript(std::string_view document, response_format format, bool stream,
                                          std::string_view task, double audio_seconds) {
    std::vector<segment> segments;
    if (!read_segments(document, segments)) {
        return std::nullopt;
    }
    constexpr std::string_view plain = "text/plain; charset=utf-8";
    const std::string text = transcript_text(segments);
    if (stream) {
        std::string events;
        for (const std::string& piece : transcript_pieces(segments)) {
            events += event({{"type", "transcript.text.delta"}, {"delta", piece}});
        }
        events += event({{"type", "transcript.text.done"}, {"text", text}});
        return rendered{events, "text/event-stream"};
    }
    switch (format) {
    case response_format::text: return rendered{format_output(output_format::txt, document, segments), std::string(plain)};
    case response_format::srt: return rendered{format_output(output_format::srt, document, segments), std::string(plain)};
    case response_format::vtt: return rendered{format_output(output_format::vtt, document, segments), std::string(plain)};
    case response_format::json: return rendered{dump({{"text", text}}), "application/json"};
    // verbose_json leaves the switch and is built by the code below it.
    case response_format::verbose_json: break;
    }
    json listed = json::array();
    for (std::size_t i = 0; i < segments.size(); ++i) {
        // The id is the segment's index from 0; a start_ms of 1500 gives a start of 1.5 seconds.
        listed.push_back({{"id", i},
                          {"start", segments[i].start_ms / 1000.0},
                          {"end", segments[i].end_ms / 1000.0},
                          {"text", segments[i].text}});
    }
    std::string language;
    try {
        // A document without result.language makes the whole answer empty, just as an unreadable
        // one does.
        language = json::parse(document).at("result").at("language").get<std::string>();
    } catch (const json::exception&) {
        return std::nullopt;
    }
    const json verbose = {{"task", task},       {"language", language}, {"duration", audio_seconds},
                          {"text", text},       {"segments", listed}};
    return rendered{dump(verbose), "application/json"};
}

// The grammar of chunked framing (RFC 9112, section 7.1): a chunk's size line
// with its extensions, and the trailer fields after the last chunk. The body
// reader refuses a line that does not follow it, so that a lenient proxy in
// front can never read a body's end differently from this server.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace floe::http {

// The size of a chunk from its size line (without the CRLF):
//   chunk-size [ chunk-ext ], chunk-size = 1*HEXDIG (at most 64 bits),
//   chunk-ext = *( BWS ";" BWS ext-name [ BWS "=" BWS ext-val ] ),
//   ext-name = token, ext-val = token / quoted-string.
// Extensions carry nothing this server uses; nullopt for any other line.
std::optional<uint64_t> parseChunkSizeLine(std::string_view line);

// Whether a trailer line (without the CRLF) is a field line:
//   field-name ":" OWS field-value OWS, field-name = token, and the value
//   only visible characters, blanks and obs-text. A line folded onto the one
//   before (starting with a blank) is refused, as for header fields.
bool validTrailerField(std::string_view line);

}  // namespace floe::http

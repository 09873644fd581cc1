/*
 * Escapes text with the shared escapeHTML and streams the result.
 */
#include "server/console/html.h"

namespace floe::console {

void writeEscaped(std::ostream& os, std::string_view s) { os << escapeHTML(s); }

}  // namespace floe::console

/*
 * Reads the body under the size cap and decodes it only if that succeeds.
 */
#include "server/core/request_body.h"

namespace floe {

Status decodeJSONBody(http::Request& r, std::initializer_list<json::Field> fields) {
  auto body = r.readAll(json::kMaxBodyBytes);
  if (!body.ok()) return body.error();
  return json::decode(*body, fields);
}

}  // namespace floe

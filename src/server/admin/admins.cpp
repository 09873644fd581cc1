// Administrator account endpoints. Every administrator has the same powers;
// the role is stored and listed, never consulted.
#include <cctype>

#include "common/encoding.h"
#include "server/admin/common.h"
#include "common/crypto.h"

namespace floe {

namespace {

// Leading blanks, an optional sign, then decimal digits up to the first other
// character. No digits, or a value beyond 64 bits, gives 0 (which names no account).
int64_t parseLeadingInt(const std::string& s) {
  size_t start = 0;
  while (start < s.size() && std::isspace(static_cast<unsigned char>(s[start]))) ++start;
  size_t end = start;
  if (end < s.size() && (s[end] == '+' || s[end] == '-')) ++end;
  while (end < s.size() && std::isdigit(static_cast<unsigned char>(s[end]))) ++end;
  // Only the slice from start to end is parsed, so trailing text is ignored: for " 42abc" start is
  // 1, end is 3 and the result is 42.
  return parseInt64(std::string_view(s).substr(start, end - start)).value_or(0);
}

}  // namespace

// Builds each row field by field rather than passing the whole record on, so a new Admin field
// stays out of the reply until it is added here.
void AdminAPI::handleAdminGetAdmins(http::Request& r, http::ResponseWriter& w) {
  if (!admin::requireAdmin(db(), r, w)) return;
  auto admins = db().GetAllAdmins();
  if (!admins.ok()) return http::error(w, "Database error", 500);
  json::Value::Array rows;
  for (const auto& a : *admins) {
    // Never the password hash.
    rows.push_back(json::Value::record({{"id", a.ID},
                                        {"username", a.Username},
                                        {"role", a.Role},
                                        {"created_at", formatRFC3339(a.CreatedAt)},
                                        {"updated_at", formatRFC3339(a.UpdatedAt)}}));
  }
  http::respondJSON(w, 200, json::Value::list(std::move(rows)));
}

// The hash function must stay the same here, in handleAdminChangePassword and in handleAdminLogin,
// because login hashes the presented password and compares the result with the stored hash.
void AdminAPI::handleAdminCreateAdmin(http::Request& r, http::ResponseWriter& w) {
  if (!admin::requireAdmin(db(), r, w)) return;
  if (r.method() != "POST") return http::error(w, "Method not allowed", 405);
  std::string username, password, role;
  if (!admin::readBody(r, w, {{"username", &username}, {"password", &password}, {"role", &role}})) return;
  if (username.empty() || password.empty()) return http::error(w, "username and password required", 400);
  // Settled before the save, so the stored role is not empty.
  if (role.empty()) role = "admin";
  // One answer covers every failed save, so the message can only suggest a taken username as the
  // cause.
  if (!db().CreateAdmin(username, hashAPIKey(password), role).ok()) {
    return http::error(w, "Failed to create admin (username may already exist)", 500);
  }
  admin::respondSuccess(w, "Admin created successfully");
}

void AdminAPI::handleAdminDeleteAdmin(http::Request& r, http::ResponseWriter& w) {
  // The caller is kept, not just tested, because its ID is needed for the self-deletion check
  // below.
  auto caller = admin::requireAdmin(db(), r, w);
  if (!caller) return;
  if (r.method() != "DELETE" && r.method() != "POST") return http::error(w, "Method not allowed", 405);
  std::string idText = r.query("id");
  if (idText.empty()) return http::error(w, "id required", 400);
  int64_t id = parseLeadingInt(idText);
  // Compared after parsing, so "7" and "7x" both count as account 7. It also means that a sole
  // administrator cannot remove the last account.
  if (id == caller->ID) return http::error(w, "Cannot delete yourself", 400);
  if (!db().DeleteAdmin(id).ok()) return http::error(w, "Failed to delete admin", 500);
  admin::respondSuccess(w, "Admin deleted successfully");
}

// The account to change is named by the id in the body, which need not be the caller's own.
void AdminAPI::handleAdminChangePassword(http::Request& r, http::ResponseWriter& w) {
  if (!admin::requireAdmin(db(), r, w)) return;
  if (r.method() != "POST") return http::error(w, "Method not allowed", 405);
  int64_t id = 0;
  std::string password;
  if (!admin::readBody(r, w, {{"id", &id}, {"password", &password}})) return;
  if (password.empty()) return http::error(w, "Password required", 400);
  if (!db().UpdateAdminPassword(id, hashAPIKey(password)).ok()) {
    return http::error(w, "Failed to update password", 500);
  }
  admin::respondSuccess(w, "Password changed successfully");
}

}  // namespace floe

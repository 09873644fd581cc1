// Administrator login, logout, the session check and the session cookie.
#include <chrono>
#include <thread>

#include "common/log.h"
#include "common/strings.h"
#include "common/timefmt.h"
#include "server/admin/admin_api.h"
#include "server/admin/common.h"
#include "server/admin/session.h"
#include "common/crypto.h"

namespace floe {

namespace {

// Used for the stored session and for the cookie alike, so both are given the same end.
constexpr auto kSessionLifetime = std::chrono::hours(24);
constexpr const char* kCookieName = "admin_token";

// Over TLS the cookie is marked Secure: a browser then never sends it over
// plain HTTP, where anyone on the way could take the session.
std::string loginCookie(const std::string& token, SysTime expires, bool secure) {
  return std::string(kCookieName) + "=" + token + "; Path=/; Expires=" + formatHttpDate(expires) +
         "; HttpOnly; SameSite=Strict" + (secure ? "; Secure" : "");
}

std::string logoutCookie(bool secure) {
  return std::string(kCookieName) + "=; Path=/; Max-Age=0; HttpOnly" + (secure ? "; Secure" : "");
}

// Stands in for the stored hash of a name that has no account.
const std::string kNoHash(64, '0');

json::Value loginResponse(bool success, const std::string& token, const std::string& message) {
  json::Value::Object o{{"success", success}};
  if (!token.empty()) o.emplace_back("token", token);
  if (!message.empty()) o.emplace_back("message", message);
  return json::Value::record(std::move(o));
}

}  // namespace

namespace admin {

// A missing cookie and a failed session read come back as errors, an unknown or expired token as
// none; requireAdmin and handleAdminCheck treat the two alike. An expired session is deleted when
// it is next presented.
Result<std::optional<Admin>> sessionAdmin(Database& db, http::Request& r) {
  auto token = r.cookie(kCookieName);
  if (!token) return Error("http: named cookie not present");
  auto session = db.GetSessionByToken(*token);
  if (!session.ok()) return session.error();
  if (!*session) return std::optional<Admin>();
  // Valid up to and including the expiry instant.
  if (!(now() > (*session)->ExpiresAt.instant)) return db.GetAdminByID((*session)->AdminID);
  (void)db.DeleteSession(*token);
  return std::optional<Admin>();
}

}  // namespace admin

Result<std::optional<Admin>> AdminAPI::authenticateAdmin(http::Request& r) { return admin::sessionAdmin(db(), r); }

void AdminAPI::handleAdminLogin(http::Request& r, http::ResponseWriter& w) {
  if (r.method() != "POST") return http::error(w, "Method not allowed", 405);
  std::string username, password;
  if (!admin::readBody(r, w, {{"username", &username}, {"password", &password}})) return;

  // Guessing is slowed per name and address and per address: while either
  // has failed too often lately, the password is not even looked at. A
  // name under attack from elsewhere only makes an address with failures of
  // its own wait a little; it never refuses a clean one.
  const std::string host = hostOfRemote(r.remoteAddr());
  const std::string throttleKey = "admin:" + username;
  auto verdict = server_.loginThrottle().check(throttleKey, host);
  if (verdict.retryAfter.count() > 0) {
    w.headers().set("Retry-After", std::to_string(verdict.retryAfter.count()));
    return http::respondJSON(w, 429, loginResponse(false, "", "Too many failed attempts, retry later"));
  }
  if (verdict.delay.count() > 0) std::this_thread::sleep_for(verdict.delay);

  // An unknown name and a wrong password get the same answer in the same
  // time: the hash is computed first, and compared in constant time against
  // a stand-in for a name without an account.
  const std::string presented = hashAPIKey(password);
  auto account = db().GetAdminByUsername(username);
  if (!account.ok()) return http::error(w, "Database error", 500);
  const bool found = account->has_value();
  const bool same = constantTimeEquals(presented, found ? (*account)->PasswordHash : kNoHash);
  if (!found || !same) {
    server_.loginThrottle().recordFailure(throttleKey, host, found);
    log::line("Failed administrator login for " + logName(username) + " from " + host);
    w.headers().set("Content-Type", "text/plain; charset=utf-8");
    w.writeHeader(200);
    (void)w.write(json::encode(loginResponse(false, "", "Invalid credentials")));
    return;
  }

  server_.loginThrottle().recordSuccess(throttleKey, host);

  auto token = generateToken();
  if (!token.ok()) return http::error(w, "Failed to generate token", 500);
  SysTime expires = now() + kSessionLifetime;
  if (!db().CreateSession((*account)->ID, *token, expires).ok()) {
    return http::error(w, "Failed to create session", 500);
  }
  w.headers().add("Set-Cookie", loginCookie(*token, expires, r.secure()));
  http::respondJSON(w, 200, loginResponse(true, *token, "Login successful"));
}

void AdminAPI::handleAdminLogout(http::Request& r, http::ResponseWriter& w) {
  if (auto token = r.cookie(kCookieName)) (void)db().DeleteSession(*token);
  w.headers().add("Set-Cookie", logoutCookie(r.secure()));
  admin::respondSuccess(w, "Logged out successfully");
}

void AdminAPI::handleAdminCheck(http::Request& r, http::ResponseWriter& w) {
  auto account = authenticateAdmin(r);
  // The status is 200 in both cases, so a caller without a session learns it from "authenticated"
  // rather than from a 401.
  if (!account.ok() || !*account) {
    return http::respondJSON(w, 200, json::Value::map({{"authenticated", false}}));
  }
  http::respondJSON(w, 200,
                    json::Value::map({{"authenticated", true},
                                      {"role", (*account)->Role},
                                      {"username", (*account)->Username}}));
}

}  // namespace floe

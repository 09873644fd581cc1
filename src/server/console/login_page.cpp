/*
 * Writes the complete login page by handing Layout a callback that draws the brand, the form and
 * the script tag. Nothing in it depends on the request, so each call writes the same markup.
 */
#include "server/console/components.h"
#include "server/console/pages.h"

namespace floe::console {

void LoginPage(std::ostream& os) {
  // The callback captures nothing. Its own os parameter hides the outer one, and Layout passes in
  // the same stream.
  Layout(os, "Admin Login", [](std::ostream& os) {
    os << "<div class=\"min-h-screen flex items-center justify-center px-4 py-12\">"
          "<div class=\"w-full max-w-md\">"
          "<div class=\"text-center mb-8\">"
          "<div class=\"relative inline-block animate-float\">"
          "<div class=\"w-20 h-20 rounded-2xl bg-gradient-to-br from-violet-500 via-purple-500 to-fuchsia-500 "
          "flex items-center justify-center shadow-2xl shadow-violet-500/40\">"
          "<i class=\"fas fa-database text-white text-3xl\"></i></div>"
          "<span class=\"absolute -bottom-1 -right-1 w-5 h-5 rounded-full bg-emerald-400 border-4 "
          "border-slate-50 dark:border-slate-950 animate-pulse\"></span>"
          "</div>"
          "<h1 class=\"mt-6 text-3xl font-bold text-slate-900 dark:text-white\">ZFS Backup Admin</h1>"
          "<p class=\"mt-2 text-slate-500 dark:text-slate-400\">Sign in to manage your backups</p>"
          "</div>"
          "<div class=\"rounded-2xl p-8 bg-white dark:bg-slate-900/60 backdrop-blur-xl border border-slate-200 "
          "dark:border-slate-800 shadow-xl\">"
          // method=post keeps typed credentials out of the address bar should
          // the script ever fail to load; login.js stops this submission.
          "<form id=\"login-form\" method=\"post\">\n";
    // The form element opened above is still open here. Both fields and the submit button have to
    // be written before the literal that closes it, or they would not belong to the form.
    FormInput(os, "username", "Username", "text", "", true);
    FormInput(os, "password", "Password", "password", "", true);
    // The script tag comes last, so the form and its fields are already in the document when
    // login.js runs.
    os << "<button type=\"submit\" class=\"w-full mt-2 py-3 rounded-xl font-semibold text-white "
          "bg-gradient-to-r from-violet-600 to-fuchsia-600 hover:from-violet-500 hover:to-fuchsia-500 "
          "shadow-lg shadow-violet-500/30 transition-all duration-200 flex items-center justify-center gap-2\">"
          "<i class=\"fas fa-sign-in-alt\"></i> Sign In</button>"
          "</form>"
          "</div>"
          "<p class=\"mt-6 text-center text-sm text-slate-500 dark:text-slate-500\">"
          "<i class=\"fas fa-shield-halved\"></i> Powered by ZFS Backup System</p>"
          "</div>"
          "</div>\n"
          "<script src=\"/admin/static/login.js\"></script>\n";
  });
}

}  // namespace floe::console

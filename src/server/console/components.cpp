#include "server/console/components.h"

namespace floe::console {

namespace {

// Runs in the head, before the body is drawn, so a light choice never flashes
// dark. An absent preference means dark; toggleTheme is also defined by
// admin.js with the same behaviour.
constexpr std::string_view kThemeScript =
    "(function(){var t=null;try{t=window.localStorage.getItem('theme');}catch(e){}"
    "if(t===null){t='dark';}"
    "if(t==='dark'){document.documentElement.classList.add('dark');}"
    "else{document.documentElement.classList.remove('dark');}})();"
    "function toggleTheme(){var r=document.documentElement;"
    "if(r.classList.contains('dark')){r.classList.remove('dark');window.localStorage.setItem('theme','light');}"
    "else{r.classList.add('dark');window.localStorage.setItem('theme','dark');}}";

constexpr std::string_view kTabBaseClass =
    "px-3 sm:px-5 py-2 sm:py-2.5 rounded-xl text-sm sm:text-base font-medium transition-all duration-200 flex "
    "items-center gap-2";

}  // namespace

// Matches the card's visible title exactly, including case: "Clients" gives fa-users, while
// "clients" falls through to the chart icon. Rewording a card's title therefore means changing it
// here too. The returned views point at string literals, so they stay valid after the call.
std::string_view statsIcon(std::string_view title) {
  if (title == "Clients") return "fa-users";
  if (title == "Total Snapshots") return "fa-camera";
  if (title == "Total Storage") return "fa-hard-drive";
  return "fa-chart-bar";
}

// Keyed by the tab's id, not its label, so labels can be reworded freely. An unknown id still gets
// a usable button, with the folder icon.
std::string_view tabIcon(std::string_view id) {
  if (id == "clients") return "fa-users";
  if (id == "snapshots") return "fa-images";
  if (id == "admins") return "fa-user-shield";
  return "fa-folder";
}

std::string_view tabButtonClass(bool active) {
  if (active) return "bg-gradient-to-r from-violet-600 to-fuchsia-600 text-white shadow-lg shadow-violet-500/30";
  // Adjacent literals are joined without a separator, so the space at the end of each piece is
  // what keeps two class names from running together.
  return "bg-slate-100 dark:bg-slate-800/60 text-slate-600 dark:text-slate-400 border border-slate-200 "
         "dark:border-slate-700 hover:bg-slate-200 dark:hover:bg-slate-700 hover:text-slate-900 "
         "dark:hover:text-white";
}

// The document starts with the dark class, and the head script takes it off when a light choice is
// stored. That script is written without esc() because browsers do not decode character references
// inside a script element, so escaped quotes would break it. The font preload needs crossorigin
// even for the same host: fonts are fetched in CORS mode, and a preload without it would not be
// reused.
void Layout(std::ostream& os, std::string_view title, const Child& child) {
  os << "<!DOCTYPE html>\n<html lang=\"en\" class=\"dark\">\n<head>\n"
        "<meta charset=\"UTF-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n"
        "<title>"
     << esc(title)
     << "</title>\n"
        // Everything the look needs is served by this program: the console
        // works without any outside network.
        "<link rel=\"stylesheet\" href=\"/admin/static/console.css\">\n"
        "<link rel=\"stylesheet\" href=\"/admin/static/fontawesome.css\">\n"
        "<link rel=\"preload\" href=\"/admin/static/inter-latin-400-normal.woff2\" as=\"font\" "
        "type=\"font/woff2\" crossorigin>\n"
        "<link rel=\"stylesheet\" href=\"/admin/static/inter.css\">\n"
        "<script>"
     << kThemeScript
     << "</script>\n"
        "</head>\n"
        "<body class=\"min-h-screen bg-slate-50 text-slate-900 dark:bg-slate-950 dark:text-slate-100 "
        "font-sans antialiased transition-colors duration-300\">\n"
        "<div class=\"hidden dark:block fixed inset-0 overflow-hidden pointer-events-none z-0\" aria-hidden=\"true\">"
        "<div class=\"absolute -top-32 -left-32 w-[32rem] h-[32rem] rounded-full bg-violet-600/20 blur-3xl\"></div>"
        "<div class=\"absolute top-1/3 -right-40 w-[36rem] h-[36rem] rounded-full bg-indigo-600/20 blur-3xl\"></div>"
        "<div class=\"absolute -bottom-40 left-1/4 w-[30rem] h-[30rem] rounded-full bg-fuchsia-600/20 blur-3xl\"></div>"
        "</div>\n"
        "<div class=\"relative z-10\">\n";
  // Calling an empty std::function throws, so a page without content is written as an empty layer
  // instead.
  if (child) child(os);
  os << "\n</div>\n</body>\n</html>\n";
}

// Below 640 px the bar stays one row under 64 px: the brand without its
// subtitle, the buttons as icons named by their titles. (The icon font's
// sheet has its own .sr-only, loaded after ours, so the words are hidden
// with display rules rather than sr-only.)
void Header(std::ostream& os, std::string_view username) {
  os << "<header class=\"sticky top-0 z-40 -mx-4 sm:-mx-6 lg:-mx-8 mb-4 sm:mb-8 px-4 sm:px-6 lg:px-8 py-2 sm:py-4 "
        "bg-white/70 dark:bg-slate-950/70 backdrop-blur-xl border-b border-slate-200 dark:border-slate-800\">"
        "<div class=\"flex items-center justify-between gap-2 sm:gap-4\">"
        "<div class=\"flex items-center gap-3 min-w-0\">"
        "<div class=\"relative shrink-0 w-9 h-9 sm:w-11 sm:h-11 rounded-xl bg-gradient-to-br from-violet-500 "
        "to-fuchsia-600 flex items-center justify-center shadow-lg shadow-violet-500/30\">"
        "<i class=\"fas fa-database text-white sm:text-lg\"></i>"
        "<span class=\"absolute -bottom-0.5 -right-0.5 w-3 h-3 rounded-full bg-emerald-400 border-2 "
        "border-white dark:border-slate-950\"></span>"
        "</div>"
        "<div class=\"min-w-0\"><h1 class=\"text-lg sm:text-xl font-bold leading-tight truncate\">ZFS Backup</h1>"
        "<p class=\"hidden sm:block text-xs text-slate-500 dark:text-slate-400\">Admin Panel</p></div>"
        "</div>"
        "<div class=\"flex items-center gap-2 sm:gap-3 shrink-0\">"
        "<button type=\"button\" onclick=\"toggleTheme()\" title=\"Toggle theme\" class=\"flex items-center "
        "gap-2 px-3 py-2 rounded-xl text-sm font-medium bg-slate-100 dark:bg-slate-800/60 text-slate-700 "
        "dark:text-slate-300 border border-slate-200 dark:border-slate-700 hover:bg-slate-200 "
        "dark:hover:bg-slate-700 transition-all duration-200\">"
        "<span class=\"dark:hidden\"><i class=\"fas fa-moon\"></i>"
        "<span class=\"hidden sm:inline\"> Dark</span></span>"
        "<span class=\"hidden dark:inline\"><i class=\"fas fa-sun\"></i>"
        "<span class=\"hidden sm:inline\"> Light</span></span>"
        "</button>"
        "<div class=\"flex items-center gap-2 p-1 sm:px-3 sm:py-1.5 rounded-xl bg-slate-100 dark:bg-slate-800/60 "
        "border border-slate-200 dark:border-slate-700\" title=\""
     << esc(username)
     << "\">"
        "<div class=\"w-7 h-7 sm:w-8 sm:h-8 rounded-full bg-gradient-to-br from-violet-500 to-fuchsia-500 flex "
        "items-center justify-center\"><i class=\"fas fa-user text-white text-sm\"></i></div>"
        "<span class=\"hidden sm:inline text-sm font-medium\">"
     << esc(username)
     << "</span></div>"
        "<button type=\"button\" onclick=\"logout()\" title=\"Logout\" class=\"flex items-center gap-2 px-3 py-2 "
        "rounded-xl text-sm font-medium bg-red-50 text-red-600 border border-red-200 hover:bg-red-100 "
        "dark:bg-red-500/10 dark:text-red-400 dark:border-red-500/30 dark:hover:bg-red-500/20 "
        "transition-all duration-200\"><i class=\"fas fa-sign-out-alt\"></i>"
        "<span class=\"hidden sm:inline\"> Logout</span></button>"
        "</div>"
        "</div>"
        "</header>\n";
}

// Below 640 px the three cards share one row: smaller padding and figures,
// no icon tile.
void StatsCard(std::ostream& os, std::string_view title, std::string_view value, std::string_view key) {
  os << "<div class=\"group relative overflow-hidden rounded-2xl p-3 sm:p-6 bg-white dark:bg-slate-900/60 "
        "border border-slate-200 dark:border-slate-800 hover:border-violet-400 dark:hover:border-violet-500/60 "
        "shadow-sm backdrop-blur transition-all duration-300\">"
        "<div class=\"absolute inset-0 bg-gradient-to-br from-violet-500/5 to-fuchsia-500/5 pointer-events-none\"></div>"
        "<div class=\"relative flex items-center justify-between gap-2 mb-1 sm:mb-4\">"
        "<span class=\"text-xs sm:text-sm font-medium leading-tight text-slate-500 dark:text-slate-400\">"
     << esc(title)
     << "</span>"
        "<div class=\"hidden sm:flex shrink-0 w-10 h-10 rounded-xl bg-violet-100 dark:bg-violet-500/20 items-center "
        "justify-center\">"
        "<i class=\"fas "
     << esc(statsIcon(title))
     << " text-violet-600 dark:text-violet-400\"></i></div>"
        "</div>"
        "<div class=\"relative text-lg sm:text-3xl font-bold text-slate-900 dark:text-white whitespace-nowrap\"";
  if (!key.empty()) os << " data-stat=\"" << esc(key) << '"';
  os << '>' << esc(value) << "</div></div>\n";
}

// The id becomes data-tab and also picks the icon. The explicit button type matters because a
// button inside a form submits it by default.
void TabButton(std::ostream& os, std::string_view id, std::string_view label, bool active) {
  os << "<button type=\"button\" data-tab=\"" << esc(id) << "\" class=\"" << kTabBaseClass << ' '
     << tabButtonClass(active) << "\"><i class=\"fas " << esc(tabIcon(id)) << "\"></i> " << esc(label)
     << "</button>\n";
}

namespace {

bool isPlainName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

void hintLine(std::ostream& os, std::string_view id, std::string_view hint) {
  if (!hint.empty()) os << "<p id=\"" << esc(id) << "-hint\" class=\"" << kHintClass << "\">" << esc(hint) << "</p>";
}

void describedBy(std::ostream& os, std::string_view id, std::string_view hint) {
  if (!hint.empty()) os << " aria-describedby=\"" << esc(id) << "-hint\"";
}

}  // namespace

void FormInput(std::ostream& os, std::string_view id, std::string_view label, std::string_view inputType,
               std::string_view placeholder, bool required, std::string_view hint) {
  os << "<div class=\"mb-4\"><label for=\"" << esc(id) << "\" class=\"" << kLabelClass << "\">" << esc(label)
     << "</label><input type=\"" << esc(inputType) << "\" id=\"" << esc(id) << "\" name=\"" << esc(id)
     << "\" placeholder=\"" << esc(placeholder) << '"';
  if (required) os << " required";
  describedBy(os, id, hint);
  os << " class=\"" << kFieldClass << "\">";
  hintLine(os, id, hint);
  os << "</div>\n";
}

void QuotaInput(std::ostream& os, std::string_view id, std::string_view label, std::string_view value,
                std::string_view unit, std::string_view hint) {
  os << "<div class=\"mb-4\"><label for=\"" << esc(id) << "\" class=\"" << kLabelClass << "\">" << esc(label)
     << "</label><div class=\"flex gap-2\"><input type=\"number\" id=\"" << esc(id) << "\" name=\"" << esc(id)
     << "\" value=\"" << esc(value) << "\" min=\"0\" step=\"any\" inputmode=\"decimal\" required";
  describedBy(os, id, hint);
  os << " class=\"" << kFieldClass << " min-w-0\"><select id=\"" << esc(id) << "-unit\" name=\"" << esc(id)
     << "-unit\" aria-label=\"Unit\" class=\"" << kFieldClass << " !w-auto cursor-pointer\">";
  for (std::string_view u : kQuotaUnits) {
    os << "<option value=\"" << u << '"';
    if (u == unit) os << " selected";
    os << '>' << u << "</option>";
  }
  os << "</select></div>";
  hintLine(os, id, hint);
  os << "</div>\n";
}

void DurationInput(std::ostream& os, std::string_view id, std::string_view label, std::string_view hint) {
  os << "<div class=\"mb-4\"><label for=\"" << esc(id) << "\" class=\"" << kLabelClass << "\">" << esc(label)
     << "</label><div class=\"flex gap-2\"><input type=\"number\" id=\"" << esc(id) << "\" name=\"" << esc(id)
     << "\" value=\"\" min=\"0\" step=\"any\" inputmode=\"decimal\"";
  describedBy(os, id, hint);
  os << " class=\"" << kFieldClass << " min-w-0\"><select id=\"" << esc(id) << "-unit\" name=\"" << esc(id)
     << "-unit\" aria-label=\"Unit\" class=\"" << kFieldClass << " !w-auto cursor-pointer\">";
  for (std::string_view u : kDurationUnits) {
    os << "<option value=\"" << u << '"';
    if (u == "days") os << " selected";
    os << '>' << u << "</option>";
  }
  os << "</select></div>";
  hintLine(os, id, hint);
  os << "</div>\n";
}

void FormSelect(std::ostream& os, std::string_view id, std::string_view label,
                const std::vector<SelectOption>& options) {
  os << "<div class=\"mb-4\"><label for=\"" << esc(id) << "\" class=\"" << kLabelClass << "\">" << esc(label)
     << "</label><select id=\"" << esc(id) << "\" name=\"" << esc(id) << "\" class=\"" << kFieldClass
     << " cursor-pointer\">";
  for (const auto& o : options) {
    os << "<option value=\"" << esc(o.Value) << '"';
    for (const auto& flag : o.Flags) {
      // An attribute name cannot be escaped: only plain names are written.
      if (isPlainName(flag)) os << " data-" << flag;
    }
    if (o.Selected) os << " selected";
    os << '>' << esc(o.Label) << "</option>";
  }
  os << "</select></div>\n";
}

// The box comes before its label, unlike the other fields, so both sit on one line. No value
// attribute is written: in a plain form submission a ticked box sends "on", and an unticked one
// sends nothing at all.
void FormCheckbox(std::ostream& os, std::string_view id, std::string_view label, bool checked) {
  os << "<div class=\"mb-4 flex items-center gap-3\"><input type=\"checkbox\" id=\"" << esc(id) << "\" name=\""
     << esc(id) << '"';
  if (checked) os << " checked";
  os << " class=\"w-5 h-5 rounded accent-violet-600 cursor-pointer\"><label for=\"" << esc(id)
     << "\" class=\"text-sm font-medium text-slate-700 dark:text-slate-300 cursor-pointer select-none\">"
     << esc(label) << "</label></div>\n";
}

void Modal(std::ostream& os, std::string_view id, std::string_view title, const Child& child, std::string_view width) {
  os << "<div id=\"" << esc(id) << "\" data-modal-id=\"" << esc(id)
     << "\" class=\"fixed inset-0 z-50 hidden items-center justify-center p-4 bg-black/50 dark:bg-black/70 "
        "backdrop-blur-sm\">"
        "<div class=\"modal-content w-full "
     << esc(width)
     << " max-h-[90vh] overflow-y-auto rounded-2xl bg-white "
        "dark:bg-slate-900 border border-slate-200 dark:border-slate-800 shadow-2xl animate-fade-in\">"
        "<div class=\"flex items-center justify-between px-6 py-4 border-b border-slate-200 dark:border-slate-800\">"
        "<h3 class=\"text-lg font-semibold text-slate-900 dark:text-white\">"
     << esc(title)
     << "</h3>"
        "<button type=\"button\" class=\"modal-close w-8 h-8 rounded-lg flex items-center justify-center "
        "text-slate-500 hover:text-slate-900 hover:bg-slate-100 dark:text-slate-400 dark:hover:text-white "
        "dark:hover:bg-slate-800 transition-all duration-200\" data-modal-id=\""
     << esc(id)
     << "\"><i class=\"fas fa-times\"></i></button>"
        "</div>"
        "<div class=\"p-4 sm:p-6\">";
  if (child) child(os);
  os << "</div></div></div>\n";
}

// The tag has neither defer nor async, so the browser runs the script at the point where it
// stands. Elements written after it do not exist yet at that moment.
void AdminScripts(std::ostream& os) { os << "<script src=\"/admin/static/admin.js\"></script>\n"; }

}  // namespace floe::console

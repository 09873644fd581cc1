// The console's HTML components: every value is escaped wherever it lands, the
// hooks the browser scripts rely on are present, and every file the pages and
// stylesheets refer to is one the program carries.
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "server/console/components.h"
#include "server/console/pages.h"
#include "server/console/static_files.h"
#include "server/storage/local_backend.h"
#include "server/storage/s3_backend.h"

namespace floe::console {
namespace {

// The storage choice as the server's registry offers it: S3, then local.
std::vector<SelectOption> serverStorage() { return storageOptions({&s3StorageKind(), &localStorageKind()}); }

// Runs one component against a string stream and returns the HTML it wrote, so the tests can
// search it as plain text.
std::string render(const std::function<void(std::ostream&)>& f) {
  std::ostringstream os;
  f(os);
  return os.str();
}

// Holds all five characters that need escaping, with both kinds of quote, so it could break out of
// element text and of an attribute in either quoting style.
const std::string kHostile = "<img src=x onerror=alert(1)>&\"quoted\"'single'";
// Quotes are expected as the numeric forms &#34; and &#39;. The tests compare text exactly, so an
// escaper that wrote a named form such as &quot; would fail here even though browsers treat it
// alike.
const std::string kEscaped = "&lt;img src=x onerror=alert(1)&gt;&amp;&#34;quoted&#34;&#39;single&#39;";

TEST(Escape, ReplacesTheFiveMarkupCharacters) {
  EXPECT_EQ(escapeHTML(kHostile), kEscaped);
  // Bytes outside ASCII pass through unchanged, since the pages are written as UTF-8.
  EXPECT_EQ(escapeHTML("plain text é"), "plain text é");
  EXPECT_EQ(escapeHTML(""), "");
  // esc is the form used inside a stream expression. Repeated ampersands are escaped one by one,
  // and the ampersands that escaping adds are not escaped again.
  EXPECT_EQ(render([](std::ostream& os) { os << esc("a&&b<>"); }), "a&amp;&amp;b&lt;&gt;");
}

// Each component given the hostile text in every parameter must show it only
// in escaped form: never the raw text, in element text or in an attribute.
TEST(Components, EscapeEveryValueTheyAreGiven) {
  const std::string& h = kHostile;
  struct Case {
    const char* name;
    std::function<void(std::ostream&)> draw;
    int minOccurrences;  // how many places the value is written
  };
  const Case cases[] = {
      {"Layout", [&](std::ostream& os) { Layout(os, h, [&](std::ostream&) {}); }, 1},
      {"Header", [&](std::ostream& os) { Header(os, h); }, 1},
      {"StatsCard", [&](std::ostream& os) { StatsCard(os, h, h); }, 2},
      {"TabButton", [&](std::ostream& os) { TabButton(os, h, h, true); }, 2},
      {"FormInput", [&](std::ostream& os) { FormInput(os, h, h, h, h, true, h); }, 8},
      {"QuotaInput", [&](std::ostream& os) { QuotaInput(os, h, h, h, h, h); }, 9},
      {"DurationInput", [&](std::ostream& os) { DurationInput(os, h, h, h); }, 8},
      {"FormSelect", [&](std::ostream& os) { FormSelect(os, h, h, {{h, h, true, {h}}, {h, h, false}}); }, 7},
      {"FormCheckbox", [&](std::ostream& os) { FormCheckbox(os, h, h, true); }, 4},
      {"Modal", [&](std::ostream& os) { Modal(os, h, h, [](std::ostream&) {}, h); }, 5},
      {"AdminPage", [&](std::ostream& os) { AdminPage(os, h, serverStorage()); }, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string html = render(c.draw);
    EXPECT_EQ(html.find("<img"), std::string::npos) << html;
    EXPECT_EQ(html.find("\"quoted\""), std::string::npos);
    EXPECT_EQ(html.find("'single'"), std::string::npos);
    int count = 0;
    for (size_t at = html.find(kEscaped); at != std::string::npos; at = html.find(kEscaped, at + 1)) ++count;
    EXPECT_GE(count, c.minOccurrences) << html;
  }
}

// Content callbacks write markup straight to the stream and nothing escapes it afterwards. Whoever
// passes a callback to Layout or Modal must therefore escape the values inside it, for instance
// with esc.
TEST(Components, ChildContentIsWrittenAsGiven) {
  std::string layout = render([](std::ostream& os) { Layout(os, "T", [](std::ostream& os) { os << "<p id=\"x\">c</p>"; }); });
  EXPECT_NE(layout.find("<p id=\"x\">c</p>"), std::string::npos);
  std::string modal = render([](std::ostream& os) { Modal(os, "m", "T", [](std::ostream& os) { os << "<form id=\"f\"></form>"; }); });
  EXPECT_NE(modal.find("<form id=\"f\"></form>"), std::string::npos);
}

// Both lookups match the whole name and its case. Cards are looked up by their visible title and
// tabs by their lower-case id, so "clients" gets the default card icon and "Clients" the default
// tab icon.
TEST(Components, IconAndStateMappings) {
  EXPECT_EQ(statsIcon("Clients"), "fa-users");
  EXPECT_EQ(statsIcon("Total Snapshots"), "fa-camera");
  EXPECT_EQ(statsIcon("Total Storage"), "fa-hard-drive");
  EXPECT_EQ(statsIcon("clients"), "fa-chart-bar");
  EXPECT_EQ(statsIcon(""), "fa-chart-bar");
  EXPECT_EQ(tabIcon("clients"), "fa-users");
  EXPECT_EQ(tabIcon("snapshots"), "fa-images");
  EXPECT_EQ(tabIcon("admins"), "fa-user-shield");
  EXPECT_EQ(tabIcon("Clients"), "fa-folder");
  // If both states had the same classes, the active tab would look like the others.
  EXPECT_NE(tabButtonClass(true), tabButtonClass(false));
}

TEST(Components, MarkupHooks) {
  std::string modal = render([](std::ostream& os) { Modal(os, "m1", "Title", nullptr); });
  EXPECT_TRUE(std::regex_search(modal, std::regex(R"(<div id="m1" data-modal-id="m1" class="fixed [^"]*\bhidden\b)")))
      << modal;
  EXPECT_NE(modal.find("class=\"modal-content "), std::string::npos);
  EXPECT_TRUE(std::regex_search(modal, std::regex(R"(<button type="button" class="modal-close [^"]*" data-modal-id="m1"><i class="fas fa-times">)")));

  std::string tab = render([](std::ostream& os) { TabButton(os, "snapshots", "Snapshots", false); });
  EXPECT_NE(tab.find("data-tab=\"snapshots\""), std::string::npos);
  EXPECT_NE(tab.find(std::string(tabButtonClass(false)) + "\""), std::string::npos);
  EXPECT_NE(tab.find("<i class=\"fas fa-images\"></i> Snapshots</button>"), std::string::npos);

  std::string input = render([](std::ostream& os) { FormInput(os, "q", "Quota", "number", "", false); });
  EXPECT_NE(input.find("<label for=\"q\""), std::string::npos);
  EXPECT_NE(input.find("type=\"number\" id=\"q\" name=\"q\" placeholder=\"\""), std::string::npos);
  EXPECT_EQ(input.find("required"), std::string::npos);
  EXPECT_EQ(input.find("value="), std::string::npos);
  EXPECT_NE(render([](std::ostream& os) { FormInput(os, "q", "Q", "text", "p", true); }).find("placeholder=\"p\" required"),
            std::string::npos);

  std::string select = render([](std::ostream& os) {
    FormSelect(os, "s", "S", {{"s3", "S3", false}, {"local", "Local ZFS", true}});
  });
  EXPECT_NE(select.find("<select id=\"s\" name=\"s\""), std::string::npos);
  EXPECT_NE(select.find("<option value=\"s3\">S3</option><option value=\"local\" selected>Local ZFS</option>"),
            std::string::npos);
  std::string flagged = render([](std::ostream& os) {
    FormSelect(os, "s", "S", {{"local", "Local ZFS", false, {"needs-dataset", "x onclick=alert(1)", ""}}});
  });
  EXPECT_NE(flagged.find("<option value=\"local\" data-needs-dataset>"), std::string::npos) << flagged;
  EXPECT_EQ(flagged.find("onclick"), std::string::npos);

  std::string hinted = render([](std::ostream& os) { FormInput(os, "d", "Dataset", "text", "", false, "Why"); });
  EXPECT_NE(hinted.find("aria-describedby=\"d-hint\""), std::string::npos);
  EXPECT_NE(hinted.find("<p id=\"d-hint\" class=\"" + std::string(kHintClass) + "\">Why</p></div>"), std::string::npos);
  EXPECT_EQ(input.find("aria-describedby"), std::string::npos);

  std::string quota = render([](std::ostream& os) { QuotaInput(os, "q", "Quota", "100", "GiB"); });
  EXPECT_NE(quota.find("type=\"number\" id=\"q\" name=\"q\" value=\"100\" min=\"0\" step=\"any\""),
            std::string::npos) << quota;
  EXPECT_NE(quota.find("<select id=\"q-unit\" name=\"q-unit\""), std::string::npos);
  EXPECT_NE(quota.find("<option value=\"MiB\">MiB</option><option value=\"GiB\" selected>GiB</option>"
                       "<option value=\"TiB\">TiB</option>"),
            std::string::npos);

  // A duration starts empty (the server's own value then applies), in days.
  std::string floor = render([](std::ostream& os) { DurationInput(os, "f", "Floor", "Why"); });
  EXPECT_NE(floor.find("type=\"number\" id=\"f\" name=\"f\" value=\"\" min=\"0\" step=\"any\""), std::string::npos)
      << floor;
  EXPECT_EQ(floor.find("required"), std::string::npos);
  EXPECT_NE(floor.find("<select id=\"f-unit\" name=\"f-unit\""), std::string::npos);
  EXPECT_NE(floor.find("<option value=\"hours\">hours</option><option value=\"days\" selected>days</option>"),
            std::string::npos);
  EXPECT_NE(floor.find("aria-describedby=\"f-hint\""), std::string::npos);

  std::string on = render([](std::ostream& os) { FormCheckbox(os, "e", "Enabled", true); });
  std::string off = render([](std::ostream& os) { FormCheckbox(os, "e", "Enabled", false); });
  EXPECT_NE(on.find("type=\"checkbox\" id=\"e\" name=\"e\" checked"), std::string::npos);
  EXPECT_EQ(off.find("checked"), std::string::npos);

  std::string header = render([](std::ostream& os) { Header(os, "root"); });
  EXPECT_NE(header.find("onclick=\"toggleTheme()\""), std::string::npos);
  EXPECT_NE(header.find("title=\"Toggle theme\""), std::string::npos);
  EXPECT_NE(header.find("onclick=\"logout()\""), std::string::npos);

  EXPECT_EQ(render([](std::ostream& os) { AdminScripts(os); }), "<script src=\"/admin/static/admin.js\"></script>\n");
}

TEST(Pages, LayoutHeadRunsTheThemeBeforeTheBodyAndLoadsNothingFromOutside) {
  std::string page = render([](std::ostream& os) { LoginPage(os); });
  // rfind with start position 0 can match only at the very beginning, which makes this a prefix
  // test.
  EXPECT_EQ(page.rfind("<!DOCTYPE html>\n<html lang=\"en\" class=\"dark\">", 0), 0u);
  EXPECT_NE(page.find("<title>Admin Login</title>"), std::string::npos);
  size_t theme = page.find("localStorage.getItem('theme')");
  ASSERT_NE(theme, std::string::npos);
  // The stored theme has to be read in the head. If that happened after the body began, the page
  // could first be painted in the wrong theme.
  EXPECT_LT(theme, page.find("<body"));
  EXPECT_EQ(page.find("http://"), std::string::npos);
  EXPECT_EQ(page.find("https://"), std::string::npos);
  // Catches addresses without a scheme, which the two searches above would not find.
  EXPECT_EQ(page.find("//cdn"), std::string::npos);
}

TEST(Pages, LoginPageHasTheFormTheScriptNeeds) {
  std::string page = render([](std::ostream& os) { LoginPage(os); });
  EXPECT_NE(page.find("<form id=\"login-form\""), std::string::npos);
  // The search text fixes the order of the attributes as well as their values, so reordering them
  // in FormInput breaks this test.
  EXPECT_NE(page.find("type=\"text\" id=\"username\" name=\"username\" placeholder=\"\" required"), std::string::npos);
  EXPECT_NE(page.find("type=\"password\" id=\"password\" name=\"password\" placeholder=\"\" required"), std::string::npos);
  EXPECT_NE(page.find("<script src=\"/admin/static/login.js\"></script>"), std::string::npos);
  // The login page must not load the dashboard script, whose elements it does not have.
  EXPECT_EQ(page.find("admin.js"), std::string::npos);
  EXPECT_EQ(page.find("toggleTheme()\""), std::string::npos);  // no theme button on this page
}

TEST(Pages, DashboardCarriesEveryIdTheScriptAddresses) {
  std::string page = render([](std::ostream& os) { AdminPage(os, "root", serverStorage()); });
  EXPECT_NE(page.find("<title>ZFS Backup Admin Panel</title>"), std::string::npos);
  for (const char* id : {"stats-grid", "clients-tab", "snapshots-tab", "admins-tab", "clients-table",
                         "snapshot-client-filter", "snapshots-table", "admins-table", "add-client-modal",
                         "add-client-form", "new-client-id", "new-client-apikey", "new-client-storage",
                         "new-client-dataset", "new-client-quota", "new-client-enabled", "new-client-hourly",
                         "new-client-daily", "new-client-weekly", "new-client-monthly", "edit-client-modal",
                         "edit-client-form", "edit-client-id", "edit-client-apikey", "edit-client-storage",
                         "edit-client-dataset", "edit-client-quota", "edit-client-enabled", "edit-client-hourly",
                         "edit-client-daily", "edit-client-weekly", "edit-client-monthly", "add-admin-modal",
                         "add-admin-form", "new-admin-username", "new-admin-password", "new-admin-role",
                         "change-password-modal", "change-password-form", "change-password-admin-id",
                         "change-password-username", "change-password-new", "change-password-confirm",
                         "client-password-modal", "client-password-form", "client-password-client-id",
                         "client-password-client-name", "client-password-new", "client-password-confirm",
                         "new-client-quota-unit", "edit-client-quota-unit", "new-client-key-once",
                         "new-client-key-value", "new-client-last", "new-client-floor", "new-client-floor-unit",
                         "edit-client-last", "edit-client-floor", "edit-client-floor-unit", "edit-client-preview",
                         "snapshot-dataset-filter", "snapshots-count", "snapshots-more", "retention-modal",
                         "retention-client", "retention-content", "confirm-delete-modal", "confirm-delete-text",
                         "confirm-delete-list", "confirm-delete-button"}) {
    std::string needle = std::string(" id=\"") + id + "\"";
    size_t first = page.find(needle);
    EXPECT_NE(first, std::string::npos) << id;
    EXPECT_EQ(page.find(needle, first + 1), std::string::npos) << id << " is not unique";
  }
  // The panes: clients shown, the other two hidden.
  EXPECT_TRUE(std::regex_search(page, std::regex(R"(id="clients-tab" class="(?![^"]*\bhidden\b))")));
  EXPECT_TRUE(std::regex_search(page, std::regex(R"(id="snapshots-tab" class="hidden )")));
  EXPECT_TRUE(std::regex_search(page, std::regex(R"(id="admins-tab" class="hidden )")));
  EXPECT_NE(page.find("data-action=\"show-modal\" data-modal=\"add-client-modal\""), std::string::npos);
  EXPECT_NE(page.find("data-action=\"show-modal\" data-modal=\"add-admin-modal\""), std::string::npos);
  EXPECT_NE(page.find("<option value=\"\">All Clients</option>"), std::string::npos);
  EXPECT_NE(page.find("<option value=\"s3\" selected>S3</option><option value=\"local\" data-needs-dataset>Local "
                      "ZFS</option>"),
            std::string::npos);
  // Three cards reading "Loading...", the active tab first.
  int loading = 0;
  for (size_t at = page.find(">Loading...<"); at != std::string::npos; at = page.find(">Loading...<", at + 1)) ++loading;
  EXPECT_EQ(loading, 3);
  EXPECT_LT(page.find("data-tab=\"clients\""), page.find("data-tab=\"snapshots\""));
  EXPECT_NE(page.find(std::string(tabButtonClass(true)) + "\"><i class=\"fas fa-users\"></i> Clients"),
            std::string::npos);
  // The dashboard script comes after all the dialogs.
  EXPECT_GT(page.find("/admin/static/admin.js"), page.find("id=\"client-password-modal\""));
}

// A greyed placeholder reads as a default but saves nothing: the client
// dialogs carry real values or hints instead, and the figures are named for
// the script that fills them in.
TEST(Pages, DialogsHaveRealDefaultsAndNoPlaceholderThatLooksLikeAValue) {
  std::string page = render([](std::ostream& os) { AdminPage(os, "root", serverStorage()); });
  std::regex placeholder(R"#(placeholder="([^"]*)")#");
  for (std::sregex_iterator it(page.begin(), page.end(), placeholder), end; it != end; ++it) {
    std::string text = (*it)[1];
    EXPECT_TRUE(text.empty() || text == "Leave empty to keep current") << text;
  }
  EXPECT_NE(page.find("id=\"new-client-quota\" name=\"new-client-quota\" value=\"100\""), std::string::npos);
  EXPECT_TRUE(std::regex_search(
      page, std::regex(R"(<select id="new-client-quota-unit"[^>]*>(<option[^>]*>[^<]*</option>)*<option value="GiB" selected>)")));
  EXPECT_NE(page.find("id=\"new-client-dataset-hint\""), std::string::npos);
  for (const char* key : {"clients", "snapshots", "storage"}) {
    EXPECT_NE(page.find(std::string("data-stat=\"") + key + "\">Loading...<"), std::string::npos) << key;
  }
}

// The script keeps its own copy of the two class strings that the server renders. If only one side
// changes, switching tabs would leave buttons with a mixture of old and new classes.
TEST(StaticFiles, ScriptSwapsExactlyTheTabStateSetsTheServerRenders) {
  auto js = findStaticFile("admin.js");
  ASSERT_TRUE(js.has_value());
  // The quotes around the string require a complete script literal, not just a part of a longer
  // one.
  EXPECT_NE(js->find("'" + std::string(tabButtonClass(true)) + "'"), std::string::npos);
  EXPECT_NE(js->find("'" + std::string(tabButtonClass(false)) + "'"), std::string::npos);
}

// Every /admin/static/ reference in the pages and every url() in the embedded
// stylesheets must name an embedded file, or the console breaks offline.
TEST(StaticFiles, EveryReferencedFileIsEmbedded) {
  std::string pages = render([](std::ostream& os) {
    LoginPage(os);
    AdminPage(os, "root", serverStorage());
  });
  std::set<std::string> referenced;
  // The captured name ends at a quote, white space or a closing bracket, so it works for
  // attributes and for inline styles alike.
  std::regex pageRef(R"(/admin/static/([^"'\s)]+))");
  for (std::sregex_iterator it(pages.begin(), pages.end(), pageRef), end; it != end; ++it) referenced.insert((*it)[1]);
  for (const char* sheet : {"console.css", "fontawesome.css", "inter.css"}) {
    auto css = findStaticFile(sheet);
    ASSERT_TRUE(css.has_value()) << sheet;
    std::string text(*css);
    // Quotes and white space inside url() are optional in CSS; the capture leaves them out and
    // keeps only the target.
    std::regex urlRef(R"(url\(\s*['"]?([^'")]+)['"]?\s*\))");
    for (std::sregex_iterator it(text.begin(), text.end(), urlRef), end; it != end; ++it) {
      std::string target = (*it)[1];
      // A data: target carries its content inline, so there is no file to look up.
      if (target.rfind("data:", 0) == 0) continue;
      // Stylesheet targets are relative to the sheet, so a bare name resolves to the same static
      // folder. A slash would point to a subfolder or another place, which the flat lookup by name
      // does not cover.
      EXPECT_EQ(target.find('/'), std::string::npos) << sheet << " refers to " << target;
      referenced.insert(target);
    }
  }
  // These three names prove that the patterns really matched in the pages, in the icon sheet and
  // in the font sheet. With an empty set the loop below would pass without checking anything.
  EXPECT_TRUE(referenced.count("console.css"));
  EXPECT_TRUE(referenced.count("fa-solid-900.woff2"));
  EXPECT_TRUE(referenced.count("inter-latin-700-normal.woff2"));
  for (const auto& name : referenced) {
    auto file = findStaticFile(name);
    EXPECT_TRUE(file.has_value() && !file->empty()) << name;
  }
}

TEST(StaticFiles, LookupIsExactAndTypesFollowTheEnding) {
  EXPECT_TRUE(findStaticFile("login.js").has_value());
  // No case folding, path cleaning or guessing of endings takes place: each of these names is
  // close to a real one and must still miss.
  for (const char* name : {"", "/admin.js", "./admin.js", "ADMIN.JS", "admin.js/", "admin", "static/admin.js"}) {
    EXPECT_FALSE(findStaticFile(name).has_value()) << name;
  }
  EXPECT_EQ(staticContentType("admin.js"), "application/javascript; charset=utf-8");
  EXPECT_EQ(staticContentType("console.css"), "text/css; charset=utf-8");
  EXPECT_EQ(staticContentType("fa-solid-900.woff2"), "application/octet-stream");
  // The ending is compared with its case, and whatever is not recognised falls back to the general
  // binary type.
  EXPECT_EQ(staticContentType("ADMIN.JS"), "application/octet-stream");
  // The fonts are the real files, not stubs.
  auto font = findStaticFile("fa-solid-900.woff2");
  ASSERT_TRUE(font.has_value());
  // WOFF2 files begin with these four bytes.
  EXPECT_EQ(font->substr(0, 4), "wOF2");
}

}  // namespace
}  // namespace floe::console

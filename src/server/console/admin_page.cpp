#include <utility>
#include <vector>

#include "server/console/components.h"
#include "server/console/pages.h"

namespace floe::console {

namespace {

constexpr std::string_view kCardClass =
    "rounded-2xl p-4 sm:p-6 bg-white dark:bg-slate-900/60 backdrop-blur border border-slate-200 dark:border-slate-800 "
    "shadow-sm animate-fade-in";
constexpr std::string_view kAddButtonClass =
    "flex items-center gap-2 px-4 py-2.5 rounded-xl font-medium text-white bg-gradient-to-r from-emerald-500 "
    "to-green-600 hover:from-emerald-400 hover:to-green-500 shadow-lg shadow-emerald-500/20 "
    "transition-all duration-200";
constexpr std::string_view kFilterClass =
    "w-full sm:w-auto px-4 py-2.5 rounded-xl bg-slate-50 dark:bg-slate-800/60 border border-slate-200 "
    "dark:border-slate-700 text-slate-900 dark:text-slate-100 cursor-pointer focus:outline-none focus:ring-2 "
    "focus:ring-violet-500";
constexpr std::string_view kTableHeadClass =
    "px-4 py-3 text-left text-xs font-semibold uppercase tracking-wider text-slate-500 dark:text-slate-400";

// The icon is given without its style class, as in "fa-users"; the "fas " before it is written
// here.
void paneHeading(std::ostream& os, std::string_view icon, std::string_view text) {
  os << "<h2 class=\"flex items-center gap-3 text-xl font-semibold text-slate-900 dark:text-white\">"
        "<span class=\"w-10 h-10 rounded-xl bg-violet-100 dark:bg-violet-500/20 flex items-center justify-center\">"
        "<i class=\"fas "
     << esc(icon) << " text-violet-600 dark:text-violet-400\"></i></span>" << esc(text) << "</h2>";
}

// The type is "button" because a button's default type would submit a form around it. The click's
// meaning travels in the data attributes, and modal must equal the name its dialog passes to
// Modal.
void addButton(std::ostream& os, std::string_view modal, std::string_view text) {
  os << "<button type=\"button\" data-action=\"show-modal\" data-modal=\"" << esc(modal) << "\" class=\""
     << kAddButtonClass << "\"><i class=\"fas fa-plus\"></i> " << esc(text) << "</button>";
}

// Below 640 px the table is drawn as one card per row (the row-cards rules in
// style/console.css); admin.js labels each cell from these headings.
void table(std::ostream& os, const std::vector<std::string_view>& heads, std::string_view bodyId) {
  os << "<div class=\"sm:overflow-x-auto\"><table class=\"row-cards w-full text-sm\"><thead><tr class=\"border-b "
        "border-slate-200 dark:border-slate-800\">";
  for (auto h : heads) os << "<th class=\"" << kTableHeadClass << "\">" << esc(h) << "</th>";
  os << "</tr></thead><tbody id=\"" << esc(bodyId) << "\"></tbody></table></div>\n";
}

// Unlike icon and text, gradient is written unescaped into the class attribute, so pass only fixed
// class lists such as the two below.
void submitButton(std::ostream& os, std::string_view gradient, std::string_view icon, std::string_view text) {
  os << "<button type=\"submit\" class=\"w-full mt-2 py-3 rounded-xl font-semibold text-white " << gradient
     << " shadow-lg transition-all duration-200 flex items-center justify-center gap-2\"><i class=\"fas "
     << esc(icon) << "\"></i> " << esc(text) << "</button>\n";
}

// Green marks the forms that create something, violet those that change an existing client or
// admin.
constexpr std::string_view kGreen = "bg-gradient-to-r from-emerald-500 to-green-600 hover:from-emerald-400 hover:to-green-500";
constexpr std::string_view kViolet = "bg-gradient-to-r from-violet-600 to-fuchsia-600 hover:from-violet-500 hover:to-fuchsia-500";

// The counts start empty, which saves 0: a greyed number here would read as
// a default that is never stored. The floor starts empty too: the server's
// own (MIN_RETENTION) then applies.
void rotationFields(std::ostream& os, std::string_view prefix) {
  os << "<div class=\"mt-2 mb-2 pt-4 border-t border-slate-200 dark:border-slate-800\">"
        "<h4 class=\"flex items-center gap-2 mb-1 text-sm font-semibold text-slate-700 dark:text-slate-300\">"
        "<i class=\"fas fa-clock-rotate-left text-violet-500\"></i> Rotation Policy</h4>"
        "<p class=\""
     << kHintClass
     << " mb-3\">Restore points to keep: the newest N, and the newest snapshot of each of the most recent hours, "
        "days, weeks and months. An empty field saves 0; all 0 leaves retention to the quota alone.</p>"
        "<div class=\"grid grid-cols-2 gap-x-4\">\n";
  std::string p(prefix);
  FormInput(os, p + "last", "Keep Last", "number", "", false);
  FormInput(os, p + "hourly", "Keep Hourly", "number", "", false);
  FormInput(os, p + "daily", "Keep Daily", "number", "", false);
  FormInput(os, p + "weekly", "Keep Weekly", "number", "", false);
  FormInput(os, p + "monthly", "Keep Monthly", "number", "", false);
  os << "</div>\n";
  DurationInput(os, p + "floor", "Retention Floor",
                "Rotation deletes nothing younger than this. It can raise the server's floor, never lower it; "
                "empty: the server's.");
  os << "</div>\n";
}

// Where the Edit dialog shows what its policy, floor and quota would do at
// the next rotation, before anything is saved (filled by admin.js).
void previewPanel(std::ostream& os, std::string_view id) {
  os << "<div id=\"" << esc(id)
     << "\" class=\"mb-4 p-3 rounded-xl bg-slate-50 dark:bg-slate-800/40 border border-slate-200 "
        "dark:border-slate-700 text-sm\" aria-live=\"polite\"></div>\n";
}

constexpr std::string_view kDatasetHint =
    "The dataset on the server's pool that this client's snapshots are received into, "
    "such as backup/CLIENT_ID. Needed for local storage.";

// The key field of the add dialog, with a generator. A generated key is shown
// once in full beside a copy button: the server stores only its hash.
void newKeyField(std::ostream& os) {
  os << "<div class=\"mb-4\"><label for=\"new-client-apikey\" class=\"" << kLabelClass
     << "\">API Key</label><div class=\"flex gap-2\">"
        "<input type=\"text\" id=\"new-client-apikey\" name=\"new-client-apikey\" required autocomplete=\"off\" "
        "spellcheck=\"false\" aria-describedby=\"new-client-apikey-hint\" class=\""
     << kFieldClass
     << " min-w-0 font-mono\">"
        "<button type=\"button\" data-action=\"generate-key\" data-key-field=\"new-client-apikey\" "
        "class=\"shrink-0 flex items-center gap-2 px-3 rounded-xl text-sm font-medium bg-slate-100 "
        "dark:bg-slate-800/60 text-slate-700 dark:text-slate-300 border border-slate-200 dark:border-slate-700 "
        "hover:bg-slate-200 dark:hover:bg-slate-700 transition-all duration-200\">"
        "<i class=\"fas fa-dice\"></i> Generate</button></div>"
        "<p id=\"new-client-apikey-hint\" class=\""
     << kHintClass
     << "\">Type a key or generate a random one (32 bytes, hex).</p>"
        "<div id=\"new-client-key-once\" class=\"hidden mt-2 p-3 rounded-xl bg-amber-50 dark:bg-amber-500/10 "
        "border border-amber-200 dark:border-amber-500/30\">"
        "<code id=\"new-client-key-value\" class=\"block font-mono text-xs break-all text-slate-900 "
        "dark:text-slate-100 select-all\"></code>"
        "<div class=\"mt-2 flex flex-wrap items-center gap-3\">"
        "<button type=\"button\" data-action=\"copy-key\" data-key-field=\"new-client-apikey\" "
        "class=\"flex items-center gap-2 px-3 py-1.5 rounded-lg text-xs font-medium text-white bg-gradient-to-r "
        "from-violet-600 to-fuchsia-600 hover:opacity-90\"><i class=\"fas fa-copy\"></i> "
        "<span data-copy-label>Copy</span></button>"
        "<p class=\"text-xs text-amber-800 dark:text-amber-300\">Copy this key now: it is not shown again once "
        "the client is created (the server keeps only its hash).</p>"
        "</div></div></div>\n";
}

}  // namespace

std::vector<SelectOption> storageOptions(const std::vector<const StorageKind*>& kinds) {
  std::vector<SelectOption> options;
  for (const StorageKind* k : kinds) {
    SelectOption o{k->type, k->label, k->consoleDefault};
    // admin.js makes the dataset field required while such a kind is chosen.
    if (k->needsDataset) o.Flags.push_back("needs-dataset");
    options.push_back(std::move(o));
  }
  return options;
}

void AddClientModal(std::ostream& os, const std::vector<SelectOption>& storage) {
  Modal(os, "add-client-modal", "Add New Client", [&storage](std::ostream& os) {
    os << "<form id=\"add-client-form\" method=\"post\">\n";
    FormInput(os, "new-client-id", "Client ID", "text", "", true);
    newKeyField(os);
    FormSelect(os, "new-client-storage", "Storage Type", storage);
    FormInput(os, "new-client-dataset", "Target Dataset", "text", "", false, kDatasetHint);
    // A real default, saved as shown.
    QuotaInput(os, "new-client-quota", "Quota", "100", "GiB");
    FormCheckbox(os, "new-client-enabled", "Enabled", true);
    rotationFields(os, "new-client-");
    submitButton(os, kGreen, "fa-plus", "Create Client");
    os << "</form>";
  });
}

// Wide screens show the preview beside the fields that change it.
void EditClientModal(std::ostream& os, const std::vector<SelectOption>& storage) {
  Modal(
      os, "edit-client-modal", "Edit Client",
      [&storage](std::ostream& os) {
        os << "<form id=\"edit-client-form\" method=\"post\">\n"
              "<input type=\"hidden\" id=\"edit-client-id\" name=\"edit-client-id\">\n"
              "<div class=\"lg:grid lg:grid-cols-2 lg:gap-x-8\"><div>\n";
        FormInput(os, "edit-client-apikey", "New API Key (leave empty to keep current)", "text",
                  "Leave empty to keep current", false);
        FormSelect(os, "edit-client-storage", "Storage Type", storage);
        FormInput(os, "edit-client-dataset", "Target Dataset", "text", "", false,
                  "The dataset on the server's pool that this client's snapshots are received into. "
                  "Left empty, the current one stays.");
        QuotaInput(os, "edit-client-quota", "Quota", "", "GiB");
        FormCheckbox(os, "edit-client-enabled", "Enabled", false);
        rotationFields(os, "edit-client-");
        os << "</div><div class=\"lg:sticky lg:top-0 lg:self-start\">"
              "<h4 class=\"flex items-center gap-2 mb-2 text-sm font-semibold text-slate-700 dark:text-slate-300\">"
              "<i class=\"fas fa-eye text-violet-500\"></i> Preview of the next rotation</h4>\n";
        previewPanel(os, "edit-client-preview");
        os << "</div></div>\n";
        submitButton(os, kViolet, "fa-save", "Update Client");
        os << "</form>";
      },
      "max-w-lg lg:max-w-4xl");
}

// A client's retention as it stands: what its policy keeps and what the next
// rotation would delete (filled by admin.js).
void RetentionModal(std::ostream& os) {
  Modal(
      os, "retention-modal", "Retention Preview",
      [](std::ostream& os) {
        os << "<p id=\"retention-client\" class=\"mb-3 font-semibold text-slate-900 dark:text-white break-all\"></p>";
        previewPanel(os, "retention-content");
      },
      "max-w-lg lg:max-w-2xl");
}

// The second question of a delete that breaks a chain: the snapshots that
// would no longer restore are named before anything is deleted.
void ConfirmDeleteModal(std::ostream& os) {
  Modal(os, "confirm-delete-modal", "Confirm Delete", [](std::ostream& os) {
    os << "<p id=\"confirm-delete-text\" class=\"mb-3 text-sm text-slate-700 dark:text-slate-300 break-words\"></p>"
          "<ul id=\"confirm-delete-list\" class=\"mb-3 max-h-60 overflow-y-auto rounded-xl border border-red-200 "
          "dark:border-red-500/30 bg-red-50 dark:bg-red-500/10 divide-y divide-red-100 dark:divide-red-500/20 "
          "text-sm\"></ul>"
          "<p class=\""
       << kHintClass
       << " mb-4\">They are restored through this snapshot. The next backup of that dataset will then be a full "
          "one.</p>"
          "<div class=\"flex flex-wrap justify-end gap-3\">"
          "<button type=\"button\" class=\"modal-close px-4 py-2.5 rounded-xl font-medium bg-slate-100 "
          "dark:bg-slate-800/60 text-slate-700 dark:text-slate-300 border border-slate-200 dark:border-slate-700 "
          "hover:bg-slate-200 dark:hover:bg-slate-700\" data-modal-id=\"confirm-delete-modal\">Cancel</button>"
          "<button type=\"button\" id=\"confirm-delete-button\" data-action=\"confirm-delete\" class=\"flex "
          "items-center gap-2 px-4 py-2.5 rounded-xl font-semibold text-white bg-gradient-to-r from-red-500 "
          "to-rose-600 hover:opacity-90\"><i class=\"fas fa-trash\"></i> Delete anyway</button>"
          "</div>";
  });
}

void AddAdminModal(std::ostream& os) {
  Modal(os, "add-admin-modal", "Add New Admin", [](std::ostream& os) {
    os << "<form id=\"add-admin-form\" method=\"post\">\n";
    FormInput(os, "new-admin-username", "Username", "text", "", true);
    FormInput(os, "new-admin-password", "Password", "password", "", true);
    // The role list is fixed here and offers a single choice.
    FormSelect(os, "new-admin-role", "Role", {{"admin", "Admin", true}});
    submitButton(os, kGreen, "fa-plus", "Create Admin");
    os << "</form>";
  });
}

// The account appears twice in this form: as a hidden id, written without a value, and as a
// visible user name.
void ChangePasswordModal(std::ostream& os) {
  Modal(os, "change-password-modal", "Change Password", [](std::ostream& os) {
    os << "<form id=\"change-password-form\" method=\"post\">\n"
          "<input type=\"hidden\" id=\"change-password-admin-id\" name=\"change-password-admin-id\">\n";
    FormInput(os, "change-password-username", "Admin Username", "text", "", true);
    FormInput(os, "change-password-new", "New Password", "password", "", true);
    FormInput(os, "change-password-confirm", "Confirm New Password", "password", "", true);
    submitButton(os, kViolet, "fa-key", "Change Password");
    os << "</form>";
  });
}

void ClientPasswordModal(std::ostream& os) {
  Modal(os, "client-password-modal", "Set Client API Key", [](std::ostream& os) {
    os << "<form id=\"client-password-form\" method=\"post\">\n"
          "<input type=\"hidden\" id=\"client-password-client-id\" name=\"client-password-client-id\">\n";
    FormInput(os, "client-password-client-name", "Client ID", "text", "", true);
    FormInput(os, "client-password-new", "New API Key", "text", "", true);
    FormInput(os, "client-password-confirm", "Confirm API Key", "text", "", true);
    submitButton(os, kViolet, "fa-key", "Set API Key");
    os << "</form>";
  });
}

void AdminPage(std::ostream& os, std::string_view username, const std::vector<SelectOption>& storage) {
  std::string user(username);
  Layout(os, "ZFS Backup Admin Panel", [&user, &storage](std::ostream& os) {
    os << "<div class=\"max-w-7xl mx-auto px-4 sm:px-6 lg:px-8 pb-12\">\n";
    Header(os, user);
    os << "<div id=\"stats-grid\" class=\"grid grid-cols-3 gap-2 sm:gap-6 mb-4 sm:mb-8\">\n";
    StatsCard(os, "Clients", "Loading...", "clients");
    StatsCard(os, "Total Snapshots", "Loading...", "snapshots");
    StatsCard(os, "Total Storage", "Loading...", "storage");
    os << "</div>\n<div class=\"flex flex-wrap gap-2 sm:gap-3 mb-4 sm:mb-6\">\n";
    TabButton(os, "clients", "Clients", true);
    TabButton(os, "snapshots", "Snapshots", false);
    TabButton(os, "admins", "Admins", false);
    os << "</div>\n";

    os << "<div id=\"clients-tab\" class=\"" << kCardClass << "\">"
       << "<div class=\"flex flex-wrap items-center justify-between gap-4 mb-6\">";
    paneHeading(os, "fa-users", "Clients");
    addButton(os, "add-client-modal", "Add Client");
    os << "</div>\n";
    table(
        os,
        {"Client ID", "Storage Type", "Quota", "Used", "Snapshots", "Status", "Last Backup", "Verification", "Actions"},
        "clients-table");
    os << "</div>\n";

    os << "<div id=\"snapshots-tab\" class=\"hidden " << kCardClass << "\">"
       << "<div class=\"flex flex-wrap items-center justify-between gap-4 mb-6\">";
    paneHeading(os, "fa-images", "Snapshots");
    // The dataset filter offers the chosen client's datasets; with all
    // clients it stays hidden.
    os << "<div class=\"flex flex-wrap gap-2 w-full sm:w-auto\">"
          "<select id=\"snapshot-client-filter\" aria-label=\"Client\" class=\""
       << kFilterClass
       << "\"><option value=\"\">All Clients</option></select>"
          "<select id=\"snapshot-dataset-filter\" aria-label=\"Dataset\" class=\"hidden "
       << kFilterClass << "\"><option value=\"\">All Datasets</option></select></div>";
    os << "</div>\n";
    table(os, {"Client", "Snapshot ID", "Timestamp", "Size", "Type", "Restorable", "Verified", "Actions"},
          "snapshots-table");
    // Pages of the newest records first; "Load more" appends the next.
    os << "<div id=\"snapshots-pager\" class=\"mt-4 flex flex-wrap items-center justify-between gap-3\">"
          "<span id=\"snapshots-count\" class=\"text-sm text-slate-500 dark:text-slate-400\"></span>"
          "<button type=\"button\" id=\"snapshots-more\" data-action=\"load-more-snapshots\" class=\"hidden "
          "flex items-center gap-2 px-4 py-2 rounded-xl text-sm font-medium bg-slate-100 dark:bg-slate-800/60 "
          "text-slate-700 dark:text-slate-300 border border-slate-200 dark:border-slate-700 hover:bg-slate-200 "
          "dark:hover:bg-slate-700 transition-all duration-200\"><i class=\"fas fa-angles-down\"></i> "
          "Load more</button></div>\n";
    os << "</div>\n";

    os << "<div id=\"admins-tab\" class=\"hidden " << kCardClass << "\">"
       << "<div class=\"flex flex-wrap items-center justify-between gap-4 mb-6\">";
    paneHeading(os, "fa-user-shield", "Admin Users");
    addButton(os, "add-admin-modal", "Add Admin");
    os << "</div>\n";
    table(os, {"ID", "Username", "Role", "Created", "Actions"}, "admins-table");
    os << "</div>\n";

    os << "</div>\n";
    AddClientModal(os, storage);
    EditClientModal(os, storage);
    AddAdminModal(os);
    ChangePasswordModal(os);
    ClientPasswordModal(os);
    RetentionModal(os);
    ConfirmDeleteModal(os);
    AdminScripts(os);
  });
}

}  // namespace floe::console

// The console's shared HTML components. Each writes its markup to a stream
// and escapes every value it is given. The ids, classes and data attributes
// written here are the hooks admin.js and login.js rely on.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "server/console/html.h"

namespace floe::console {

struct SelectOption {
  std::string Value;
  std::string Label;
  bool Selected = false;
  // Each is written as a valueless data-FLAG attribute for the scripts; only
  // names of a-z, 0-9 and '-' are written.
  std::vector<std::string> Flags = {};
};

// The whole document: head with the embedded stylesheets and the theme code,
// the body with its background, and the child in a content layer.
void Layout(std::ostream& os, std::string_view title, const Child& child);
// The dashboard's sticky top bar: brand, theme switch, user chip, logout.
void Header(std::ostream& os, std::string_view username);
// `key` names the figure for admin.js (data-stat), which fills in the value.
void StatsCard(std::ostream& os, std::string_view title, std::string_view value, std::string_view key = {});
void TabButton(std::ostream& os, std::string_view id, std::string_view label, bool active);
// A placeholder is only for text that cannot be mistaken for a value; what a
// field means or expects goes in `hint`, a line below it (id "ID-hint").
void FormInput(std::ostream& os, std::string_view id, std::string_view label, std::string_view inputType,
               std::string_view placeholder, bool required, std::string_view hint = {});
// A size: a number (id, decimals allowed) and its unit (id "ID-unit": MiB,
// GiB or TiB), prefilled with `value` and `unit`. admin.js turns them into
// bytes and keeps a loaded byte value exact while they are not edited.
void QuotaInput(std::ostream& os, std::string_view id, std::string_view label, std::string_view value,
                std::string_view unit, std::string_view hint = {});
// The units QuotaInput offers, smallest first.
inline constexpr std::string_view kQuotaUnits[] = {"MiB", "GiB", "TiB"};
// A span of time: a number (id, decimals allowed, empty allowed) and its unit
// (id "ID-unit": hours or days, days chosen). admin.js turns them into
// seconds and keeps a loaded value exact while they are not edited.
void DurationInput(std::ostream& os, std::string_view id, std::string_view label, std::string_view hint = {});
inline constexpr std::string_view kDurationUnits[] = {"hours", "days"};
void FormSelect(std::ostream& os, std::string_view id, std::string_view label,
                const std::vector<SelectOption>& options);
void FormCheckbox(std::ostream& os, std::string_view id, std::string_view label, bool checked);
// A hidden dialog: backdrop (fixed, hidden, data-modal-id), panel (modal-content),
// title bar with the close button (modal-close), body holding the child.
// `width`: the panel's width classes.
void Modal(std::ostream& os, std::string_view id, std::string_view title, const Child& child,
           std::string_view width = "max-w-lg");
// The script element that loads the dashboard script.
void AdminScripts(std::ostream& os);

std::string_view statsIcon(std::string_view title);
std::string_view tabIcon(std::string_view id);
// The state class set of a tab button; admin.js swaps exactly these two.
std::string_view tabButtonClass(bool active);

// Shared class sets, also used by the pages.
inline constexpr std::string_view kFieldClass =
    "w-full px-4 py-2.5 rounded-xl bg-slate-50 dark:bg-slate-800/60 border border-slate-200 "
    "dark:border-slate-700 text-slate-900 dark:text-slate-100 placeholder-slate-400 "
    "dark:placeholder-slate-500 focus:outline-none focus:ring-2 focus:ring-violet-500 "
    "focus:border-transparent transition-all duration-200";
inline constexpr std::string_view kLabelClass =
    "block text-sm font-medium text-slate-700 dark:text-slate-300 mb-2";
inline constexpr std::string_view kHintClass = "mt-1.5 text-xs text-slate-500 dark:text-slate-400";

}  // namespace floe::console

// The two console pages and the dashboard's dialogs.
#pragma once

#include <ostream>
#include <string_view>

namespace floe::console {

void LoginPage(std::ostream& os);
void AdminPage(std::ostream& os, std::string_view username);

void AddClientModal(std::ostream& os);
void EditClientModal(std::ostream& os);
void AddAdminModal(std::ostream& os);
void ChangePasswordModal(std::ostream& os);
void ClientPasswordModal(std::ostream& os);

}  // namespace floe::console

// The two console pages and the dashboard's dialogs.
#pragma once

#include <ostream>
#include <string_view>
#include <vector>

#include "server/console/components.h"
#include "server/storage/backend.h"

namespace floe::console {

void LoginPage(std::ostream& os);
// The storage choice of the client dialogs: every kind the server knows, in
// the registry's order, the console default preselected.
std::vector<SelectOption> storageOptions(const std::vector<const StorageKind*>& kinds);

void AdminPage(std::ostream& os, std::string_view username, const std::vector<SelectOption>& storage);

void AddClientModal(std::ostream& os, const std::vector<SelectOption>& storage);
void EditClientModal(std::ostream& os, const std::vector<SelectOption>& storage);
void AddAdminModal(std::ostream& os);
void ChangePasswordModal(std::ostream& os);
void ClientPasswordModal(std::ostream& os);
void RetentionModal(std::ostream& os);
void ConfirmDeleteModal(std::ostream& os);

}  // namespace floe::console

// The settings files of the bundle over the configuration store, and the bundle's effective
// configuration of a project and agent: the settings read afresh and folded for the project's
// folder, as canonical JSON.
#pragma once

#include <memory>
#include <string>

#include "config/store/config_store.h"
#include "daemon/nimbard/services/family_interfaces.h"
#include "storage/schema/nimbar_database.h"

namespace nimbar::daemon {

class StoredConfigFiles : public ConfigFileServing {
 public:
  explicit StoredConfigFiles(std::shared_ptr<config::ConfigStore> store) : store_(std::move(store)) {}
  ConfigFileText read(const std::string& path) override { return store_->read(path); }
  std::vector<Diagnostic> validate(const std::string& path, const std::string& text) override {
    return store_->validate(path, text);
  }
  ConfigSaveResult save(const std::string& path, const std::string& text, const std::string& baseHash) override {
    return store_->save(path, text, baseHash);
  }

 private:
  std::shared_ptr<config::ConfigStore> store_;
};

// notFound for a non-empty agent id other than "claude-code" and for a non-empty project id the
// database does not know; otherwise the configuration folded afresh, without run overrides, for
// the project's folder (none for an empty project id). The resolver's refusals pass.
std::string storedEffectiveConfig(storage::NimbarDatabase& database, const config::ConfigStore& store,
                                  const std::string& projectId, const std::string& agentId);

}  // namespace nimbar::daemon

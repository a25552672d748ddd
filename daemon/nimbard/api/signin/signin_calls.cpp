#include "daemon/nimbard/api/signin/signin_calls.h"

#include <algorithm>
#include <map>

#include "daemon/nimbard/api/credentials/credential_calls.h"
#include "daemon/nimbard/api/frame/request_checks.h"

namespace nimbar::daemon {
namespace {

using Slot = AgentDefinition::SignInSlot;
using Way = AgentDefinition::SignInChoice;

std::string lowered(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return text;
}

// What a stored credential offers a way.
struct Stored {
  std::optional<std::string> header;  // lower case
  std::optional<std::string> format;
  std::vector<std::string> hosts;
};
using StoredTable = std::map<std::string, Stored>;

const Stored* storedAt(const StoredTable& table, const std::string& slot) {
  const auto it = table.find(slot);
  return it == table.end() ? nullptr : &it->second;
}

bool isLink(const Way& way) { return std::holds_alternative<AgentDefinition::SignInSetup::HostKeychain>(way.setup.value); }

bool fits(const Stored& stored, const Way& way) {
  return stored.header && stored.format && *stored.header == lowered(way.header) && *stored.format == way.format;
}

// The way that owns the credential stored under the bare credential slot: the first way that is
// no link way and that the credential fits, provided that way's own slot holds nothing.
std::optional<std::string> oldOwner(const Slot& credential, const StoredTable& table) {
  const Stored* old = storedAt(table, credential.slot);
  if (!old) return std::nullopt;
  for (const Way& way : credential.choices) {
    if (isLink(way) || !fits(*old, way)) continue;
    if (storedAt(table, SignInWayList::slot(credential, way))) return std::nullopt;
    return way.id;
  }
  return std::nullopt;
}

// The way a run uses with no way asked for: the first way with a credential, if that credential
// fits the way and names only hosts of the definition.
std::optional<std::string> pick(const Slot& credential, const StoredTable& table) {
  const std::optional<std::string> owner = oldOwner(credential, table);
  for (const Way& way : credential.choices) {
    const Stored* found = storedAt(table, SignInWayList::slot(credential, way));
    if (!found && owner == way.id) found = storedAt(table, credential.slot);
    if (!found) continue;
    if (!fits(*found, way)) return std::nullopt;
    for (const std::string& host : found->hosts) {
      if (std::find(credential.hosts.begin(), credential.hosts.end(), host) == credential.hosts.end()) return std::nullopt;
    }
    return way.id;
  }
  return std::nullopt;
}

SignInWaySetup setupOf(const Way& way) {
  SignInWaySetup setup;
  std::visit(
      [&](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, AgentDefinition::SignInSetup::HostCommand>) {
          setup.value = SignInWaySetup::HostCommand{s.argv, s.tokenPrefix};
        } else if constexpr (std::is_same_v<S, AgentDefinition::SignInSetup::HostKeychain>) {
          setup.value = SignInWaySetup::HostKeychain{s.item.service, s.tokenPrefix};
        } else {
          setup.value = SignInWaySetup::Paste{};
        }
      },
      way.setup.value);
  return setup;
}

}  // namespace

std::string SignInWayList::slot(const Slot& credential, const Way& way) { return credential.slot + "-" + way.id; }

SignInWaysReply SignInWayList::reply(const std::vector<Slot>& credentials, const std::vector<CredentialSummary>& held,
                                     const std::function<std::optional<std::string>(const std::string&)>& note) {
  StoredTable table;
  for (const CredentialSummary& summary : held) {
    if (!summary.hasSecret) continue;
    Stored stored{std::nullopt, std::nullopt, summary.hosts};
    if (summary.kind == CredentialKindName::header) {
      stored.header = lowered(summary.header);
      stored.format = summary.formatPrefix + std::string(CredentialKind::secretMarker);
    }
    table.emplace(summary.slot, std::move(stored));
  }
  SignInWaysReply reply;
  const Slot* firstHeld = nullptr;
  for (const Slot& credential : credentials) {
    const std::optional<std::string> owner = oldOwner(credential, table);
    for (const Way& way : credential.choices) {
      SignInWay listed;
      listed.credential = credential.slot;
      listed.id = way.id;
      listed.title = way.title;
      listed.hint = way.hint;
      listed.setup = setupOf(way);
      listed.slot = slot(credential, way);
      listed.header = way.header;
      listed.format = way.format;
      listed.hosts = credential.hosts;
      if (storedAt(table, listed.slot)) {
        listed.state = SignInWayState::stored;
      } else if (owner == way.id) {
        listed.state = SignInWayState::storedInOldSlot;
      } else {
        listed.state = SignInWayState::empty;
      }
      if (listed.state != SignInWayState::empty && !firstHeld) firstHeld = &credential;
      if (isLink(way)) listed.note = note(listed.slot);
      reply.ways.push_back(std::move(listed));
    }
  }
  if (firstHeld) reply.current = pick(*firstHeld, table);
  return reply;
}

void chooseLink(const std::string& link, const std::vector<Slot>& credentials, const ServeServices& services) {
  const Slot* credential = nullptr;
  const Way* way = nullptr;
  for (const Slot& c : credentials) {
    const auto it = std::find_if(c.choices.begin(), c.choices.end(), [&](const Way& w) { return w.id == link; });
    if (it != c.choices.end()) {
      credential = &c;
      way = &*it;
      break;
    }
  }
  const auto* setup = way ? std::get_if<AgentDefinition::SignInSetup::HostKeychain>(&way->setup.value) : nullptr;
  if (!setup) throw NimbarError(NimbarError::Code::invalidState, "The way to link is not a link way of this agent.");
  const auto& allowed = AgentDefinition::allowedHostKeychainItems();
  if (std::find(allowed.begin(), allowed.end(), setup->item) == allowed.end()) {
    throw NimbarError(NimbarError::Code::configInvalid, "Nimbar does not read this sign-in item.");
  }
  const SlotName slot = CredentialRequests::slotName(SignInWayList::slot(*credential, *way));
  // One read proves the host is signed in; the token itself is dropped at once.
  services.hostKeychain->read(setup->item, setup->tokenPrefix, slot.rawValue());
  const CheckedCredential linked{slot, way->title, CredentialKind::header(way->header, way->format), credential->hosts,
                                 std::string(Placeholder::defaultPrefix)};
  services.credentials->set(linked, HostKeychainLink::marker());
}

SignInWaysReply signInWaysCall(const ServeServices& services, std::string_view data) {
  const auto request = goldenRequest<SignInWaysRequest>(data);
  const auto credentials = services.agentCredentials(request.agentId);
  if (!credentials) throw NimbarError(NimbarError::Code::notFound, "The agent does not exist.");
  if (request.link) chooseLink(*request.link, *credentials, services);
  const std::vector<CredentialSummary> held = services.credentials->list();
  return SignInWayList::reply(*credentials, held,
                              [&](const std::string& slot) { return services.hostKeychain->note(slot); });
}

}  // namespace nimbar::daemon

// The fallbacks: what a member of the service bundle answers when no live service fills it.
// Each failing operation ignores its arguments and throws its family's fixed invalidState error;
// none makes up a list or a reply.
#pragma once

#include "daemon/nimbard/services/service_interfaces.h"

namespace nimbar::daemon {

struct UnavailableImageBuilds { static NimbarError error(); };
struct UnavailableGoldenImages { static NimbarError error(); };
struct UnavailableCredentials { static NimbarError error(); };
struct UnavailableChanges { static NimbarError error(); };
struct UnavailableMcp { static NimbarError error(); };
struct UnavailableMemory { static NimbarError error(); };

class UnavailableAdvice : public AdviceReporting {
 public:
  static NimbarError error();
  ReportAdviceStepReply report(const ReportAdviceStepRequest&) override;
  AdviceRecordsReply records(const AdviceRecordsRequest&) override;
  void forget(const RunID&) override {}
};

class UnavailableAllow : public AllowRuleAdding {
 public:
  static NimbarError error();
  static NimbarError settingsError();
};

class UnavailableEvents : public EventReading {
 public:
  static NimbarError error();
  EventsPage events(const EventsRequest&, const RunID&) override;
  NetworkCoverage networkCoverage(const RunID&) override;
  EventBlobReply eventBlob(const EventBlobRequest&, const RunID&) override;
};

}  // namespace nimbar::daemon

#include "daemon/nimbard/api/files/import_call.h"

#include <sys/stat.h>

#include "daemon/nimbard/api/frame/call_frame.h"
#include "daemon/nimbard/api/frame/request_checks.h"
#include "kit/run/daemon_stopping.h"

namespace nimbar::daemon {
namespace {

ImportFilesReply importParsed(const ServeServices& services, const ServeState& state, std::string_view data,
                              const std::vector<UniqueFd>& handles, std::optional<std::string>& runText) {
  if (state.isStopping()) throw daemonStopping();
  const auto request = decodeRequest<ImportFilesRequest>(data, Limit::allowRequestBytes);
  const RunID run = runID(request.runId);
  runText = run.rawValue();
  if (request.names.size() != handles.size()) {
    throw NimbarError(NimbarError::Code::invalidState, "Each file needs exactly one name.");
  }
  std::vector<InboxFile> files;
  files.reserve(handles.size());
  for (std::size_t i = 0; i < handles.size(); ++i) {
    check(request.names[i], FileImportLimits::maxGivenNameBytes, "A file name");
    files.push_back(InboxFile{request.names[i], handles[i].get()});
  }
  try {
    return ImportFilesReply{run.rawValue(), services.importFiles(run, files)};
  } catch (const NimbarError& e) {
    if (e.code() != NimbarError::Code::notFound || !services.reader->get(run)) throw;
    throw NimbarError(NimbarError::Code::invalidState,
                      "The run " + run.rawValue() + " is not Running. Files can only be given to a Running run.");
  }
}

}  // namespace

std::string importLine(const std::optional<std::string>& runId, const std::vector<UniqueFd>& handles,
                       std::string_view outcome) {
  std::uint64_t bytes = 0;
  for (const UniqueFd& handle : handles) {
    struct stat st {};
    if (::fstat(handle.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
      if (__builtin_add_overflow(bytes, static_cast<std::uint64_t>(st.st_size), &bytes)) bytes = UINT64_MAX;
    }
  }
  return "importFiles run " + runId.value_or("none") + " files " + std::to_string(handles.size()) + " bytes " +
         std::to_string(bytes) + " outcome " + std::string(outcome);
}

ImportFilesReply importFilesCall(const ServeServices& services, const ServeState& state, std::string_view data,
                                 std::vector<UniqueFd> handles) {
  std::optional<std::string> runText;
  std::optional<ImportFilesReply> reply;
  std::optional<NimbarError> failure;
  try {
    if (handles.size() > static_cast<std::size_t>(FileImportLimits::maxFiles)) {
      throw NimbarError(NimbarError::Code::capacity, "At most " + std::to_string(FileImportLimits::maxFiles) +
                                                         " files can be given at once.");
    }
    reply = importParsed(services, state, data, handles, runText);
  } catch (...) {
    failure = callError(std::current_exception());
  }
  // The handles stay open until their sizes are in the line; closing them is the call's last act.
  apiLogger().write(log::Level::defaultLevel,
                    importLine(runText, handles, failure ? enumText(failure->code()) : std::string_view("ok")));
  handles.clear();
  if (failure) throw *failure;
  return std::move(*reply);
}

}  // namespace nimbar::daemon

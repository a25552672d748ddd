// A small client of a running nimbard for the end-to-end test: it lies in the same program folder
// as the daemon under test, so the daemon's peer policy admits it. One call per run:
//   serve_client <service name> hello | list | get <run id> | label <run id> <title> | images
//                               | stop-then <daemon pid> <run id>
// Prints the answer, or "error <code> <message>" and exits 1. "stop-then" connects, sends the
// daemon SIGTERM and then makes calls a stopping daemon must refuse: it prints how each ended and
// exits 1 when any of them succeeded.
#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include <signal.h>

#include <functional>
#include <iostream>
#include <string>

#include "daemon/nimbard/lifecycle/team_identifier.h"
#include "kit/foundation/nimbar_error.h"
#include "kit/image/image_status.h"
#include "kit/run/run_summary.h"
#include "kit/run/start_run_reply.h"
#include "kit/codec/enum_table.h"
#include "kit/vocab/run_state.h"
#include "kit/xpc/daemon_calls.h"
#include "kit/xpc/daemon_connection.h"
#include "kit/xpc/daemon_info.h"

namespace {

using namespace nimbar;

template <class T>
T wait(asio::thread_pool& pool, asio::awaitable<T> call) {
  return asio::co_spawn(pool, std::move(call), asio::use_future).get();
}

void print(const RunSummary& run) {
  std::cout << run.id << " " << run.projectId << " " << enumText(run.state) << " "
            << (run.title ? *run.title : "-") << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 64;
  const std::string service = argv[1], call = argv[2];
  asio::thread_pool pool(2);
  int status = 0;
  try {
    auto connection = DaemonConnection::create(service, PeerPolicy::release(daemon::buildTeamIdentifier));
    DaemonCalls calls(connection);
    if (call == "hello") {
      std::cout << "protocol " << wait(pool, connection->hello()).protocolVersion << "\n";
    } else if (call == "list") {
      for (const RunSummary& run : wait(pool, calls.listRuns())) print(run);
    } else if (call == "get" && argc > 3) {
      print(wait(pool, calls.getRun(argv[3])));
    } else if (call == "label" && argc > 4) {
      SetRunLabelRequest request;
      request.runId = argv[3];
      request.title = std::string(argv[4]);
      print(wait(pool, calls.setRunLabel(request)));
    } else if (call == "stop-then" && argc > 4) {
      wait(pool, connection->hello());
      if (::kill(std::stoi(argv[3]), SIGTERM) != 0) return 70;
      const std::string run = argv[4];
      const std::vector<std::pair<std::string, std::function<void()>>> refused{
          {"deleteRun", [&] { wait(pool, calls.deleteRun(DeleteRunRequest{run})); }},
          {"pauseRun", [&] { wait(pool, calls.pauseRun(run)); }},
      };
      for (const auto& [name, make] : refused) {
        try {
          make();
          std::cout << name << " succeeded\n";
          status = 1;
        } catch (const NimbarError& e) {
          std::cout << name << " error " << enumText(e.code()) << " " << e.message() << "\n";
        }
      }
    } else if (call == "images") {
      std::cout << wait(pool, calls.listImages()).size() << " images\n";
    } else {
      status = 64;
    }
  } catch (const NimbarError& e) {
    std::cout << "error " << enumText(e.code()) << " " << e.message() << "\n";
    status = 1;
  } catch (const std::exception& e) {
    std::cout << "error other " << e.what() << "\n";
    status = 1;
  }
  pool.join();
  return status;
}

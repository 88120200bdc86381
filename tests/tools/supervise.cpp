// ambrel_supervise DATA_DIR: runs the media-server supervisor on its own, for
// end-to-end tests. Reads one command per line on standard input and answers
// each with one JSON line on standard output:
//   status  {"running":..,"address":..,"text":..,"url":..}
//   lanip   {"lanip":..}
//   stop    ends the supervisor, then {"stopped":true,"ms":<time it took>}
// The end of standard input counts as stop.
#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include "app/store.h"
#include "base/json.h"
#include "mediaserver/lan.h"
#include "mediaserver/livekit.h"

using namespace ambrel;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: ambrel_supervise DATA_DIR\n";
    return 2;
  }
  auto store = Store::OpenStore(argv[1]);
  if (!store.ok()) {
    std::cerr << store.error().message() << "\n";
    return 1;
  }

  LiveKit server(argv[1]);
  auto [ctx, cancel] = Context::withCancel(Context::background());
  std::thread task([&server, ctx = ctx, &store] { server.Run(ctx, *store.value()); });

  auto reply = [](const Json& j) { std::cout << compactJSON(j) << std::endl; };
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "status") {
      auto st = server.Status();
      reply(Json{{"running", st.running},
                 {"address", st.address},
                 {"text", st.text},
                 {"url", server.URL()}});
    } else if (line == "lanip") {
      reply(Json{{"lanip", lanIP()}});
    } else if (line == "stop") {
      break;
    } else if (!line.empty()) {
      reply(Json{{"error", "unknown command"}});
    }
  }
  auto t0 = std::chrono::steady_clock::now();
  cancel();
  task.join();
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
          .count();
  reply(Json{{"stopped", true}, {"ms", ms}});
  return 0;
}

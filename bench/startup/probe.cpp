// The application exactly as delivered (the same start-up, configuration, page and dispatcher)
// with a measuring probe added; only the start-up benchmark builds it. It reports on standard
// output, one line each:
//   first_frame                the page's first frame after it loaded (a double
//                              requestAnimationFrame), reported over the bridge
//   round_trip_median_us <n>   after SIGUSR1: 2,000 sequential `logout` calls, the median time
//                              between one call's arrival and the next one's, which is one full
//                              round trip page → core → page
//   events_ms <n>              then 1,000 events sent from a worker thread, until the page has
//                              received the last one
// and quits.

#include "core/dotenv.hpp"
#include "lib.hpp"

#include "report.hpp"

#include <glib-unix.h>

#include <chrono>
#include <cstdio>
#include <signal.h>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char* probe_script = R"JS((() => {
  const bridge = window.__OSTRILO__;
  if (!bridge) return;
  window.addEventListener("load", () => {
    requestAnimationFrame(() => requestAnimationFrame(() => bridge.invoke("probe:first_frame", {})));
  });
  bridge.listen("probe://start", async () => {
    for (let i = 0; i < 2000; i++) {
      try { await bridge.invoke("logout", {}); } catch (error) { /* the answer is not measured, its arrival is */ }
    }
    let received = 0;
    let finished;
    const all = new Promise((resolve) => { finished = resolve; });
    await bridge.listen("probe://tick", () => { if (++received === 1000) finished(); });
    await bridge.invoke("probe:send_events", { count: 1000 });
    await all;
    await bridge.invoke("probe:events_received", {});
  });
})();
)JS";

using startup_report::Clock;

// Touched on the main thread only, where the shell hands over every call.
std::vector<Clock::time_point> logout_arrivals;
Clock::time_point events_started;

using startup_report::line;

ostrilo::shell::InvokeHandler probe_handler(ostrilo::shell::InvokeHandler dispatcher)
{
    return [dispatcher](const ostrilo::shell::AppHandle& app, std::string_view name, nlohmann::json args, ostrilo::shell::Respond respond) {
        if (name == "logout") logout_arrivals.push_back(Clock::now());
        if (name == "probe:first_frame") {
            line("first_frame");
            respond({true, "null"});
            return true;
        }
        if (name == "probe:send_events") {
            int count = args.value("count", 0);
            events_started = Clock::now();
            // From another thread, as a restore sends its progress.
            std::thread([app, count] {
                for (int i = 0; i < count; ++i) app.emit("probe://tick", "{\"i\":" + std::to_string(i) + "}");
            }).detach();
            respond({true, "null"});
            return true;
        }
        if (name == "probe:events_received") {
            double events_ms = std::chrono::duration<double, std::milli>(Clock::now() - events_started).count();
            line("round_trip_median_us " + std::to_string(startup_report::median_interval_us(logout_arrivals)));
            line("events_ms " + std::to_string(events_ms));
            respond({true, "null"});
            app.quit(0);
            return true;
        }
        return dispatcher(app, name, std::move(args), std::move(respond));
    };
}

} // namespace

int main()
{
    ostrilo::dotenv::load();
    ostrilo::StartupOptions options;
    options.user_scripts.emplace_back(probe_script);
    options.wrap_handler = probe_handler;
    options.on_started = [](const ostrilo::shell::AppHandle& app) {
        logout_arrivals.reserve(2000);
        g_unix_signal_add(SIGUSR1, +[](gpointer data) -> gboolean {
            static_cast<ostrilo::shell::AppHandle*>(data)->emit("probe://start", "null");
            return G_SOURCE_CONTINUE;
        }, new ostrilo::shell::AppHandle(app));
    };
    ostrilo::run(std::move(options));
}

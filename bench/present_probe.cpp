// A subscriber for the present set's benchmark (bench/present_bench.sh):
//   present_probe late PORT TIMEOUT_S   subscribes to tag-monitor/+/present/#
//     and prints how long until it holds the complete set: the summary, and
//     pages 0 to pages - 1 of the summary's run whose tags add up to its count.
//   present_probe watch PORT SECONDS    subscribes to tag-monitor/# and prints
//     the messages and bytes received and the largest message, by topic level.
#include <mosquitto.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// What is kept of one page message: the run it belongs to and how many tags it lists, not the
// tags.
struct Page {
    std::string run;
    std::size_t tags = 0;
};

// Shared by libmosquitto's thread, which fills it in on_message, and main, which polls it; the
// mutex guards the fields that change. The mode is set before the thread starts and only read
// afterwards.
struct State {
    std::mutex mutex;
    bool late = true;
    // late
    std::string run;
    std::size_t count = 0;
    std::size_t pages = 0;
    bool have_summary = false;
    // By page number. A page of an earlier run stays until it is replaced or cleared; check()
    // tells it by its run.
    std::map<std::size_t, Page> page;
    std::size_t messages = 0;
    std::size_t bytes = 0;
    std::size_t largest = 0;
    std::string largest_topic;
    bool complete = false;

    // Call with the mutex held. With a summary of 3 pages and count 250, pages of 100, 100 and 50
    // tags complete the set; if page 1 is absent or of another run, it is not complete. A summary
    // of 0 pages is complete only with a count of 0.
    bool check() {
        if (!have_summary) {
            return false;
        }
        std::size_t tags = 0;
        for (std::size_t n = 0; n < pages; ++n) {
            auto it = page.find(n);
            if (it == page.end() || it->second.run != run) {
                return false;
            }
            tags += it->second.tags;
        }
        return tags == count;
    }
};

void on_message(mosquitto *, void *user, const mosquitto_message *m) {
    auto &s = *static_cast<State *>(user);
    std::lock_guard lock(s.mutex);
    const auto size = static_cast<std::size_t>(m->payloadlen);
    ++s.messages;
    s.bytes += size;
    if (size > s.largest) {
        s.largest = size;
        s.largest_topic = m->topic;
    }
    // Watching needs the totals alone, so payloads are not parsed.
    if (!s.late) {
        return;
    }
    const std::string topic = m->topic;
    const auto slash = topic.rfind('/');
    // The last topic level tells the kinds apart: "present" is the summary, a number such as "2"
    // is that page.
    const std::string last = topic.substr(slash + 1);
    // An empty payload is how MQTT clears a retained message: the page is forgotten, while an
    // empty summary leaves the last one standing.
    if (size == 0) {
        if (last != "present") {
            s.page.erase(std::stoul(last));
        }
        return;
    }
    // Parsed by length, as a payload is not text with a terminating null; the false makes bad JSON
    // a discarded value instead of an exception thrown through the library's C code.
    const auto json = nlohmann::json::parse(static_cast<const char *>(m->payload),
                                            static_cast<const char *>(m->payload) + size, nullptr, false);
    if (json.is_discarded()) {
        return;
    }
    if (last == "present") {
        s.have_summary = true;
        s.run = json.value("run", "");
        s.count = json.value("count", 0U);
        s.pages = json.value("pages", 0U);
    } else {
        s.page[std::stoul(last)] = {json.value("run", ""), json["tags"].size()};
    }
    // Checked after a summary and after a page, so the order they arrive in does not matter.
    s.complete = s.check();
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: present_probe late|watch PORT SECONDS\n");
        return 2;
    }
    const std::string mode = argv[1];
    const int port = std::atoi(argv[2]);
    const int seconds = std::atoi(argv[3]);
    State state;
    // Any word other than "late" means watch.
    state.late = mode == "late";
    mosquitto_lib_init();
    mosquitto *mosq = mosquitto_new(nullptr, true, &state);
    mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_message_callback_set(mosq, on_message);
    // Taken before the connect, so the time reported includes connecting and subscribing.
    const auto start = Clock::now();
    if (mosquitto_connect(mosq, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS) {
        std::fprintf(stderr, "present_probe: cannot connect to port %d\n", port);
        return 1;
    }
    // The # also matches its parent level, so the first filter brings the summary on present
    // itself as well as the pages below it.
    mosquitto_subscribe(mosq, nullptr, state.late ? "tag-monitor/+/present/#" : "tag-monitor/#", 0);
    mosquitto_loop_start(mosq);
    const auto deadline = start + std::chrono::seconds(seconds);
    // Negative until the set is complete; the report and the exit status both go by it.
    double complete_ms = -1;
    while (Clock::now() < deadline) {
        {
            // Released before the sleep, so that on_message is not held up between polls. The 5 ms
            // pause is also about how late completion may be noticed.
            std::lock_guard lock(state.mutex);
            if (state.late && state.complete) {
                complete_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
                break;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    mosquitto_disconnect(mosq);
    mosquitto_loop_stop(mosq, true);
    std::lock_guard lock(state.mutex);
    if (state.late) {
        // An incomplete set is reported with the whole timeout as its time: 30 s prints as 30000
        // ms.
        std::printf("late subscriber: %s in %.0f ms; %zu tags on %zu pages; %zu messages, %zu bytes, largest %zu (%s)\n",
                    complete_ms >= 0 ? "complete set" : "INCOMPLETE", complete_ms >= 0 ? complete_ms : seconds * 1000.0,
                    state.count, state.pages, state.messages, state.bytes, state.largest, state.largest_topic.c_str());
    } else {
        std::printf("watch %d s: %zu messages, %zu bytes, largest %zu bytes (%s)\n", seconds, state.messages,
                    state.bytes, state.largest, state.largest_topic.c_str());
    }
    mosquitto_destroy(mosq);
    mosquitto_lib_cleanup();
    return state.late && complete_ms < 0 ? 1 : 0;
}

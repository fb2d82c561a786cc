/*
 * Turns one decided event, or the site's current figures, into the JSON text of a message. Both
 * builders fill an ordered object, so the fields leave in the order they are assigned here, and
 * both put wall-clock milliseconds through format_stamp. They keep no state and send nothing; the
 * caller gets the dumped string.
 */
#include "site_messages.h"

#include "times.h"

#include <nlohmann/json.hpp>

#include <array>

namespace inventory {

std::string site_event_json(const SiteEvent &event) {
    nlohmann::ordered_json out;
    out["id"] = event.id;
    out["event"] = kind_name(event.kind);
    out["tid"] = event.tid;
    out["epc"] = event.epc;
    out["zone"] = event.zone;
    out["reader"] = event.reader;
    out["time"] = format_stamp(event.time_ms);
    out["since"] = format_stamp(event.since_ms);
    if (event.kind == SiteEventKind::moved) {
        out["from_zone"] = event.from_zone;
        out["from_reader"] = event.from_reader;
    }
    if (event.kind == SiteEventKind::left) {
        out["end"] = end_name(event.end);
    }
    return out.dump();
}

std::string site_status_json(const SiteFigures &figures, std::string_view state, const QueryCounts &queries,
                             std::int64_t wall_now_ms) {
    nlohmann::ordered_json out;
    out["state"] = state;
    out["time"] = format_stamp(wall_now_ms);
    // Made an object before the loop, so that a site with no zones says {} and not null.
    out["zones"] = nlohmann::ordered_json::object();
    for (const auto &[zone, tags] : figures.zones) {
        out["zones"][zone] = tags;
    }
    out["unknown"] = figures.unknown;
    // Left out altogether when there is no lag to tell, so a consumer must expect this field to be
    // absent rather than null.
    if (figures.lag_ms) {
        out["lag_ms"] = *figures.lag_ms;
    }
    out["readers"] = nlohmann::ordered_json::object();
    for (const ReaderFigures &reader : figures.readers) {
        out["readers"][reader.reader] = {{"state", reader.state},
                                         {"lost", reader.lost},
                                         {"missed", reader.missed},
                                         {"refused", reader.refused}};
    }
    out["refused_elsewhere"] = figures.refused_elsewhere;
    out["queries"] = {{"answered", queries.answered}, {"busy", queries.busy}, {"unanswerable", queries.unanswerable}};
    return out.dump();
}

} // namespace inventory

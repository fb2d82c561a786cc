// The site inventory's core: the bridges' inputs in, the site's decisions
// out. It knows the zone map, the location rule, every tag's open stay and
// every reader's state and cursors; it does no I/O and reads no clock.
// Two times come in: the monotonic ms of the call (for waits: the grace
// after a reader's new run, when a dwell is due) and the stamps the inputs
// carry, which alone go into a stay or a site event, so that a replay of
// the same inputs decides the same stays and the same event ids.
//
// Lost readers are not departures: a tag whose every reader is lost (lost,
// connect-failed, ended, offline, or a bridge that started a new run and
// has not named it yet) is unknown, its stay open. Seen again by a reader
// it goes on with no new `entered`; not seen again (departed by its
// reader's run after the return, absent from the new run's complete present
// set, or still unseen grace_ms after the new run connected) its stay ends
// `reader_lost`.
#pragma once

#include "input.h"
#include "location.h"
#include "site_event.h"
#include "stay.h"
#include "zones.h"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

namespace inventory {

// What one call decided, in order.
struct Decisions {
    std::vector<Stay> stays; // each changed stay once, whole, its latest version
    // Stays whose only change is a sighting's: the count, the strongest
    // RSSI, the EPC read. Whole and latest too, but no question waits for
    // them within a batch, so the run may write them at a slower pace.
    std::vector<Stay> counted;
    std::vector<SiteEvent> events;
    std::vector<Cursor> cursors;    // advanced
    std::vector<std::string> lines; // to say once (the journal)
    bool empty() const {
        return stays.empty() && counted.empty() && events.empty() && cursors.empty() &&
               lines.empty();
    }
};

struct ReaderFigures {
    std::string reader;
    std::string state; // as its status said it ("" before any)
    bool lost = false;
    std::uint64_t missed = 0;  // events never received (gaps in event_seq)
    std::uint64_t refused = 0; // messages refused (bad payloads)
};

// What site/status tells.
struct SiteFigures {
    std::map<std::string, std::uint64_t> zones; // tags known to be there
    std::uint64_t unknown = 0;                  // tags whose readers are lost
    std::vector<ReaderFigures> readers;
    std::uint64_t refused_elsewhere = 0; // refused on topics that name no reader
    std::optional<std::int64_t> lag_ms;  // now - the newest input's stamp
};

struct SiteConfig {
    LocationRule location;
    // After a reader's new run connects, how long its tags from the old run
    // wait to be named before their stays end reader_lost.
    std::int64_t grace_ms = 60'000;
};

class Site {
  public:
    explicit Site(ZoneMap zones, SiteConfig config = {});

    // From the store on start: the open stays and the cursors. Each open
    // stay's tag is held by its reader until that reader says otherwise.
    void restore(const std::vector<Stay> &open, const std::vector<Cursor> &cursors);

    Decisions take(const Input &input, std::int64_t mono_ms);
    // Time passed: dwells due, graces over.
    Decisions tick(std::int64_t mono_ms);
    // When tick() has something to do (monotonic ms), if ever without news.
    std::optional<std::int64_t> next_wake() const;

    SiteFigures figures(std::int64_t wall_now_ms) const;
    // The tag's open stay, if any, and since when its readers are all
    // lost, if they are.
    const Stay *open_stay(const std::string &tid) const;
    std::optional<std::int64_t> unknown_since(const std::string &tid) const;

  private:
    struct Tag {
        explicit Tag(const LocationRule &rule) : location(rule) {}
        std::optional<Stay> stay;
        std::map<std::string, std::string>
            holders; // reader -> the run that arrived it ("" restored)
        Location location;
        std::int64_t last_seen_ms = 0;
        std::optional<std::int64_t> unknown_since_ms;
        bool dwell_said = false;
    };
    struct Reader {
        std::string run;
        std::string state;
        bool lost = false;
        std::int64_t lost_since_ms = 0;
        std::optional<std::int64_t> back_mono_ms; // its new run connected: the grace runs
        std::uint64_t missed = 0;
        std::uint64_t refused = 0;
        bool said_refusal = false;
        bool said_gap = false;
        std::string sighting_run;
        std::uint64_t sighting_seq = 0;
        std::optional<PresentSummary> summary;
        std::map<std::uint64_t, PresentPage> pages;
        std::optional<std::int64_t> newest_ms;
        // Its present set has something to settle (first heard, restored,
        // a new run, back from a loss): a page's refresh alone does not
        // make the core walk every tag.
        bool settle = true;
    };

    Tag &tag_of(const std::string &tid);
    Reader &reader(const std::string &name, Decisions &out);
    bool active(const std::string &reader_name, const std::string &holding_run) const;
    bool cursor_takes(const TagEvent &event, Decisions &out);
    void stamp_seen(std::int64_t stamp_ms, std::int64_t mono_ms);
    void new_run(const std::string &name, const std::string &run, Decisions &out);

    void arrived(const Arrived &event, Decisions &out);
    void departed(const Departed &event, Decisions &out);
    void sighting(const Sighting &sighting, Decisions &out);
    void status(const ReaderStatus &status, std::int64_t mono_ms, Decisions &out);
    void present(const std::string &name, Decisions &out);
    void refused(const Refusal &refusal, Decisions &out);

    void open(const std::string &tid, Tag &tag, const std::string &epc, const std::string &reader,
              std::int64_t at_ms);
    void close(const std::string &tid, Tag &tag, StayEnd end, std::int64_t at_ms, Decisions &out);
    // The tag's readers changed: who holds it now, and what that means.
    void place(const std::string &tid, Tag &tag, std::int64_t at_ms, Decisions &out);
    // A read at an active reader: the tag is known again.
    void seen(Tag &tag, const std::string &epc, std::int64_t at_ms);
    void drop_holding(const std::string &tid, Tag &tag, const std::string &reader,
                      std::int64_t at_ms, Decisions &out);
    void schedule_dwell(const std::string &tid, const Tag &tag);
    void emit(const Stay &stay, Decisions &out) const;
    void emit(SiteEvent event, Decisions &out) const;

    ZoneMap zones_;
    SiteConfig config_;
    // By TID, hashed: a site's TIDs share long prefixes, which a tree
    // compares again at every level of every lookup.
    using Tags = std::unordered_map<std::string, Tag>;
    Tags tags_;
    // Every tag in TID order, for the walks that decide: what a call
    // decides comes out in the same order on every replay.
    std::vector<Tags::iterator> in_order();
    std::map<std::string, Reader> readers_;
    std::map<std::pair<std::string, std::string>, Cursor> cursors_;
    std::set<std::string> said_unzoned_;
    std::uint64_t refused_elsewhere_ = 0;
    bool said_refused_elsewhere_ = false;
    // The wall clock as the inputs tell it: the newest stamp and the
    // monotonic time it came at.
    std::optional<std::int64_t> newest_ms_;
    std::int64_t newest_mono_ms_ = 0;
    std::optional<std::int64_t> newest_stamp_ms_; // the newest stamp itself, for the lag
    std::set<std::tuple<std::int64_t, std::string, std::int64_t>>
        dwells_;                     // (due stamp, tid, arrived)
    std::set<std::string> to_sweep_; // tags with no stay and no reader: forgotten after the call
    void sweep();
};

} // namespace inventory

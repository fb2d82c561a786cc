// Where a tag is when more than one reader sees it: the location rule. It
// knows one tag's reads (reader, RSSI, the bridge's stamp) and nothing of
// zones, stays or MQTT; the core feeds it the reads of the readers that
// hold the tag and asks it which one does.
//
// The rule, in a warehouse engineer's words:
// - Each reader's signal for the tag is smoothed: every read moves the
//   reader's average 30 % of the way to the new RSSI, so one strong or
//   weak read moves it little. A reader not heard for 10 s starts afresh
//   with its next read.
// - The tag stays with the reader that holds it until another reader's
//   average is at least 6 dB stronger than the holder's at 3 of that
//   reader's reads in a row, with no read in between (of any reader)
//   finding it less. Two readers alternately stronger by 1 to 3 dB, or of
//   equal strength, never move it; a clear handover moves it once; with
//   three readers it goes to the one that is clearly strongest.
// - A holder not heard for 5 s has no claim: another reader that reads the
//   tag 3 times in a row (and was heard within those 5 s) takes it at any
//   strength. A reader heard once long ago is no challenger.
// Times are the stamps of the reads, so that a replay decides the same.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace inventory {

struct LocationRule {
    double weight = 0.3;             // of a new read in a reader's average
    double margin_db = 6.0;          // by which a challenger must be stronger
    int reads_in_a_row = 3;          // for which it must stay so
    std::int64_t silent_ms = 5'000;  // a reader unheard this long has no claim
    std::int64_t forget_ms = 10'000; // ...and this long, no average
};

class Location {
  public:
    explicit Location(const LocationRule &rule = {}) : rule_(rule) {}

    // A read of the tag. True when the holder changed (the first read
    // makes its reader the holder).
    bool read(const std::string &reader, int rssi, std::int64_t time_ms);
    // The holder is set from outside: an arrival with no holder, or the
    // holder's departure (the best of the others, best()).
    void hold(const std::string &reader);
    // The reader no longer has the tag (departed, lost): its average goes.
    void forget(const std::string &reader);

    const std::string &holder() const { return holder_; }
    // The strongest reader but the one named, among those with an average.
    std::optional<std::string> best(const std::string &except) const;
    std::optional<double> average(const std::string &reader) const;

  private:
    struct Heard {
        std::string reader;
        double average = 0;
        std::int64_t last_ms = 0;
    };
    Heard *find(const std::string &reader);
    const Heard *find(const std::string &reader) const;

    LocationRule rule_;
    std::vector<Heard> heard_; // a few readers at most: a list is enough
    std::string holder_;
    std::string challenger_;
    int streak_ = 0;
    std::int64_t now_ms_ = 0; // the newest stamp read
};

} // namespace inventory

#include "line_assembler.h"

#include <algorithm>

namespace bridge {

void LineAssembler::feed(std::string_view data, const Sink &sink) {
    while (!data.empty()) {
        // A full piece goes on only once it is known not to end the line, so
        // that a line of exactly the cap is one line however it was read.
        if (partial_.size() == max_line_ && data.front() != '\n') {
            sink(partial_);
            partial_.clear();
        }
        const auto newline = data.find('\n');
        const std::size_t room = max_line_ - partial_.size();
        if (newline == std::string_view::npos || newline > room) {
            const std::size_t take = std::min(room, data.size());
            partial_.append(data.substr(0, take));
            data.remove_prefix(take);
            continue;
        }
        if (partial_.empty()) {
            sink(data.substr(0, newline));
        } else {
            partial_.append(data.substr(0, newline));
            sink(partial_);
            partial_.clear();
        }
        data.remove_prefix(newline + 1);
    }
}

void LineAssembler::finish(const Sink &sink) {
    if (!partial_.empty()) {
        sink(partial_);
        partial_.clear();
    }
}

} // namespace bridge

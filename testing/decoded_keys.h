// The key decoder's events collected into a vector, for tests, fuzzing and benchmarks: the
// console takes them one by one through a sink instead.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include "terminal/key_decoder.h"

namespace zk {

inline std::vector<InputEvent> feed_events(KeyDecoder& decoder, std::string_view bytes,
                                           KeyDecoder::Clock::time_point now) {
    std::vector<InputEvent> out;
    decoder.feed(bytes, now, [&out](InputEvent&& event) { out.push_back(std::move(event)); });
    return out;
}

inline std::vector<InputEvent> expire_events(KeyDecoder& decoder,
                                             KeyDecoder::Clock::time_point now) {
    std::vector<InputEvent> out;
    decoder.expire(now, [&out](InputEvent&& event) { out.push_back(std::move(event)); });
    return out;
}

inline std::vector<InputEvent> finish_events(KeyDecoder& decoder) {
    std::vector<InputEvent> out;
    decoder.finish([&out](InputEvent&& event) { out.push_back(std::move(event)); });
    return out;
}

}  // namespace zk

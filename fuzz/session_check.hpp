// What must hold for any bytes a peer can send: the fuzzer and the regression replay share it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::fuzz {

// Feeds `input` as one connection's byte stream through HttpSession twice: a fresh session with
// reads as large as read_space() allows and the output drained after every read, then the same
// session after reset() with read sizes, partial writes and deferred draining chosen by a
// generator seeded from the input. Both transcripts must be well-framed HTTP/1 responses
// (status line, one content-length and date each, a body of content-length bytes unless the
// request was HEAD, nothing after "connection: close"), carry only the daemon's own bodies
// (embedded files byte for byte, also through the sendfile region; the JSON documents; the page
// with the prefix escaped) and be equal: the same answers, but for the date, and the same end. The
// same holds for the input split into two reads, a first of k bytes and the rest: for every
// k < every_cut_below when that is over 1 (the regression replay; too slow for the fuzzer), for
// three k chosen from the input otherwise. Returns what broke, nullopt when all held.
std::optional<std::string> check_http_session(std::string_view input, std::size_t every_cut_below = 0);

}  // namespace vorn::fuzz

// The /old/new/ substitution on any working copy and typed line (the working copy, a NUL,
// the line): it never makes a double-byte character, or a cut one, that neither held.
#include <set>
#include <string>

#include "customizer/text_screens.h"
#include "terminal/encoding.h"
#include "testing/fuzz_check.h"

using zk::fuzz::check;

namespace {

// The Shift-JIS characters of a text, each as its bytes (a cut lead byte on its own).
std::set<std::string> characters_of(std::string_view text) {
    std::set<std::string> characters;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t length = zk::sjis_char_length(text, at);
        characters.emplace(text.substr(at, length));
        at += length;
    }
    return characters;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto [stored, typed] = zk::fuzz::split_at_nul(zk::fuzz::bytes_of(data, size));
    std::string working(stored);
    std::string line = typed.starts_with('/') ? std::string(typed) : "/" + std::string(typed);
    zk::SubstitutionOutcome outcome = zk::substitute(working, line);
    if (outcome != zk::SubstitutionOutcome::replaced) {
        check(working == stored, "no substitution leaves the working copy as it was");
        return 0;
    }
    std::set<std::string> known = characters_of(stored);
    known.merge(characters_of(line));
    for (const std::string& character : characters_of(working))
        check(known.contains(character), "every character of the result was in the input");
    return 0;
}

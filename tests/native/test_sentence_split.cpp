// Sentence splitting: where splits fall, folding of short pieces, and marks
// at every offset of the 16-byte scan.
#include <doctest/doctest.h>

#include <string>
#include <vector>

#include "sentence/split.hpp"

namespace {

std::vector<std::string> split(std::string_view text, std::uint64_t min_chars) {
    std::vector<std::string> out;
    lvx::sentence::for_each_sentence(text, min_chars, [&](std::string_view s) { out.emplace_back(s); });
    return out;
}

using Strings = std::vector<std::string>;

}  // namespace

TEST_CASE("splits fall at white space after a sentence mark") {
    CHECK(split("Hello world. This is a test! Right?", 0) == Strings{"Hello world.", "This is a test!", "Right?"});
    CHECK(split("Version 1.2 is out.Really", 0) == Strings{"Version 1.2 is out.Really"});
    CHECK(split("Ends here.\xe3\x80\x80Next one.", 0) == Strings{"Ends here.", "Next one."});  // U+3000
    CHECK(split("Trailing mark.   ", 0) == Strings{"Trailing mark."});
    CHECK(split(" \t\n ", 0).empty());
    CHECK(split("", 3).empty());
}

TEST_CASE("pieces shorter than min_chars join the sentence before them") {
    CHECK(split("A long sentence here. Ok. Another long one.", 5) ==
          Strings{"A long sentence here. Ok.", "Another long one."});
    // A short first piece has nothing to join and stands alone.
    CHECK(split("Hi. A longer sentence follows.", 5) == Strings{"Hi.", "A longer sentence follows."});
    // Several short pieces in a row all fold into the same sentence.
    CHECK(split("First sentence. A. B. C.", 3) == Strings{"First sentence. A. B. C."});
}

TEST_CASE("a mark is found at every offset of the block scan") {
    for (std::size_t k = 0; k < 40; ++k) {
        const std::string text = std::string(k, 'x') + "? " + std::string(20, 'y') + ".";
        CHECK(split(text, 0) == Strings{std::string(k, 'x') + "?", std::string(20, 'y') + "."});
    }
}

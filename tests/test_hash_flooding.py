"""Tables keyed by caller-supplied words are not open to hash flooding:
words that share one value of the standard library's string hash cost no
more than random words of the same size."""
import os

import pytest

import flooding_cases as fc
import hash_collisions as hc


def test_the_words_really_collide():
    # The inputs are only a fair test if they do collide under the unkeyed hash.
    for words in (hc.colliding_identifiers(64), hc.colliding_words(64)):
        assert len(set(words)) == 64
        assert len({hc.std_hash(w.encode()) for w in words}) == 1
        assert len({hc.std_hash(w.encode()) for w in hc.random_like(words)}) == 64
    assert all(w.isalnum() and w.islower() and w[0].isalpha() for w in hc.colliding_identifiers(64))
    assert all(w.lower() == w for w in hc.colliding_words(64))


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="timing under the sanitizers means little")
@pytest.mark.parametrize("name", list(fc.CASES))
def test_colliding_words_cost_like_random_words(name):
    colliding, random_ = fc.costs(name, 4096)
    # Quadratic chains would make this 20 to 100 times; the slack absorbs
    # timer noise on very short calls.
    assert colliding < 3 * random_ + 0.03, (colliding, random_)
